// What a connection may do in the real kelvra before its ticket or proof: its heads are short on
// every port of the data, group chat, file, picture and update servers, and the data server closes
// it 10 s after its accept however it trickles; once proven, a connection has its normal limits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "tests/e2e/KelvraClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// Past every default bound before the proof (64 KiB), well within the normal one (512 KiB).
constexpr size_t kLongHeads = 100 * 1024;
// A connection not proven this long after its accept is closed.
constexpr int kProofDeadlineMs = 10000;

class UnprovenE2E : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "unproven"; }
  // A line of the log that names the listener and holds What.
  bool LogLineShows(const std::string& Listener, const std::string& What) {
    return e2e::TKelvraProcess::WaitUntil(
        [&] {
          std::istringstream in(FRun->LogText());
          for (std::string line; std::getline(in, line);)
            if (line.find("[" + Listener + "]") != std::string::npos && line.find(What) != std::string::npos)
              return true;
          return false;
        },
        e2e::kWaitMs);
  }
  static std::string LongHeadsStart() { return "FileLoad 0\r\n{\"FileName\":\"" + std::string(kLongHeads, 'a'); }
};

TEST_F(UnprovenE2E, HeadsBeforeTheProofAreShortOnEveryPort) {
  const struct {
    const char* Listener;
    int Port;
  } ports[] = {
      {"DynamicDataServer", FRun->DataPort}, {"IMGroupChatServer", FRun->GroupChatPort},
      {"IMFileServer", FRun->FilePort},      {"IMFileServerA", FRun->PicturePort},
      {"IMUpdateServer", FRun->UpdatePort},
  };
  for (const auto& p : ports) {
    SCOPED_TRACE(p.Listener);
    testenv::TTextClient c(p.Port, e2e::kWaitMs);
    ASSERT_TRUE(c.Connected());
    c.SendRaw(LongHeadsStart());
    // Closed for its heads, not by the 10 s deadline.
    EXPECT_TRUE(c.WaitEof());
    EXPECT_TRUE(LogLineShows(p.Listener, "read refused (line past its limit"));
  }
}

TEST_F(UnprovenE2E, AProvenConnectionHasItsNormalLimits) {
  auto alice = Online(e2e::kAlice);
  testenv::TTextClient c(FRun->FilePort, e2e::kWaitMs);
  c.Send("FileLoad", alice->Ticketed(TJson{{"FileName", "0123456789/none"}}));
  auto r = c.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "RspCode"), 404);
  c.Send("FileLoad", TJson{{"FileName", "0123456789/none"}, {"Pad", std::string(kLongHeads, 'p')}});
  r = c.Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "RspCode"), 404);
}

TEST_F(UnprovenE2E, DataServerClosesAnUnprovenConnectionTenSecondsAfterItsAccept) {
  testenv::TTextClient c(FRun->DataPort, e2e::kWaitMs);
  ASSERT_TRUE(c.Connected());
  const auto start = Clock::now();
  c.SendRaw("GetOfflineMsg 0\r\n{");
  // A byte a second keeps the idle clock at zero; the deadline counts from the accept.
  bool closed = false;
  while (!closed && Clock::now() - start < std::chrono::milliseconds(e2e::kWaitMs)) {
    c.SendRaw(" ");
    closed = c.WaitEof(1000);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kProofDeadlineMs));
  EXPECT_TRUE(LogLineShows("DynamicDataServer", "not validated within 10000 ms of accept"));
}

}  // namespace
