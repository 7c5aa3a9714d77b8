// The group chat server in the real kelvra process: groups made, changed and read by logged-in
// users through the router and on a ticket-checked direct connection, with the rights of owner,
// manager, member and outsider; persistent groups survive a restart and a crash amid saves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/packet/IMPacket.h"
#include "tests/e2e/KelvraClient.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TextClient.h"

namespace fs = std::filesystem;

namespace {

using e2e::kAlice;
using e2e::kBob;
using e2e::kCarol;
using e2e::kDave;
using e2e::kMessageServer;
using e2e::kStoreWaitMs;
using e2e::PacketText;
using e2e::TClient;
using e2e::TUser;

// Drives a kelvra process with one client per user and compares what each client receives with the
// files the process writes. Requests go out through Ask without waiting, and Drain later collects
// everything the group server sent a user, using a marker search as the end of the batch. The
// acting user is drained before the others, because his marker answer shows that his request has
// been handled. Clients are cached per user and dropped on a restart or crash, so the next use
// logs in again. The last fixture runs the same machinery with small limits configured.
constexpr const char* kGroupServer = "SystemGroupChatServer";

// The names come in the object's iteration order. The restart test compares them with a list that
// is not alphabetical, so it checks the order of the fields as well as their presence.
std::vector<std::string> Keys(const TJson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

class GroupChatE2ETest : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "groupchat"; }
  void SetUp() override {
    e2e::TKelvraTest::SetUp();
    // A fatal failure or a skip in the base SetUp only leaves that function, so it has to be
    // tested here before any client tries to log in.
    if (HasFatalFailure() || IsSkipped()) return;
    // Everyone online, so every notice has someone to reach.
    for (const TUser* u : {&kAlice, &kBob, &kCarol, &kDave}) Of(*u);
  }
  void TearDown() override {
    FClients.clear();
    e2e::TKelvraTest::TearDown();
  }
  // Uses the same run directory each time, so a new process finds the files the previous one left.
  // The new process object is built before the assignment destroys the old one, which is why
  // Restart and Crash end the old process first.
  void Start() {
    FKelvra = std::make_unique<e2e::TKelvraProcess>(FRun->Dir);
    ASSERT_TRUE(FKelvra->WaitStarted()) << FKelvra->Output();
  }
  // Orderly stop: the process must exit with code 0 after "q" before a new one starts. The clients
  // go first, since their connections belong to the process that ends, and Of logs each user in
  // again on demand.
  void Restart() {
    FClients.clear();
    FKelvra->SendLine("q");
    ASSERT_EQ(FKelvra->WaitExit(), std::optional<int>(0));
    Start();
  }
  // Unlike Restart this sends no "q", so the process gets no orderly shutdown and only what is
  // already in its files can come back.
  void Crash() {
    FClients.clear();
    FKelvra->Kill();
    Start();
  }

