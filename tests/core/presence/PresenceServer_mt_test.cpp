// The presence server with raw agent peers, the real presence agent and a stand-in main router.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "tests/core/FakeRouter.h"
#include "runtime/packet/IMPacket.h"
#include "core/presence/IMPresence.h"
#include "core/presence/IMPresenceAgent.h"
#include "core/presence/IMPresenceServer.h"
#include "core/frame/IMRouterDevice.h"
#include "runtime/packet/NetParser.h"
#include "runtime/base/PubConfiger.h"
#include "tests/core/RouterTestPeer.h"
#include "runtime/net/SvrNetConnector.h"
#include "core/frame/imServerEntironment.h"
#include "tests/support/TestEnv.h"

namespace {

using routertest::FrameBytes;
using routertest::Record;
using routertest::TFrame;
using routertest::TPeer;

// Polls every 10 ms for up to 20 seconds. The last call after the deadline gives a condition that
// came true during the final sleep its chance.
bool WaitFor(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The time inside the record is fixed, so equal names and feelings give equal bytes and a test can
// rebuild the record it expects to find stored.
std::string PresenceBytes(const std::string& name, const std::string& feeling = "ok") {
  return IMPresenceToBytes({name, 1, "", feeling, 45000.5});
}

// Name, time, record length and the raw record. This time is separate from the one inside the
// record, so a test can make an entry older or newer without changing its bytes.
std::string UpdateHead(const std::string& name, TDateTime time, const std::string& record) {
  return Record([&](TSharedMemory& m) {
    StreamWriteString(m, name);
    StreamWriteDateTime(m, time);
    StreamWriteInteger(m, static_cast<int32_t>(record.size()));
    m.Write(record);
  });
}

// Copies the bytes while it holds the reference, then releases it. An unknown name gives an empty
// text, which a real record can't be, as it has at least its start and end bytes.
std::string StoredRecord(const TIMPresenceServer& srv, const std::string& name) {
  TSharedBuffer* b = srv.PresenceMap().Read_UsePresence(name);
  if (!b) return {};
  std::string out(b->GetDataBuffer(), static_cast<size_t>(b->BufferLen()));
  b->Release();
  return out;
}

// A presence agent on a raw socket.
class AgentPeer : public TPeer {
 public:
  using TPeer::TPeer;
  // Key query, proof and login result: its ret, nullopt when none came.
  std::optional<bool> Login(const std::string& name, bool rightProof = true) {
    // The server speaks first: the proof is computed from the key it sends, so the query has to be
    // read before anything is sent.
    auto key = ReadKeyQuery();
    if (!key) return std::nullopt;
    SendKeyReply(rightProof ? PresenceKeyProof(*key) : PresenceKeyProof(*key + "x"), "", name);
    auto f = Next();
    // No frame, or a different one, is kept apart from a refusal: nullopt means that no login
    // result came, false that the server said no.
    if (!f || f->Cmd != kPresenceCmdLoginResult) return std::nullopt;
    return routertest::Decode<TCMDS2SLoginResult>(f->Head, [](TSharedMemory& m) { return Stream2CMDS2SLoginResult(m); })
        .ret;
  }
  // No answer is awaited, so a test must wait for the effect in the server's table before it
  // relies on it.
  void Update(const std::string& name, TDateTime time, const std::string& record) {
    Send(FrameBytes(kPresenceCmdUpdate, UpdateHead(name, time, record)));
  }
};

class PresenceServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testenv::MakeTempDir("presence");
    fakerouter::UseRouterKeyText(dir, std::string(144, 'A'));
    TPubConfiger keys(dir + "/keys.ini");
    keys.SetPrivateFile(true);
    // The presence key text goes into keys.ini in the test's own folder, under the name the
    // server's side uses, before any server is started.
    keys.SetString("Keys", kPresenceKeyQueryTextName, std::string(144, 'B'));
    port = testenv::PickFreePort();
  }
  void TearDown() override {
    // The server goes while the keys file is still set; only then is the setting cleared for the
    // next test.
    server.reset();
    SetKeysFile("");
  }
  // Returned and not stored, so that a test can stop one server and start another on the same
  // port. Router port 0 is for the tests that use agent connections only.
  std::unique_ptr<TIMPresenceServer> StartServer(int routerPort = 0) {
    auto srv = std::make_unique<TIMPresenceServer>();
    srv->SetBindIP("127.0.0.1");
    srv->SetBindPort(port);
    srv->SetDomainPort(routerPort);
    // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
    // that has a result.
    EXPECT_TRUE(srv->Run("PresenceSvr"));
    return srv;
  }

