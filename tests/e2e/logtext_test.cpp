// Outside text in the real kelvra's log: a name, id or user a client sends is written with its
// control characters escaped, so no request can end a log line and start a forged one.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/KelvraClient.h"

namespace {

using e2e::kAlice;
using e2e::PacketText;

// What a forged line would start with.
constexpr const char* kForgedStamp = "[20:00:00.000] tag:1  FORGED";

// A text that ends the line and starts one that looks like the log's own.
std::string Forgery(const std::string& Tag) { return std::string("x\n") + kForgedStamp + "-" + Tag; }
// The same as an escaped log line shows it.
std::string Escaped(const std::string& Tag) { return std::string("x\\n") + kForgedStamp + "-" + Tag; }

class LogTextE2E : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "logtext"; }
  bool LogShows(const std::string& Text, int Ms) {
    return e2e::TKelvraProcess::WaitUntil([&] { return FRun->LogText().find(Text) != std::string::npos; }, Ms);
  }
  // Log lines that begin with the forged stamp.
  std::vector<std::string> ForgedLines() {
    std::istringstream in(FRun->LogText());
    std::vector<std::string> forged;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(kForgedStamp, 0) == 0) forged.push_back(line);
    return forged;
  }
};

TEST_F(LogTextE2E, RequestTextCannotForgeALogLine) {
  auto alice = Online(kAlice);
  struct TCase {
    const char* Tag;
    const char* Server;
    std::string Request;
  };
  const TCase cases[] = {
      {"GROUP-MEMBER", "SystemGroupChatServer",
       PacketText("GroupCreate", TJson{{"Name", "g"}, {"Owner", kAlice.IdText()}, {"IsTemporary", true},
                                       {"Members", TJson::array({kAlice.IdText(), Forgery("GROUP-MEMBER")})}})},
      {"GROUP-SEARCH", "SystemGroupChatServer",
       PacketText("UserGrpSearch", TJson{{"UserID", Forgery("GROUP-SEARCH")}})},
      {"OFFLINE-UID", "IMDynamicDataAppServer", PacketText("GetOfflineMsg", TJson{{"uid", Forgery("OFFLINE-UID")}})},
      {"GRPUPT-UID", "IMDynamicDataAppServer",
       PacketText("GRPUPT", TJson{{"UID", Forgery("GRPUPT-UID")}, {"GNM", "g"}, {"BDS", TJson::array()}})},
      {"CONFIRM-USR", e2e::kMessageServer,
       PacketText("MsgConfirm", TJson{{"USR", Forgery("CONFIRM-USR")}, {"_MSGID", "m1"}})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Tag);
    // A server's router device may still be logging in: asked again until the refusal shows.
    bool shown = false;
    for (int attempt = 0; attempt < 60 && !shown; ++attempt) {
      alice->SendTo(c.Server, c.Request);
      shown = LogShows(Escaped(c.Tag), 500);
    }
    EXPECT_TRUE(shown);
  }
  EXPECT_EQ(ForgedLines(), std::vector<std::string>{});
}

}  // namespace
