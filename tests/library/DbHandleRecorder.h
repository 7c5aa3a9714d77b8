// The generic request entry as a caller sees it: a C callback that records every answer (heads
// and data), one call that returns what the library answered to one request, and a fixture with
// the seeded database and the library in a folder of its own.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/base/SuperObjectEx.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

struct TDbAnswer {
  TJson Heads;
  std::string Data;
  std::string Context;
};

class DbHandleRecorder {
 public:
  explicit DbHandleRecorder(TolvexLibrary& lib) : lib_(lib) { lib_.SetDbHandleCallback(&Record); }

  // Every answer of one dbhandle call (a handler answers at most once, so zero or one).
  std::vector<TDbAnswer> Call(const TJson& heads, const std::string& data = {}) {
    {
      std::lock_guard lock(Lock());
      Answers().clear();
    }
    std::string text = JsonToText(heads);
    std::string context = "ctx-" + std::to_string(++calls_);
    lib_.dbhandle(text.c_str(), data.empty() ? nullptr : const_cast<char*>(data.data()),
                  static_cast<int32_t>(data.size()), context.data());
    std::lock_guard lock(Lock());
    for (const TDbAnswer& a : Answers()) EXPECT_EQ(a.Context, context) << "the context comes back unchanged";
    return Answers();
  }
  // The one answer; a failed expectation (and an empty answer) when there is none or more.
  TDbAnswer One(const TJson& heads, const std::string& data = {}) {
    std::vector<TDbAnswer> answers = Call(heads, data);
    EXPECT_EQ(answers.size(), 1u) << JsonToText(heads);
    return answers.empty() ? TDbAnswer{} : answers.front();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<TDbAnswer>& Answers() {
    static std::vector<TDbAnswer> answers;
    return answers;
  }
  static void Record(const char* heads, void* buffer, int32_t size, char* context) {
    TDbAnswer a;
    a.Heads = GetSuperObject(heads ? heads : "").value_or(TJson("<not JSON>"));
    if (buffer && size > 0) a.Data.assign(static_cast<const char*>(buffer), static_cast<std::size_t>(size));
    a.Context = context ? context : "";
    std::lock_guard lock(Lock());
    Answers().push_back(std::move(a));
  }

  TolvexLibrary& lib_;
  int calls_ = 0;
};

// Writes bytes to path, creating its folders.
inline void WriteTestFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The seeded database and the library (named TName::kName) for the test process; a recorder per
// test.
template <class TName>
class TLibraryRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testenv::TestDatabase::Available()) return;
    db_ = new testenv::TestDatabase(false);
    db_->LoadSeed();
    lib_ = new TolvexLibrary(TName::kName, db_->IniPath());
  }
  static void TearDownTestSuite() {
    delete db_;  // the library stays loaded, as in the server program
    db_ = nullptr;
  }
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    rec_ = std::make_unique<DbHandleRecorder>(*lib_);
  }

  // A path under the library's data folder.
  std::string Data(const std::string& relative) const { return lib_->Dir() + "/data/" + relative; }

  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
  std::unique_ptr<DbHandleRecorder> rec_;
};