  std::string dir;
  int port = 0;
  std::unique_ptr<TIMPresenceServer> server;
};

TEST_F(PresenceServerTest, WrongProofClosesTheConnectionWithoutAnswer) {
  server = StartServer();
  AgentPeer peer(port);
  ASSERT_TRUE(peer.Connected());
  auto key = peer.ReadKeyQuery();
  ASSERT_TRUE(key);
  // A well-formed reply to the right key, hashed with a different constant, so only the proof
  // itself is wrong.
  peer.SendKeyReply(StringMd5(*key + "another constant"), "", "dms");
  EXPECT_TRUE(peer.ClosedSilently());
  EXPECT_FALSE(server->HasAgent("dms"));
}

TEST_F(PresenceServerTest, AgentCommandsOnAnUnprovenConnectionCloseIt) {
  server = StartServer();
  // One update head serves for all four commands: the connection must be closed because it is
  // unproven, whatever the content is.
  const std::string head = UpdateHead("u1", 1, PresenceBytes("u1"));
  for (int32_t cmd : {kPresenceCmdInit, kPresenceCmdUpdate, kPresenceCmdRemove, kPresenceCmdGroupUpdate}) {
    AgentPeer peer(port);
    ASSERT_TRUE(peer.ReadKeyQuery()) << cmd;
    peer.Send(FrameBytes(cmd, head));
    EXPECT_TRUE(peer.ClosedSilently()) << cmd;
  }
  EXPECT_EQ(server->PresenceMap().Read_GetPresenceCount(), 0);
}

TEST_F(PresenceServerTest, DuplicateAgentNameIsRefusedAndTheOlderAgentClosed) {
  server = StartServer();
  AgentPeer first(port);
  ASSERT_EQ(first.Login("dms"), std::optional<bool>(true));
  first.Update("u1", 1, PresenceBytes("u1"));
  // The update has to be in the table before the second login, or the later check that it vanishes
  // would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 1; }));

  AgentPeer second(port);
  // Both sides lose: the newcomer is refused and the older connection is closed, so the name
  // becomes free and the third attempt gets in.
  EXPECT_EQ(second.Login("dms"), std::optional<bool>(false));
  EXPECT_TRUE(first.ClosedSilently());
  // The older agent's presences go with its connection.
  EXPECT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 0; }));
  // The name is given up some time after the connection closes, so the retry has to wait for it.
  ASSERT_TRUE(WaitFor([&] { return !server->HasAgent("dms"); }));

  AgentPeer retry(port);
  EXPECT_EQ(retry.Login("dms"), std::optional<bool>(true));
  EXPECT_TRUE(server->HasAgent("dms"));
}

// The watch thread keeps its own reference on every connection until it closes the descriptor,
// after the server is gone: a logged-in agent, an unproven peer and an already closed one.
TEST_F(PresenceServerTest, DestroyedWithConnectedAgentsLeavesTheWatchThreadItsReferences) {
  // The watcher is shared by the whole process. Connections of earlier tests must be gone first,
  // or the count at the end would include them.
  ASSERT_TRUE(WaitFor([] { return NetIoWatchor().WatchedCount() == 0; }));
  server = StartServer();
  {
    // The inner scope ends this peer's connection while the server lives on, which gives the
    // already closed case.
    AgentPeer gone(port);
    ASSERT_EQ(gone.Login("dms-old"), std::optional<bool>(true));
  }
  ASSERT_TRUE(WaitFor([&] { return !server->HasAgent("dms-old"); }));
  AgentPeer agent(port);
  ASSERT_EQ(agent.Login("dms"), std::optional<bool>(true));
  AgentPeer unproven(port);
  ASSERT_TRUE(unproven.ReadKeyQuery());
  ASSERT_TRUE(server->HasAgent("dms"));

  // The server is destroyed with two connections open, one logged in and one still before its
  // proof; both peers must see the close.
  server.reset();
  EXPECT_TRUE(agent.ClosedSilently());
  EXPECT_TRUE(unproven.ClosedSilently());
  // Released by the watch thread only after the close delay has passed.
  EXPECT_TRUE(WaitFor([] { return NetIoWatchor().WatchedCount() == 0; }));
}