  // The user's client, logged in on first use; the group server is known to answer it.
  TClient& Of(const TUser& U) {
    auto it = FClients.find(U.Id);
    if (it != FClients.end()) return *it->second;
    auto c = Online(U, &FChallenges[U.Id]);
    // The group server's router device may still be logging in: ask until it answers.
    bool answered = false;
    // At most 100 tries of 300 ms each, about 30 seconds in all. "EMP_OTCNTUPT" frames are passed
    // over because they do not show that the group server answered.
    for (int i = 0; i < 100 && !answered; ++i) {
      c->SendTo(kGroupServer, PacketText("UserGrpSearch", {{"UserID", U.IdText()}}));
      auto f = c->NextExcept({"EMP_OTCNTUPT"}, 300);
      answered = f.has_value();
    }
    EXPECT_TRUE(answered) << "the group chat server does not answer";
    // Several searches may have been sent before the first answer came. Their late answers are
    // read away until 300 ms pass in silence, or the first Drain would return them as results of a
    // test's request.
    while (c->NextExcept({"EMP_OTCNTUPT"}, 300)) {
    }
    // The client is held by a unique_ptr, so the returned reference survives later insertions into
    // the map. It ends when the entry is erased or the map is cleared.
    return *FClients.emplace(U.Id, std::move(c)).first->second;
  }
  // Returns without reading anything: answers and notices stay queued on the user's connection
  // until Drain or Delivered takes them.
  void Ask(const TUser& U, const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
    Of(U).SendTo(kGroupServer, PacketText(Cmd, Heads, Body));
  }
  // What the group server sent U for every request handled before this call (U's own requests,
  // and those of users drained before U).
  std::vector<TIMPacketRef> Drain(const TUser& U) {
    // Works because the server answers one user's requests in order: whatever precedes the
    // marker's answer belongs to earlier requests. To see notices caused by another user, drain
    // that user first and the receiver afterwards.
    TClient& c = Of(U);
    c.SendTo(kGroupServer, PacketText("UserGrpSearch", {{"UserID", U.IdText()}, {"Request-Session", "marker"}}));
    std::vector<TIMPacketRef> out;
    for (;;) {
      auto [from, pkt] = c.Delivered();
      if (!pkt) {
        ADD_FAILURE() << U.Name << ": no marker answer";
        return out;
      }
      // Both the command and the session must match, so the answer to a search that a test sent
      // itself is still returned as a normal packet.
      if (pkt->GetCmd() == "UserGrpSearchRsp" && AsText(pkt->GetHeads(), "Request-Session") == "marker") {
        // The marker is itself a real search, so its body is kept for GroupsOf. Each Drain, for
        // whichever user, overwrites it.
        FLastSearch = pkt->HasContent() ? pkt->GetContent()->AsString() : std::string();
        return out;
      }
      // Messages of persistent groups arrive from the message server and would fail here, so tests
      // take those with Delivered before draining the receiver.
      EXPECT_EQ(from, kGroupServer);
      out.push_back(pkt);
    }
  }
  static std::vector<std::string> Commands(const std::vector<TIMPacketRef>& Packets) {
    std::vector<std::string> cmds;
    for (const auto& p : Packets) cmds.push_back(p->GetCmd());
    return cmds;
  }
  // U's groups, from the server.
  TJson GroupsOf(const TUser& U) {
    Drain(U);
    return GetSuperObject(FLastSearch).value_or(TJson());
  }
  // Also empties the creator's queue, including his own "GrpAddYouNty". The other members' notices
  // stay unread until they are drained. A missing answer fails the test and gives an empty id.
  std::string Create(const TUser& U, const TJson& Heads) {
    Ask(U, "GroupCreate", Heads);
    for (const TIMPacketRef& p : Drain(U))
      if (p->GetCmd() == "GroupCreateRsp") return AsText(p->GetHeads(), "ID");
    ADD_FAILURE() << "no GroupCreateRsp";
    return {};
  }
  std::string GroupsDir() const { return FRun->Dir + "/data/groups/"; }

  std::map<int64_t, std::unique_ptr<TClient>> FClients;
  std::map<int64_t, std::string> FChallenges;  // each user's ticket id
  std::string FLastSearch;
};

