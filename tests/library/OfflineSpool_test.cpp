// The spool of offline messages the database could not take: kept once per message id, within
// its bound, and stored once when the database answers again, also by a spool that starts later
// on the same folder (a restarted process).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/OfflineSpool.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/DbQuery.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestEnv.h"

namespace {

using offline::TOfflineSpool;
using offline::TStoreOutcome;

// A database stand-in: answers each record with the outcome set for it (Stored by default), and
// counts what it stored.
class TFakeStore {
 public:
  TStoreOutcome operator()(const std::string& record) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FOutcomes.find(record);
    TStoreOutcome outcome = it != FOutcomes.end() ? it->second : FDefault;
    if (outcome == TStoreOutcome::Stored) ++FStored[record];
    return outcome;
  }
  void Set(const std::string& record, TStoreOutcome outcome) {
    std::lock_guard<std::mutex> g(FLock);
    FOutcomes[record] = outcome;
  }
  void SetDefault(TStoreOutcome outcome) {
    std::lock_guard<std::mutex> g(FLock);
    FDefault = outcome;
  }
  std::map<std::string, int> Stored() {
    std::lock_guard<std::mutex> g(FLock);
    return FStored;
  }

 private:
  std::mutex FLock;
  TStoreOutcome FDefault = TStoreOutcome::Stored;
  std::map<std::string, TStoreOutcome> FOutcomes;
  std::map<std::string, int> FStored;
};

class OfflineSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysLog().SetBaseDir(testenv::MakeTempDir("offline-spool-log"));
    SysLog().SetConsoleEcho(false);
    FFolder = testenv::MakeTempDir("offline-spool") + "/OfflineSpool/";
  }
  std::unique_ptr<TOfflineSpool> Spool(int retryMs = 50) {
    return std::make_unique<TOfflineSpool>(
        FFolder, [this] { return FMaxBytes; }, [this](const std::string& r) { return FStore(r); }, retryMs);
  }
  std::string LogText() {
    SysLog().Flush();
    return e2e::ReadFile(SysLog().TodayFileName());
  }

  std::string FFolder;
  int64_t FMaxBytes = 1 << 20;
  TFakeStore FStore;
};

TEST_F(OfflineSpoolTest, KeepsEachMessageIdOnceAndWithinItsBound) {
  FStore.SetDefault(TStoreOutcome::Unavailable);
  auto spool = Spool(60000);
  const std::string first = R"({"msgid":"m/1","content":"first"})";
  EXPECT_TRUE(spool->Add(first, "m/1"));
  EXPECT_TRUE(spool->Waiting());
  // The file is named by the id (hex, so any id is one plain name) and holds the record as given.
  const std::string file = FFolder + BytesToHex("m/1", 3, false) + offline::kSpoolSuffix;
  EXPECT_EQ(ReadFileBytes(file), first);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second record with a kept id is dropped; the first stays as it was.
  EXPECT_FALSE(spool->Add(R"({"msgid":"m/1","content":"second"})", "m/1"));
  EXPECT_EQ(ReadFileBytes(file), first);

  // Full: what would pass the bound is dropped and counted, what fits is kept.
  FMaxBytes = static_cast<int64_t>(first.size()) + 40;
  EXPECT_FALSE(spool->Add(std::string(41, 'x'), "big-1"));
  EXPECT_FALSE(spool->Add(std::string(50, 'x'), "big-2"));
  EXPECT_TRUE(spool->Add(std::string(40, 'y'), "fits"));
  EXPECT_EQ(spool->Count(), 2u);
  const std::string log = LogText();
  EXPECT_NE(log.find(R"(message "m\/1" is kept in the spool already: this copy dropped)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(message "big-1" dropped, 1 dropped since start)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(message "big-2" dropped, 2 dropped since start)"), std::string::npos) << log;
}