TEST_F(PresenceServerTest, InitKeepsTheNewerEntryAndNamesIt) {
  server = StartServer();
  AgentPeer a(port);
  ASSERT_EQ(a.Login("dms1"), std::optional<bool>(true));
  // Filed with time 50; the other agent will offer the same user with time 40.
  a.Update("u1", 50, PresenceBytes("u1", "server's"));
  ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 1; }));

  AgentPeer b(port);
  ASSERT_EQ(b.Login("dms2"), std::optional<bool>(true));
  std::string head = Record([&](TSharedMemory& m) {
    // The init head is a count followed by entries laid out as in an update head.
    StreamWriteInteger(m, 2);
    for (auto [name, time] : {std::pair<std::string, double>{"u1", 40}, {"u2", 40}}) {
      std::string rec = PresenceBytes(name, "agent's");
      StreamWriteString(m, name);
      StreamWriteDateTime(m, time);
      StreamWriteInteger(m, static_cast<int32_t>(rec.size()));
      m.Write(rec);
    }
  });
  b.Send(FrameBytes(kPresenceCmdInit, head));
  auto f = b.Next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Cmd, kPresenceCmdInitAnswer);
  TStringArray names = routertest::Decode<TStringArray>(f->Head, [](TSharedMemory& m) { return StreamReadStringArray(m); });
  // The answer names the entries the server did not take: for "u1" 40 is older than its own 50,
  // while "u2" was unknown and is filed.
  EXPECT_EQ(names, TStringArray{"u1"});
  EXPECT_EQ(StoredRecord(*server, "u1"), PresenceBytes("u1", "server's"));
  EXPECT_EQ(StoredRecord(*server, "u2"), PresenceBytes("u2", "agent's"));
}

TEST_F(PresenceServerTest, StatesResponseIsPlainUpTo1024BytesAndCompressedFrom1025) {
  server = StartServer();
  AgentPeer agent(port);
  ASSERT_EQ(agent.Login("dms"), std::optional<bool>(true));
  // 19 fixed bytes + 2 name bytes + feeling: 256-byte records, and one of 257.
  const std::vector<std::string> names{"p1", "p2", "p3", "p4", "p5"};
  // The 19 fixed bytes are start and end, two bytes of tag and length for each of the three texts,
  // two for the state and nine for the time. With a two-byte name and 235 bytes of feeling that
  // makes 256; four such records give 1024, and three with the longer one give 1025.
  for (size_t i = 0; i < names.size(); ++i)
    agent.Update(names[i], 1, PresenceBytes(names[i], std::string(i < 4 ? 235 : 236, 'x')));
  ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 5; }));

  struct Case {
    std::vector<std::string> names;
    size_t bytes;
    bool zipped;
  } cases[] = {
      {{"p1", "p2", "p3", "p4"}, 1024, false},
      {{"p1", "p2", "p3", "p5"}, 1025, true},
  };
  for (const Case& c : cases) {
    TIMPacketRef pkt(server->BuildStatesResponse(c.names, nullptr));
    EXPECT_EQ(pkt->GetCmd(), "States-Response");
    // The heads are looked at only if the packet has valid ones; a plain response may come
    // without.
    const bool zipped = pkt->HeadsIsValid() && AsText(pkt->GetHeads(), "Content-Encoding") == "ZIP";
    EXPECT_EQ(zipped, c.zipped) << c.bytes;
    if (!zipped) {
      // The size is compared only for the plain form, since the length of compressed data is no
      // fixed number.
      EXPECT_EQ(pkt->GetContentSize(), static_cast<int64_t>(c.bytes));
    }
    // Called for both forms: it inflates a compressed body and leaves a plain one as it is, so the
    // same comparison serves for both.
    ASSERT_TRUE(pkt->CompressCheckWhenRead());
    std::string expected;
    for (const std::string& n : c.names) expected += StoredRecord(*server, n);
    // The records follow in the order in which the names were asked for.
    EXPECT_EQ(pkt->GetContent()->AsString(), expected);
  }
}

// ---- through the main router ----

std::string TextFrame(const std::string& cmd, const TJson& heads, const std::string& body) {
  TIMPacketRef pkt(new TIMPacket());
  pkt->SetCmd(cmd);
  pkt->SetHeadsObject(heads);
  // Without a body the content isn't touched, so the packet is sent with heads alone.
  if (!body.empty()) pkt->GetContent()->Write(body);
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  pkt->WriteToStream(m.get());
  return m->AsString();
}