TEST_F(GroupChatE2ETest, GroupsAreMadeReadAndSurviveARestart) {
  Ask(kAlice, "GroupCreate",
      {{"Name", "研发组"},
       {"Type", 1},
       {"Owner", kAlice.IdText()},
       {"OwnerTrueName", "Alice Archer"},
       {"Topic", "builds"},
       {"Affiche", "meet at ten"},
       {"Members", {kAlice.IdText(), kBob.IdText(), kCarol.IdText(), "SystemMessageServer"}},
       {"Managers", {kBob.IdText()}},
       {"Request-Session", {{"n", 1}}}});
  // The creator is a member too, so he gets the answer first and then the same notice as the
  // others.
  std::vector<TIMPacketRef> got = Drain(kAlice);
  ASSERT_EQ(Commands(got), (std::vector<std::string>{"GroupCreateRsp", "GrpAddYouNty"}));
  std::string id = AsText(got[0]->GetHeads(), "ID");
  // The session here is an object, not a text, and must come back unchanged.
  EXPECT_EQ(got[0]->GetHeads()["Request-Session"], (TJson{{"n", 1}}));
  EXPECT_EQ(got[1]->GetHeads(), (TJson{{"ID", id}, {"Name", "研发组"}}));
  for (const TUser* u : {&kBob, &kCarol}) EXPECT_EQ(Commands(Drain(*u)), std::vector<std::string>{"GrpAddYouNty"});
  EXPECT_TRUE(Drain(kDave).empty());

  // The name holds Chinese characters, so a file with only bytes below 128 shows that they are
  // stored in escaped form.
  std::string file = *ReadFileBytes(GroupsDir() + id + ".txt");
  for (unsigned char c : file) ASSERT_LT(c, 128) << file;
  // "OwnerTrueName" was sent but must not be among the stored fields; the check after the restart
  // depends on that.
  EXPECT_EQ(Keys(*GetSuperObject(file)), (std::vector<std::string>{"ID", "Type", "Owner", "Name", "Topic", "Affiche",
                                                                   "CreateTime", "Members", "Managers"}));
  EXPECT_EQ(*ReadFileBytes(GroupsDir() + "groups.txt"), id + "\n");

  std::string temp = Create(kDave, {{"Name", "lunch"}, {"IsTemporary", true}, {"Members", {kDave.IdText()}}});
  EXPECT_FALSE(fs::exists(GroupsDir() + temp + ".txt"));
  // The temporary group has no file, yet the server lists it while it runs.
  EXPECT_EQ(GroupsOf(kDave).size(), 1u);

  // Anyone may read a group's information; the same digest gives 304.
  Ask(kDave, "GetGroupInfo", {{"ID", id}});
  got = Drain(kDave);
  ASSERT_EQ(Commands(got), std::vector<std::string>{"Response"});
  EXPECT_EQ(AsInteger(got[0]->GetHeads(), "ResponseNo"), 200);
  std::string info = got[0]->GetContent()->AsString();
  // The digest is taken over the body exactly as received; parsing and rewriting the JSON first
  // could change the bytes.
  Ask(kDave, "GetGroupInfo", {{"ID", id}, {"CttMd5", StringMd5(info)}});
  got = Drain(kDave);
  ASSERT_EQ(Commands(got), std::vector<std::string>{"Response"});
  EXPECT_EQ(AsInteger(got[0]->GetHeads(), "ResponseNo"), 304);

  Restart();
  TJson groups = GroupsOf(kCarol);
  ASSERT_EQ(groups.size(), 1u) << groups;
  EXPECT_EQ(AsText(groups[0], "ID"), id);
  EXPECT_EQ(AsText(groups[0], "Name"), "研发组");
  EXPECT_EQ(AsText(groups[0], "Owner"), kAlice.IdText());
  EXPECT_EQ(AsText(groups[0], "Topic"), "builds");
  EXPECT_EQ(AsText(groups[0], "Affiche"), "meet at ten");
  EXPECT_EQ(AsInteger(groups[0], "Type"), 1);
  EXPECT_EQ(groups[0]["Managers"], TJson::array({kBob.IdText()}));
  EXPECT_EQ(AsText(groups[0], "OwnerTrueName"), "") << "the display name lives in memory only";
  EXPECT_EQ(GroupsOf(kDave), TJson::array()) << "a temporary group is gone after a restart";
}

