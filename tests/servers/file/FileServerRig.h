// A file server under test: in process, on a stand-in router that answers its ticket checks, with
// its data folder fresh, and clients on loopback that pass (or fail) the ticket check.
#pragma once
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/PubFun.h"
#include "tests/core/FakeRouter.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

namespace filetest {

constexpr int kWaitMs = 20000;
constexpr const char* kPromulgator = "DomainServerA";
constexpr const char* kTicketOwner = "77";

inline bool Exists(const std::string& Path) {
  struct stat st {};
  return ::lstat(Path.c_str(), &st) == 0;
}

// Every entry under Dir, relative to it, sorted ("" when Dir is missing).
inline std::vector<std::string> Tree(const std::string& Dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(Dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), Dir).string() + (it->is_directory() ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

inline void WriteBytes(const std::string& Path, const std::string& Bytes) {
  ForceDirectories(ExtractFilePath(Path));
  ASSERT_TRUE(WriteFileAtomic(Path, Bytes));
}

// Bytes that differ from position to position, so a range from the wrong place shows.
inline std::string Pattern(size_t Size, int Seed = 0) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + static_cast<size_t>(Seed)) & 0xFF);
  return s;
}

// Equal bytes; on failure only the sizes and the first difference are shown.
inline ::testing::AssertionResult SameBytes(const std::string& Got, const std::string& Want) {
  if (Got == Want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < Got.size() && i < Want.size() && Got[i] == Want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << Got.size() << " bytes, want " << Want.size()
                                       << ", first difference at " << i;
}

template <typename TServer>
class TFileServerRig {
 public:
  explicit TFileServerRig(const std::string& Name, const std::string& ListenerContext) {
    FDir = testenv::MakeTempDir(Name);
    fakerouter::UseRouterKeyText(FDir, std::string(144, 'B'));
    FServer = std::make_unique<TServer>("127.0.0.1", FRouter.Port(), &FEngine);
    FServer->SetDataDir(FDir + "/data");
    FReady = FRouter.WaitUntil([&] { return FServer->DeviceRouter()->IsReady(); }) &&
             FServer->Run("127.0.0.1", 0, ListenerContext);
  }
  // The clients are gone first (they close their sockets).
  ~TFileServerRig() {
    FRouter.WaitUntil([&] { return FServer->ConnectionCount() == 0; });
    FServer.reset();
    FEngine.Close();
    SetKeysFile("");
  }

  bool Ready() const { return FReady; }
  TServer& Server() { return *FServer; }
  std::string DataDir() const { return FDir + "/data/"; }
  fakerouter::FakeRouter& Router() { return FRouter; }

  std::unique_ptr<testenv::TTextClient> Connect() {
    return std::make_unique<testenv::TTextClient>(FServer->BoundPort(), kWaitMs);
  }
  // Sends the first packet with ticket heads and answers its check with Result.
  void FirstPacket(testenv::TTextClient& C, const std::string& Cmd, TJson Heads, const std::string& Body = {},
                   int32_t Result = 0) {
    const size_t before = fakerouter::TicketChecks(FRouter).size();
    Heads["Ticket_Promulgator"] = kPromulgator;
    Heads["Ticket_ID"] = "{TICKET}";
    Heads["Ticket_Psw"] = "pw";
    Heads["Ticket_SN"] = static_cast<int64_t>(before + 1);
    C.Send(Cmd, Heads, Body);
    ASSERT_TRUE(FRouter.WaitUntil([&] { return fakerouter::TicketChecks(FRouter).size() > before; }));
    const TJson session = fakerouter::TicketChecks(FRouter)[before].Heads["Request-Session"];
    fakerouter::AnswerTicket(FRouter, FServer->DeviceRouter()->DeviceName(), kPromulgator, session, Result,
                             kTicketOwner);
  }
  // Connected and through the ticket check (its first packet a "HEAT", which gets no answer).
  std::unique_ptr<testenv::TTextClient> Validated() {
    auto c = Connect();
    FirstPacket(*c, "HEAT", EmptySuperObject());
    return c;
  }
  // Waits for a condition of the file system or the server, generously.
  template <typename F>
  bool WaitUntil(F&& Pred) {
    return FRouter.WaitUntil(std::forward<F>(Pred));
  }

 private:
  std::string FDir;
  TSvrCompletionPortEngine FEngine{1};
  fakerouter::FakeRouter FRouter;
  std::unique_ptr<TServer> FServer;
  bool FReady = false;
};

}  // namespace filetest