// The text packets the router got from the device for the addressees, bodies inflated.
std::vector<TIMPacketRef> PacketsTo(fakerouter::FakeRouter& router, const TStringArray& Bodies,
                                    const TStringArray& Groups) {
  std::vector<TIMPacketRef> out;
  // Goes through all frames received so far and takes none away, so repeated calls return a
  // growing list and a test can wait for its size.
  for (const auto& f : router.FramesOf(0, kRouterCmdMessage)) {
    auto msg = fakerouter::ReadRecord<TCMDRouterMessage>(f.Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
    // Both lists must match exactly; a message that also went to someone else is not counted.
    if (msg.ToBodys != Bodies || msg.ToGroups != Groups) continue;
    TSharedMemoryPtr c = TSharedMemoryPtr::New();
    c->Assign(f.Content);
    TIMPacketRef p(StreamToIMPacket(c.get()));
    if (p) p->CompressCheckWhenRead();
    // A frame that can't be read as a packet is kept as a null entry, so callers test an entry
    // before they use it.
    out.push_back(std::move(p));
  }
  return out;
}
std::vector<TIMPacketRef> PacketsTo(fakerouter::FakeRouter& router, const std::string& Body) {
  return PacketsTo(router, {Body}, {});
}
// What the device sent the other domains' presence servers, of one command.
std::vector<TIMPacketRef> ToOtherDomains(fakerouter::FakeRouter& router, const std::string& Cmd) {
  std::vector<TIMPacketRef> out;
  for (TIMPacketRef& p : PacketsTo(router, {}, {std::string(kPresenceServerGroup)}))
    if (p && p->GetCmd() == Cmd) out.push_back(std::move(p));
  return out;
}

// A packet of another domain's presence server, through the presence-server group.
void FromOtherDomain(fakerouter::FakeRouter& router, const std::string& Cmd, const TJson& Heads,
                     const std::string& Body = {}, const std::string& From = "SystemPresenceServer") {
  // Addressed to the presence-server group and to no single body; the sender's name can be changed
  // to try one that should be refused.
  TCMDRouterMessage msg{kRouterSysFlagNormal, From, kRouterMessageTextPacket, {}, {std::string(kPresenceServerGroup)}};
  router.SendRouterMessage(0, msg, TextFrame(Cmd, Heads, Body));
}

// Entries of a "DomainPSync" body: name, time, record.
struct TSyncEntry {
  std::string Name;
  TDateTime Time = 0;
  std::string Record;
  bool operator==(const TSyncEntry&) const = default;
};
std::string SyncBody(const std::vector<TSyncEntry>& Entries) {
  return Record([&](TSharedMemory& m) {
    // Each entry has the layout of an update head, but there is no count in front: the reader goes
    // on until the content ends.
    for (const TSyncEntry& e : Entries) {
      StreamWriteString(m, e.Name);
      StreamWriteDateTime(m, e.Time);
      StreamWriteInteger(m, static_cast<int32_t>(e.Record.size()));
      m.Write(e.Record);
    }
  });
}
std::vector<TSyncEntry> SyncEntries(TIMPacket& Pkt) {
  std::vector<TSyncEntry> out;
  if (!Pkt.HasContent()) return out;
  TSharedMemory& m = *Pkt.GetContent();
  // The content's position can be anywhere after it was written or inflated, so reading starts
  // from the beginning explicitly.
  m.SetPosition(0);
  bool intact = true;
  while (intact && StreamRemaining(m) > 0) {
    TSyncEntry e;
    e.Name = StreamReadString(m, &intact);
    e.Time = StreamReadDateTime(m, &intact);
    int32_t length = StreamReadInteger(m, &intact);
    // Checked before the copy, because a negative or too large length would read outside the
    // buffer. The entries read so far are returned, and a comparison with the expected list then
    // fails.
    if (!intact || length < 0 || length > StreamRemaining(m)) break;
    e.Record.assign(m.Memory() + m.Position(), static_cast<size_t>(length));
    // The copy above reads the memory directly and doesn't move the position, so the record has to
    // be skipped by hand.
    m.Seek(length, SEEK_CUR);
    out.push_back(std::move(e));
  }
  return out;
}

TEST_F(PresenceServerTest, StatesRequestAnswersExactlyTheKnownRecords) {
  fakerouter::FakeRouter router;
  server = StartServer(router.Port());
  // A request can be routed to the server only once its device has registered with the router.
  ASSERT_TRUE(WaitFor([&] { return server->RouterDevice()->IsReady(); }));
  AgentPeer agent(port);
  ASSERT_EQ(agent.Login("dms"), std::optional<bool>(true));
  agent.Update("b", 1, PresenceBytes("b"));
  ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 1; }));

  std::string body = Record([](TSharedMemory& m) {
    // The body starts with the asker, and the answer goes to that name, not to the routing sender
    // "{device}".
    StreamWriteString(m, "10001");
    StreamWriteStringArray(m, {"a", "b"});
    StreamWriteStringArray(m, {});
  });
  TCMDRouterMessage msg{kRouterSysFlagNormal, "{device}", kRouterMessageTextPacket, {"SystemPresenceServer"}, {}};
  router.SendRouterMessage(0, msg, TextFrame("States-Request", TJson::object(), body));
  ASSERT_TRUE(WaitFor([&] { return !PacketsTo(router, "10001").empty(); }));
  auto answers = PacketsTo(router, "10001");
  ASSERT_TRUE(answers[0]);
  EXPECT_EQ(answers[0]->GetCmd(), "States-Response");
  // "a" was asked for too but isn't filed; it is left out without a placeholder, so the body is
  // exactly the one record of "b".
  EXPECT_EQ(answers[0]->GetContent()->AsString(), PresenceBytes("b"));

  // StatesRequestA answers the sender and copies the session.
  TJson heads{{"bodys", TJson::array({"b", "zz"})}, {"Request-Session", {{"id", 7}}}};
  // The names now come in the heads, and the answer goes to the routing sender, because this
  // request names no asker.
  msg.From = "SystemSubscribeServer";
  router.SendRouterMessage(0, msg, TextFrame("StatesRequestA", heads, ""));
  ASSERT_TRUE(WaitFor([&] { return !PacketsTo(router, "SystemSubscribeServer").empty(); }));
  auto a = PacketsTo(router, "SystemSubscribeServer")[0];
  EXPECT_EQ(a->GetContent()->AsString(), PresenceBytes("b"));
  EXPECT_EQ(a->GetHeads()["Request-Session"], (TJson{{"id", 7}}));
}