// What each of owner, manager, member and outsider may do; a refused request changes nothing and
// tells nobody. Alice (the owner, a member) sees every notice.
TEST_F(GroupChatE2ETest, RightsOfOwnerManagerMemberAndOutsider) {
  const std::string a = kAlice.IdText(), b = kBob.IdText(), c = kCarol.IdText(), d = kDave.IdText();
  // No "Owner" head is sent: the steps below rely on the creator becoming the owner.
  std::string id = Create(kAlice, {{"Name", "g"}, {"Members", {a, b, c}}, {"Managers", {b}}});
  struct Step {
    const char* what;
    const TUser* who;
    std::string cmd;
    TJson heads;
    const char* notice;  // what Alice hears, "" for nothing
  };
  // The steps build on each other and cannot be reordered. Dave is an outsider until Bob adds him
  // in the third step, a member until he leaves, and an outsider again afterwards; Carol is a
  // manager from the fifth step until the last one.
  const Step steps[] = {
      {"an outsider adds himself", &kDave, "GroupAddMember", {{"Members", {d}}}, ""},
      {"a member adds a member", &kCarol, "GroupAddMember", {{"Members", {d}}}, ""},
      {"a manager adds a member", &kBob, "GroupAddMember", {{"Members", {d}}}, "GrpMemberChangeNty"},
      {"a manager adds a manager", &kBob, "GroupAddManager", {{"Managers", {c}}}, ""},
      {"the owner adds a manager", &kAlice, "GroupAddManager", {{"Managers", {c}}}, "GrpAddManagerNty"},
      {"a member changes the details", &kDave, "GroupInfoChange", {{"Name", "mine"}}, ""},
      {"a manager changes the details", &kCarol, "GroupInfoChange", {{"Name", "ours"}}, "GrpInfoChangeNty"},
      {"a member removes a manager", &kDave, "GroupRmvMember", {{"Members", {b}}}, ""},
      {"a manager removes the owner", &kBob, "GroupRmvMember", {{"Members", {a}}}, ""},
      {"a member leaves", &kDave, "GroupRmvMember", {{"Members", {d}}}, "GrpMemberRmvNty"},
      {"an outsider reads the members", &kDave, "GetGrpMembers", {}, ""},
      {"someone searches another's groups", &kDave, "UserGrpSearch", {{"UserID", a}}, ""},
      {"someone chats as another", &kCarol, "GroupChatMessage", {{"_MSGSND", a}, {"_MSGID", "x1"}}, ""},
      {"a manager removes the group", &kBob, "GroupRemove", {}, ""},
      {"the owner removes a manager", &kAlice, "GroupRemoveManager", {{"Managers", {c}}}, "GrpRmvManagerNty"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Clears the notices of the preceding step, so that anything heard below comes from this one.
    for (const TUser* u : {&kAlice, &kBob, &kCarol, &kDave}) Drain(*u);
    std::string before = *ReadFileBytes(GroupsDir() + id + ".txt");
    TJson heads = s.heads;
    heads["ID"] = id;
    Ask(*s.who, s.cmd, heads);
    // The actor's marker answer proves the request was handled before Alice is drained and the
    // file is read. When Alice is the actor her packets are already in own, and a second drain
    // would find nothing.
    std::vector<TIMPacketRef> own = Drain(*s.who);
    std::vector<TIMPacketRef> heard = s.who == &kAlice ? own : Drain(kAlice);
    if (*s.notice) {
      std::vector<std::string> cmds = Commands(heard);
      // Only the presence of the notice is checked, because Alice may also receive the answer to
      // her own request.
      EXPECT_NE(std::find(cmds.begin(), cmds.end(), s.notice), cmds.end());
    } else {
      EXPECT_TRUE(heard.empty());
      EXPECT_TRUE(own.empty());
      EXPECT_EQ(*ReadFileBytes(GroupsDir() + id + ".txt"), before);
    }
  }
  // Sum of the accepted steps: Dave came and left, Carol's manager right was given and taken back,
  // and only her change of the name took effect.
  TJson g = GetSuperObject(*ReadFileBytes(GroupsDir() + id + ".txt")).value_or(TJson());
  EXPECT_EQ(AsText(g, "Name"), "ours");
  EXPECT_EQ(g["Members"], TJson::array({a, b, c}));
  EXPECT_EQ(g["Managers"], TJson::array({b}));

  Ask(kAlice, "GroupRemove", {{"ID", id}});
  EXPECT_EQ(Commands(Drain(kAlice)), std::vector<std::string>{"GrpRmvNty"});
  // Bob was not drained after the last step, so notices from it may come first; only the last
  // packet has to be the removal.
  std::vector<std::string> bobHeard = Commands(Drain(kBob));
  ASSERT_FALSE(bobHeard.empty());
  EXPECT_EQ(bobHeard.back(), "GrpRmvNty");
  EXPECT_FALSE(fs::exists(GroupsDir() + id + ".txt"));
  // The list file stays in place and becomes empty when its last group goes.
  EXPECT_EQ(*ReadFileBytes(GroupsDir() + "groups.txt"), "");
}

// A persistent group's message goes through the message server to every other member, never back
// to its sender; a member who is away gets one stored copy. No ticket head reaches anyone.
TEST_F(GroupChatE2ETest, PersistentGroupMessagesGoThroughTheMessageServer) {
  const std::string a = kAlice.IdText(), b = kBob.IdText(), c = kCarol.IdText(), d = kDave.IdText();
  std::string id = Create(kAlice, {{"Name", "chat"}, {"Members", {a, b, c, d}}});
  // Reads the "GrpAddYouNty" away so that the next packet for Alice and Bob is the chat message;
  // Create has already drained Alice.
  for (const TUser* u : {&kBob, &kCarol, &kDave}) Drain(*u);
  // From here on the test must not call Of for Dave, since that would log him in again.
  FClients.erase(kDave.Id);  // Dave goes away
  const std::string msgId = "group-e2e-1";
  Ask(kCarol, "GroupChatMessage",
      {{"ID", id},
       {"_MSGSND", c},
       {"_MSGID", msgId},
       {"Font", "宋体"},
       {"Ticket_ID", FChallenges[kCarol.Id]},
       {"Ticket_Psw", "secret"},
       {"Ticket_SN", 7},
       {"Transaction-Type", "Request"},
       {"Transaction-Id", "t1"}});
  // Compared as a whole: the group, sender, message id and font heads stay, while the ticket and
  // transaction heads must be gone.
  const TJson forwarded = {{"ID", id}, {"_MSGSND", c}, {"_MSGID", msgId}, {"Font", "宋体"}};
  for (const TUser* u : {&kAlice, &kBob}) {
    SCOPED_TRACE(u->Name);
    auto [from, pkt] = Of(*u).Delivered();
    ASSERT_TRUE(pkt);
    EXPECT_EQ(from, kMessageServer);
    EXPECT_EQ(pkt->GetCmd(), "GroupChatMessage");
    EXPECT_EQ(pkt->GetHeads(), forwarded);
    // Both receivers confirm, because the check at the end expects a delivery row for Dave alone.
    Of(*u).SendTo(kMessageServer, PacketText("MsgConfirm", {{"USR", u->IdText()}, {"_MSGID", msgId}}));
  }
  EXPECT_TRUE(Drain(kCarol).empty()) << "the sender gets no copy";

  // The message is stored some time after it is delivered, so the test polls instead of reading
  // once.
  ASSERT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return StoredContent(msgId).has_value(); }, kStoreWaitMs));
  const std::string content = StoredContent(msgId).value_or("");
  EXPECT_NE(content.find("GroupChatMessage"), std::string::npos) << content;
  EXPECT_EQ(content.find("Ticket_"), std::string::npos) << content;
  EXPECT_EQ(content.find("Transaction-"), std::string::npos) << content;
  // A multiset keeps duplicates, so a second row for Dave would fail the comparison too.
  EXPECT_EQ(RelationRows(), std::multiset<std::string>{msgId + ":" + kDave.IdText()}) << "only the member who was away";
}