TEST_F(OfflineSpoolTest, AReplayStoresWhatItCanAndStopsWhileTheDatabaseIsAway) {
  FStore.SetDefault(TStoreOutcome::Unavailable);
  auto spool = Spool(60000);
  struct Case {
    std::string id;
    TStoreOutcome outcome;  // once the database answers
    bool stored;
  };
  const std::vector<Case> cases = {
      {"stored", TStoreOutcome::Stored, true},
      {"already", TStoreOutcome::Duplicate, false},
      {"refused", TStoreOutcome::Refused, false},
  };
  for (const Case& c : cases) ASSERT_TRUE(spool->Add("record " + c.id, c.id));

  // Away: nothing leaves the folder.
  EXPECT_FALSE(spool->ReplayOnce());
  EXPECT_EQ(spool->Count(), cases.size());

  FStore.SetDefault(TStoreOutcome::Stored);
  for (const Case& c : cases) FStore.Set("record " + c.id, c.outcome);
  EXPECT_TRUE(spool->ReplayOnce());
  EXPECT_EQ(spool->Count(), 0u);
  EXPECT_EQ(FStore.Stored(), (std::map<std::string, int>{{"record stored", 1}}));
  const std::string log = LogText();
  EXPECT_NE(log.find("1 kept messages stored, 1 were stored already"), std::string::npos) << log;
  EXPECT_NE(log.find("Error -the kept record " + BytesToHex("refused", 7, false) + ".msg was refused and is dropped"),
            std::string::npos)
      << log;
  // A second pass finds nothing to do.
  EXPECT_TRUE(spool->ReplayOnce());
  EXPECT_EQ(FStore.Stored().size(), 1u);
}

// What one process kept, the next one on the same folder stores at its start, each record once.
TEST_F(OfflineSpoolTest, ASpoolStartingOnKeptRecordsStoresThemOnce) {
  FStore.SetDefault(TStoreOutcome::Unavailable);
  {
    auto before = Spool(60000);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(before->Add("record " + std::to_string(i), "id-" + std::to_string(i)));
  }
  // A temporary file of a writer that died is cleared; one being written now is left alone.
  const std::string stale = FFolder + ".dead.msg.tmp.AAAAAA";
  const std::string young = FFolder + ".young.msg.tmp.BBBBBB";
  ASSERT_TRUE(WriteFileAtomic(stale, "half"));
  ASSERT_TRUE(WriteFileAtomic(young, "half"));
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() -
                                              std::chrono::seconds(offline::kSpoolStaleTempSeconds + 60));

  FStore.SetDefault(TStoreOutcome::Stored);
  auto after = Spool();
  after->ResumeIfPending();
  ASSERT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return after->Count() == 0 && !after->Waiting(); }, e2e::kWaitMs));
  std::map<std::string, int> stored = FStore.Stored();
  ASSERT_EQ(stored.size(), 5u);
  for (const auto& [record, times] : stored) EXPECT_EQ(times, 1) << record;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(young));
}

// A record kept while the database is away is stored by the spool's own thread once it answers.
TEST_F(OfflineSpoolTest, KeptRecordsAreStoredWhenTheDatabaseAnswersAgain) {
  FStore.SetDefault(TStoreOutcome::Unavailable);
  auto spool = Spool();
  ASSERT_TRUE(spool->Add("late record", "late"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a few failed passes
  EXPECT_EQ(spool->Count(), 1u);
  FStore.SetDefault(TStoreOutcome::Stored);
  ASSERT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return !spool->Waiting(); }, e2e::kWaitMs));
  EXPECT_EQ(FStore.Stored(), (std::map<std::string, int>{{"late record", 1}}));
  EXPECT_EQ(spool->Count(), 0u);
}

TEST(OfflineSpoolErrors, OnlyErrorsOfAnUnavailableDatabaseAreWorthAnotherTry) {
  struct Case {
    unsigned code;
    bool unavailable;
  };
  const Case cases[] = {
      {2002, true},  {2003, true},  {2006, true},  {2013, true},  {1040, true},  {1047, true}, {1053, true},
      {1205, true},  {1213, true},  {1290, true},  {1927, true},  {4031, true},  {1062, false}, {1406, false},
      {1366, false}, {1146, false}, {1064, false}, {0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(offline::DatabaseUnavailable(EDbError("x", c.code)), c.unavailable) << c.code;
  // The pool that could not open a connection counts as out of reach.
  TDbQuery noConnection{std::unique_ptr<TDbConnection>()};
  try {
    noConnection.Open("select 1");
    FAIL() << "a query without a connection ran";
  } catch (const EDbError& e) {
    EXPECT_TRUE(offline::DatabaseUnavailable(e)) << e.what();
  }
}

}  // namespace