// A user asks for itself only: a request routed by one user naming another gets no answer; the
// user's own request, sent after it, is answered (so the forged one has been handled by then).
TEST_F(PresenceServerTest, StatesRequestFromAUserMustNameThatUser) {
  fakerouter::FakeRouter router;
  server = StartServer(router.Port());
  ASSERT_TRUE(WaitFor([&] { return server->RouterDevice()->IsReady(); }));
  auto request = [&](const std::string& from, const std::string& asker) {
    std::string body = Record([&](TSharedMemory& m) {
      StreamWriteString(m, asker);
      StreamWriteStringArray(m, {"b"});
      StreamWriteStringArray(m, {});
    });
    TCMDRouterMessage msg{kRouterSysFlagNormal, from, kRouterMessageTextPacket, {"SystemPresenceServer"}, {}};
    router.SendRouterMessage(0, msg, TextFrame("States-Request", TJson::object(), body));
  };
  request("10002", "10003");
  // An answer to the first request would have gone to 10003, the asker its body names, so that is
  // where the test looks for one.
  request("10002", "10002");
  ASSERT_TRUE(WaitFor([&] { return !PacketsTo(router, "10002").empty(); }));
  EXPECT_TRUE(PacketsTo(router, "10003").empty());
}

TEST_F(PresenceServerTest, DomainNoticesAreTakenOnlyFromThePresenceServerName) {
  fakerouter::FakeRouter router;
  server = StartServer(router.Port());
  ASSERT_TRUE(WaitFor([&] { return server->RouterDevice()->IsReady(); }));
  auto notice = [&](const std::string& from, const std::string& user) {
    TJson heads{{"nm", user}, {"PSvrID", "{other}"}, {"PTM", 45000.5}, {"ol", false}};
    FromOtherDomain(router, "DomainPNF", heads, PresenceBytes(user), from);
  };
  notice("SomeoneElse", "x1");
  notice("10001", "x2");
  notice("SystemPresenceServer", "x3");
  // Only the third notice should be filed, and it comes last on the same connection. A wrongly
  // accepted earlier one would be found by the record check or by the count of exactly one.
  ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() > 0; }));
  EXPECT_EQ(StoredRecord(*server, "x3"), PresenceBytes("x3"));
  // A presence learned from another domain is filed under that server's id as its device, just as
  // an agent's is filed under its connection.
  EXPECT_EQ(server->PresenceMap().Read_GetDevice("x3"), "{other}");
  EXPECT_EQ(server->PresenceMap().Read_GetPresenceCount(), 1);
  EXPECT_TRUE(server->DomainServerKeep().Knows("{other}"));
}