// A temporary group's message goes to the router group of its id, which the members join.
TEST_F(GroupChatE2ETest, TemporaryGroupMessagesReachTheJoinedMembers) {
  std::string id = Create(kAlice, {{"Name", "t"},
                                   {"IsTemporary", true},
                                   {"Members", {kAlice.IdText(), kBob.IdText()}}});
  Drain(kBob);
  Of(kBob).Send("GRP", TJson{{"Add", TJson::array({id})}});
  const TJson chat = {{"ID", id},
                      {"_MSGSND", kAlice.IdText()},
                      {"_MSGID", "t1"},
                      {"Ticket_ID", FChallenges[kAlice.Id]},
                      {"Ticket_Psw", StringMd5(kAlice.Password)}};
  // "GRP" has no answer: send until the join is in.
  TIMPacketRef got;
  // A message sent before the join takes effect does not reach Bob, so each round sends a new one
  // and waits 300 ms for it.
  for (int i = 0; i < 100 && !got; ++i) {
    Ask(kAlice, "GroupChatMessage", chat, "hello group");
    auto f = Of(kBob).NextExcept({"EMP_OTCNTUPT"}, 300);
    if (f && f->Cmd == "MSG") got = TIMPacketRef(StringToIMPacket(f->Body));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetCmd(), "GroupChatMessage");
  EXPECT_EQ(got->GetContent()->AsString(), "hello group");
  EXPECT_FALSE(FindMember(got->GetHeads(), "Ticket_Psw"));
  EXPECT_FALSE(FindMember(got->GetHeads(), "Ticket_ID"));
  // Copies from earlier rounds may still be under way. They are read away, so the empty result at
  // the end speaks only about Carol's message.
  while (Of(kBob).NextExcept({"EMP_OTCNTUPT"}, 300)) {
  }
  // Carol is no member.
  Ask(kCarol, "GroupChatMessage", {{"ID", id}, {"_MSGSND", kCarol.IdText()}, {"_MSGID", "t2"}}, "let me in");
  Drain(kCarol);
  EXPECT_TRUE(Drain(kBob).empty());
}