// The presence server of domain 2 of a distributed installation, under a stand-in router.
class DomainPresenceTest : public PresenceServerTest {
 protected:
  void SetUp() override {
    PresenceServerTest::SetUp();
    // Set before the server starts, so that it comes up as the server of domain 2.
    SetServerEnvironment(true, 2);
    server = StartServer(router.Port());
    ASSERT_TRUE(WaitFor([&] { return server->RouterDevice()->IsReady(); }));
  }
  void TearDown() override {
    // The base must destroy the server here: "router" is a member of the derived class and would
    // otherwise be destroyed before it. The environment is reset only when no server uses it any
    // more.
    PresenceServerTest::TearDown();
    ResetServerEnvironment();
  }
  fakerouter::FakeRouter router;
};

// Domain 2's server: another domain's notice never files or removes a presence of one of its
// own users; other domains' users come and go as the notices say.
TEST_F(DomainPresenceTest, DomainNoticesNamingAUserOfThisDomainAreRefused) {
  AgentPeer agent(port);
  ASSERT_EQ(agent.Login("dms"), std::optional<bool>(true));
  // User numbers show their domain: 33554433 is 2 times 16777216 plus 1 and belongs to domain 2,
  // while 16777217 is 1 times 16777216 plus 1 and belongs to domain 1.
  agent.Update("33554433", 1, PresenceBytes("33554433", "mine"));
  ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 1; }));
  // Kept for later, because a forged notice could also do harm by moving the entry to another
  // device while its bytes stay the same.
  const std::string agentDevice = server->PresenceMap().Read_GetDevice("33554433");
  struct Case {
    std::string name;
    bool offline;
  };
  for (const Case& c : {Case{"33554433", true}, Case{"33554433", false}, Case{"33554434", false},
                        Case{"33554433@2", false}, Case{"16777218", true}, Case{"16777217", false}}) {
    // The time is far newer than the agent's 1, so these notices can't be turned down merely for
    // being old.
    TJson heads{{"nm", c.name}, {"PSvrID", "{other}"}, {"PTM", 45000.5}, {"ol", c.offline}};
    FromOtherDomain(router, "DomainPNF", heads, c.offline ? "" : PresenceBytes(c.name, "forged"));
  }
  // In order: once the last one is filed, every one before it was handled.
  ASSERT_TRUE(WaitFor([&] { return !StoredRecord(*server, "16777217").empty(); }));
  EXPECT_EQ(StoredRecord(*server, "33554433"), PresenceBytes("33554433", "mine"));
  EXPECT_EQ(server->PresenceMap().Read_GetDevice("33554433"), agentDevice);
  EXPECT_EQ(StoredRecord(*server, "33554434"), "");
  EXPECT_EQ(StoredRecord(*server, "33554433@2"), "");
  // Two entries remain, the agent's own user and 16777217. The name with "@2" was refused like the
  // bare number, and the offline notice for the unknown 16777218 changed nothing.
  EXPECT_EQ(server->PresenceMap().Read_GetPresenceCount(), 2);
}

// Domain 2's server follows the change count of domain 1's ("{X}"): when it first hears of it, or
// misses a change, it asks for X's live presences; the answer, in parts, refiles them and drops
// the records of domain 1's users it does not list (also those an earlier server of domain 1
// filed), keeping other domains' and refusing entries that name users of domain 2.
TEST_F(DomainPresenceTest, AMissedDomainChangeBringsASyncThatDropsWhatIsNoLongerListed) {
  const std::string x = "{X}";
  // Counts all requests since the start of the test, so a later size of 2 means one more than
  // before.
  auto asks = [&] { return ToOtherDomains(router, "DomainPSyncReq"); };
  auto notice = [&](const std::string& id, const std::string& name, std::optional<uint64_t> seq) {
    TJson heads{{"nm", name}, {"PSvrID", id}, {"PTM", 45000.5}, {"ol", false}};
    // Without a count the notice files its user but says nothing about changes missed.
    if (seq) heads["seq"] = *seq;
    FromOtherDomain(router, "DomainPNF", heads, PresenceBytes(name));
  };
  auto heartbeat = [&](uint64_t seq) { FromOtherDomain(router, "DomainPRSSvrHEAT", {{"PSvrID", x}, {"seq", seq}}); };
  auto sync = [&](uint64_t part, bool last, uint64_t seq, const std::vector<TSyncEntry>& entries) {
    // Addressed to this server's own id in a list; the part number starts at 0, and "last" marks
    // the end of the answer.
    TJson heads{{"PSvrID", x},   {"dm", 1},        {"seq", seq},
                {"to", TJson::array({server->ServerGuid()})}, {"part", part}, {"last", last}};
    FromOtherDomain(router, "DomainPSync", heads, SyncBody(entries));
  };
  auto has = [&](const std::string& name) { return !StoredRecord(*server, name).empty(); };

  // Three sources to tell apart later: the present server of domain 1, an earlier one of the same
  // domain, and one of domain 3. No sync lists any of these users.
  notice(x, "16777217", std::nullopt);
  notice("{earlier X}", "16777220", std::nullopt);
  notice("{Z}", "50331649", std::nullopt);
  // The first count heard from this server. What happened in changes 1 to 4 is unknown, so the
  // server has to ask.
  heartbeat(4);
  ASSERT_TRUE(WaitFor([&] { return asks().size() == 1; }));
  EXPECT_EQ(AsText(asks()[0]->GetHeads(), "to"), x);
  EXPECT_EQ(AsText(asks()[0]->GetHeads(), "PSvrID"), server->ServerGuid());

  sync(0, false, 4, {{"16777218", 45001, PresenceBytes("16777218")}});
  // One entry of this part names a user of domain 2. It alone is skipped, and its neighbour in the
  // same part is still filed.
  sync(1, true, 4, {{"16777219", 45002, PresenceBytes("16777219")}, {"33554433", 45002, PresenceBytes("33554433")}});
  // This drop shows that the last part has been handled, so the checks that follow can look at
  // once.
  ASSERT_TRUE(WaitFor([&] { return !has("16777217"); }));
  EXPECT_TRUE(has("16777218"));
  EXPECT_TRUE(has("16777219"));
  EXPECT_EQ(server->PresenceMap().Read_GetDevice("16777219"), x);
  // The drop goes by the user's domain and not by the device filed: this record came from
  // "{earlier X}" and goes too, while 50331649 of domain 3 stays.
  EXPECT_FALSE(has("16777220"));
  EXPECT_FALSE(has("33554433"));
  EXPECT_TRUE(has("50331649"));

  // Changes in step are taken without asking; a missed one is asked about at the next heartbeat.
  notice(x, "16777221", 5);
  // Count 5 follows 4 and the heartbeat agrees, so no request may result.
  heartbeat(5);
  // 7 after 5 means that change 6 was missed. The user is filed all the same, and the request goes
  // out with the next heartbeat.
  notice(x, "16777222", 7);
  heartbeat(7);
  // A sync that starts with its second part is no sync: nothing of it is filed.
  sync(1, true, 7, {{"16777223", 45003, PresenceBytes("16777223")}});
  // Sent last as a marker: once this user is filed, the faulty sync before it has been handled and
  // its absence can be checked.
  notice(x, "16777224", 8);
  ASSERT_TRUE(WaitFor([&] { return has("16777224"); }));
  EXPECT_TRUE(has("16777221"));
  EXPECT_FALSE(has("16777223"));
  // Whatever the server sent before this answer has reached the router by the time it does.
  FromOtherDomain(router, "StatesRequestA", {{"bodys", TJson::array({"16777224"})}}, "", "SystemSubscribeServer");
  ASSERT_TRUE(WaitFor([&] { return !PacketsTo(router, "SystemSubscribeServer").empty(); }));
  // One request for the first count and one for the gap; a third would mean that a change in step
  // had caused one.
  EXPECT_EQ(asks().size(), 2u);
}