// A client that connects to the group chat server itself shows its ticket first.
TEST_F(GroupChatE2ETest, DirectConnectionNeedsAValidTicket) {
  std::string id = Create(kAlice, {{"Name", "d"}, {"Members", {kAlice.IdText(), kCarol.IdText()}}});
  std::string promulgator = TrimText(*ReadFileBytes(FRun->Dir + "/DoMainServer.ID"));
  Of(kCarol);
  // The ticket password is what the login's validation answered: here (no "pw" at login) empty.
  auto ticket = [&](const std::string& Password, int Sn) {
    return TJson{{"Ticket_Promulgator", promulgator},
                 {"Ticket_ID", FChallenges[kCarol.Id]},
                 {"Ticket_Psw", Password},
                 {"Ticket_SN", Sn}};
  };

  testenv::TTextClient bad(FRun->GroupChatPort, e2e::kWaitMs);
  TJson badHeads = ticket("wrong", 1);
  badHeads["ID"] = id;
  bad.Send("GetGroupInfo", badHeads);
  // A wrong ticket password gets no error answer: the connection is closed without a byte being
  // sent.
  EXPECT_TRUE(bad.WaitEof());
  EXPECT_EQ(bad.Pending(), "");

  testenv::TTextClient direct(FRun->GroupChatPort, e2e::kWaitMs);
  // Only the first request on this connection carries the ticket; the later ones are accepted
  // without it.
  TJson heads = ticket("", 2);
  heads["UserID"] = kCarol.IdText();
  direct.Send("UserGrpSearch", heads);
  auto rsp = direct.Next();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->Cmd, "UserGrpSearchRsp");
  TJson groups = GetSuperObject(rsp->Body).value_or(TJson());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(AsText(groups[0], "ID"), id);
  // The refusal is silent. The next frame read has to be the answer to "GetGrpMembers", so an
  // answer to this search would show up there as a wrong command.
  direct.Send("UserGrpSearch", {{"UserID", kAlice.IdText()}});  // not the ticket's owner
  // The members' details come from the library; the same digest gives 304.
  direct.Send("GetGrpMembers", {{"ID", id}});
  auto members = direct.Next();
  ASSERT_TRUE(members);
  EXPECT_EQ(members->Cmd, "Response");
  EXPECT_EQ(AsInteger(members->Heads, "ResponseNo"), 200);
  TJson details = GetSuperObject(members->Body).value_or(TJson());
  std::vector<std::string> ids;
  for (const TJson& e : details["employee"]) ids.push_back(AsText(e, "id"));
  // The order of the members in the answer is not part of the check, so the ids are sorted before
  // comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{kAlice.IdText(), kCarol.IdText()})) << members->Body;
  direct.Send("GetGrpMembers", {{"ID", id}, {"CttMd5", StringMd5(members->Body)}});
  auto same = direct.Next();
  ASSERT_TRUE(same);
  EXPECT_EQ(AsInteger(same->Heads, "ResponseNo"), 304);
  EXPECT_EQ(same->Body, "");
  EXPECT_TRUE(direct.Quiet());
}