// Asked by another domain's server, the server answers with its agents' presences only (not what
// it learned from other domains), in parts of bounded size, addressed to the asker.
TEST_F(DomainPresenceTest, ASyncRequestIsAnsweredWithTheOwnLivePresencesInParts) {
  AgentPeer agent(port);
  ASSERT_EQ(agent.Login("dms"), std::optional<bool>(true));
  // Each record has 67 bytes, so 1500 of them make 100500 bytes before names and times are added,
  // enough to need more than one part.
  constexpr int kUsers = 1500;
  std::vector<TSyncEntry> own;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = std::to_string(33554433 + i);
    // The filing times run from 100 to 1599 and differ from the time inside the records, so the
    // comparison at the end shows that the filing time is what travels.
    own.push_back({name, 100.0 + i, PresenceBytes(name, std::string(40, 'f'))});
    agent.Update(name, own.back().Time, own.back().Record);
  }
  FromOtherDomain(router, "DomainPNF", {{"nm", "16777217"}, {"PSvrID", "{X}"}, {"PTM", 1.0}, {"ol", false}},
                  PresenceBytes("16777217"));
  // The extra entry is the one learned from "{X}"; it must be in the table before the request, or
  // its absence from the answer would mean nothing.
  ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == kUsers + 1; }));

  // Meant for another server and so to be ignored. If it were answered too, the part numbers would
  // start over and the checks below would fail.
  FromOtherDomain(router, "DomainPSyncReq", {{"PSvrID", "{Y}"}, {"to", "{someone else}"}});
  FromOtherDomain(router, "DomainPSyncReq", {{"PSvrID", "{Y}"}, {"to", server->ServerGuid()}});
  auto parts = [&] { return ToOtherDomains(router, "DomainPSync"); };
  auto last = [](const TIMPacketRef& p) { return p->GetHeads().value("last", false); };
  // The parts arrive in order, so the one marked last at the end of the list means that the answer
  // is complete.
  ASSERT_TRUE(WaitFor([&] { return !parts().empty() && last(parts().back()); }));
  auto got = parts();
  ASSERT_GE(got.size(), 2u);
  std::vector<TSyncEntry> listed;
  for (size_t i = 0; i < got.size(); ++i) {
    const TJson& heads = got[i]->GetHeads();
    EXPECT_EQ(AsInteger(heads, "part", -1), static_cast<int64_t>(i));
    EXPECT_EQ(last(got[i]), i + 1 == got.size());
    EXPECT_EQ(heads["to"], TJson::array({"{Y}"}));
    EXPECT_EQ(AsInteger(heads, "dm", -1), 2);
    // One change for each of the 1500 agent updates; the notice from the other domain doesn't
    // raise this server's own count.
    EXPECT_EQ(AsInteger(heads, "seq", -1), kUsers);
    EXPECT_EQ(AsText(heads, "PSvrID"), server->ServerGuid());
    for (TSyncEntry& e : SyncEntries(*got[i])) listed.push_back(std::move(e));
  }
  auto byName = [](const TSyncEntry& a, const TSyncEntry& b) { return a.Name < b.Name; };
  // The order in which the table is walked isn't fixed, so both lists are sorted by name. An entry
  // of the other domain would make the list one too long.
  std::sort(listed.begin(), listed.end(), byName);
  std::sort(own.begin(), own.end(), byName);
  EXPECT_EQ(listed, own);
}

// ---- the real agent ----

TEST_F(PresenceServerTest, AgentMirrorsItsTableAndResendsItAfterTheServerRestarts) {
  server = StartServer();
  // Declared outside the inner block, so that the agent is destroyed before the engine it runs on
  // is closed.
  TSvrCompletionPortEngine engine;
  {
    TIMPresenceAgent agent(&engine);
    agent.SetPresenceServerHost("127.0.0.1");
    agent.SetPresenceServerPort(port);
    agent.SetDeviceName("dms-identity");
    agent.Run();
    // It doesn't matter whether the agent is already logged in: a presence filed before that goes
    // with the init, a later one as an update of its own.
    agent.Presence("u1", "c1", PresenceBytes("u1"));
    agent.Presence("u2", "c2", PresenceBytes("u2"));
    ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 2; }));
    // Groups travel one by one once logged in (the init carries presences only).
    ASSERT_TRUE(WaitFor([&] { return agent.CanIO(); }));
    agent.GroupUpdate("u1", {"g"});
    ASSERT_TRUE(WaitFor([&] {
      std::vector<std::string> users;
      return server->PresenceMap().Read_GetGroupUsers("g", users) == 1;
    }));
    EXPECT_TRUE(server->HasAgent("dms-identity"));
    agent.Remove("u2");
    ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 1; }));

    server.reset();
    // Waits until the agent has noticed the loss, so that "u3" is really filed while there is no
    // connection.
    ASSERT_TRUE(WaitFor([&] { return !agent.CanIO(); }));
    // Filed locally while the server is away; it travels with the next init.
    agent.Presence("u3", "c3", PresenceBytes("u3"));
    // Started on the same port with an empty table, so whatever it holds afterwards was sent again
    // by the agent, which reconnects by itself.
    server = StartServer();
    ASSERT_TRUE(WaitFor([&] { return server->PresenceMap().Read_GetPresenceCount() == 2; }));
    EXPECT_EQ(StoredRecord(*server, "u1"), PresenceBytes("u1"));
    EXPECT_EQ(StoredRecord(*server, "u3"), PresenceBytes("u3"));
    // Removed before the restart, so it must be gone from the agent's own table as well and not
    // come back with the init.
    EXPECT_EQ(StoredRecord(*server, "u2"), "");
    // The server files the init before its answer reaches the agent.
    EXPECT_TRUE(WaitFor([&] { return agent.CanIO(); }));
  }
  engine.Close();
}

}  // namespace