// Saves replace files whole: a process killed amid a run of changes comes back with its group.
TEST_F(GroupChatE2ETest, CrashAmidSavesKeepsTheGroup) {
  std::string id = Create(kAlice, {{"Name", "n0"}, {"Members", {kAlice.IdText()}}});
  constexpr int kChanges = 400;
  // All 400 changes are sent without reading an answer, which gives the server a backlog to work
  // through when it is killed.
  for (int i = 1; i <= kChanges; ++i) Ask(kAlice, "GroupInfoChange", {{"ID", id}, {"Name", "n" + std::to_string(i)}});
  int answered = 0;
  while (answered < 20) {
    auto [from, pkt] = Of(kAlice).Delivered();
    ASSERT_TRUE(pkt);
    // Alice also hears notices about the changes; only the answers count. Stopping at 20 places
    // the kill early in the run.
    if (pkt->GetCmd() == "GroupInfoChangeRsp") ++answered;
  }
  Crash();
  TJson groups = GroupsOf(kAlice);
  ASSERT_EQ(groups.size(), 1u) << groups;
  EXPECT_EQ(AsText(groups[0], "ID"), id);
  std::string name = AsText(groups[0], "Name");
  // Guards the conversion below: an empty name yields a null character here and fails the test
  // before std::stoi can throw.
  ASSERT_EQ(name[0], 'n');
  // Answers arrive in order, so 20 of them mean that "n20" was saved. The name may be later, for
  // example "n137", since the server can be ahead of what Alice has read.
  EXPECT_GE(std::stoi(name.substr(1)), answered) << "every answered change was on disk";
  EXPECT_EQ(*ReadFileBytes(GroupsDir() + "groups.txt"), id + "\n");
}

// What one user may make the group server hold: persistent groups he owns, members of a group.
// A refused request is not answered and stores nothing.
class GroupLimitsE2E : public GroupChatE2ETest {
 protected:
  static constexpr int kOwned = 3;
  static constexpr int kMembers = 3;
  void Configure(TPubConfiger& Cfg) override {
    Cfg.SetInteger("GroupChatServer", "MaxOwnedGroups", kOwned);
    Cfg.SetInteger("GroupChatServer", "MaxGroupMembers", kMembers);
  }
  // Another process writes the log, so the text is polled for until the wait runs out.
  bool LogShows(const std::string& Text) {
    return e2e::TKelvraProcess::WaitUntil([&] { return FRun->LogText().find(Text) != std::string::npos; },
                                          e2e::kWaitMs);
  }
};

TEST_F(GroupLimitsE2E, OwnedGroupsAndMembersAreBounded) {
  const std::string a = kAlice.IdText(), b = kBob.IdText(), c = kCarol.IdText(), d = kDave.IdText();
  // Creates exactly as many groups as allowed, three, so the limit itself is still accepted and
  // the fourth is the first refusal.
  for (int i = 0; i < kOwned; ++i)
    EXPECT_FALSE(Create(kAlice, {{"Name", "g" + std::to_string(i)}, {"Members", {a}}}).empty());
  Ask(kAlice, "GroupCreate", {{"Name", "one too many"}, {"Members", {a}}});
  EXPECT_TRUE(Drain(kAlice).empty());
  EXPECT_TRUE(LogShows("MaxOwnedGroups limit of " + std::to_string(kOwned)));
  const std::string list = ReadFileBytes(GroupsDir() + "groups.txt").value_or("");
  // The list holds one id per line, so three line ends mean that the refused group was not
  // entered.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), kOwned) << list;
  // Temporary groups are not kept: they do not count.
  EXPECT_FALSE(Create(kAlice, {{"Name", "lunch"}, {"IsTemporary", true}, {"Members", {a}}}).empty());

  // Four members against a limit of three: the whole request is refused, not cut down to the first
  // three.
  Ask(kBob, "GroupCreate", {{"Name", "big"}, {"Members", {a, b, c, d}}});
  EXPECT_TRUE(Drain(kBob).empty());
  EXPECT_TRUE(LogShows("MaxGroupMembers limit of " + std::to_string(kMembers)));
  // Exactly three members are still accepted, which makes this group full for the addition that
  // follows.
  const std::string full = Create(kBob, {{"Name", "full"}, {"Members", {a, b, c}}});
  ASSERT_FALSE(full.empty());
  Ask(kBob, "GroupAddMember", {{"ID", full}, {"Members", {d}}});
  EXPECT_EQ(GroupsOf(kDave), TJson::array());
}

}  // namespace
