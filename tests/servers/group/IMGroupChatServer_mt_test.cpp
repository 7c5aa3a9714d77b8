// The group chat server against a stand-in router that also stands in for the message server:
// what the server answers, notifies and hands to "SystemMessageServer", its rights, its files,
// and its direct ticket-checked connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/packet/NetParser.h"
#include "core/frame/imServerEntironment.h"
#include "servers/group/IMGroupChatServer.h"
#include "tests/core/FakeRouter.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

using namespace fakerouter;
namespace fs = std::filesystem;

namespace {

constexpr const char* kServerName = "SystemGroupChatServer";
constexpr const char* kMessageServer = "SystemMessageServer";
constexpr const char* kPromulgator = "DomainServerA";
// These ids have fixed roles in the tests: the first three make up the standard group, and the
// fourth starts outside it.
const std::string kOwner = "10001", kManager = "10002", kMember = "10003", kOutsider = "10004";
// Asks for its own groups after every step: its answer marks that everything before was handled.
const std::string kMarkerUser = "99999";

// The number after the command counts the bytes of the body alone, not the heads:
// "GroupChatMessage" with the body "hello" begins "GroupChatMessage 5", and an empty body gives 0.
std::string TextFrame(const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
  return Cmd + " " + std::to_string(Body.size()) + "\r\n" + JsonToText(Heads) + "\r\n" + Body;
}

// The names come in the order the object holds them, so comparing the result with a vector checks
// the order of the heads as well as their presence.
std::vector<std::string> Keys(const TJson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

// A packet the server sent through the router, with its addressees.
struct TSent {
  TStringArray To;
  TStringArray Groups;
  TIMPacketRef Pkt;
  const std::string& Cmd() const { return Pkt->GetCmd(); }
  TJson& Heads() const { return Pkt->GetHeads(); }
  // An absent body and an empty one both read as the empty string; where the difference matters,
  // ask the packet itself. A body marked "ZIP" has to go through CompressCheckWhenRead first to be
  // read as plain text.
  std::string Body() const { return Pkt->HasContent() ? Pkt->GetContent()->AsString() : std::string(); }
};

// The fields of a "MsgSvrSend" body.
struct TMsgSvrSend {
  std::string Users, Content;
  int64_t Left = 0;  // bytes after the two fields
};
// The packet must have content, since its body is used through the pointer. Unpacking comes first
// because a big request arrives compressed; the fields are then read in the order they were
// written, and what is left is counted last, so that an extra field would show up as a Left above
// 0.
TMsgSvrSend ReadMsgSvrSend(const TSent& S) {
  EXPECT_TRUE(S.Pkt->CompressCheckWhenRead());
  TSharedMemory* body = S.Pkt->GetContent();
  body->SetPosition(0);
  TMsgSvrSend m;
  m.Users = StreamReadString(*body);
  m.Content = StreamReadString(*body);
  m.Left = StreamRemaining(*body);
  return m;
}

// Each test sends a request as a router message, then calls Flush to collect what the server sent
// because of it. The group folder outlives a single server, so a test can stop the server, alter
// the files and start another on them.
class GroupChatServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRouterKeyText(testenv::MakeTempDir("groupchat-keys"), std::string(144, 'B'));
    // The closing slash is needed, because file names are appended to this text directly. The
    // folder stays the same for the whole test, which is what lets a restarted server find its
    // earlier groups.
    FDir = testenv::MakeTempDir("groupchat") + "/groups/";
    Start();
  }
  // The server was given a pointer to the engine, so it goes before the engine is closed.
  void TearDown() override {
    FServer.reset();
    FEngine.Close();
  }
  void Start() {
    FServer = std::make_unique<TIMGroupChatServer>("127.0.0.1", FRouter.Port(), &FEngine, FDir);
    ASSERT_TRUE(FRouter.WaitUntil([&] { return FServer->DeviceRouter()->IsReady(); }));
    // The newest connection is the server just started. After a restart the index moves on to the
    // new connection, and FSeen is taken again because it counts frames of that one peer.
    FPeer = FRouter.PeerCount() - 1;
    FSeen = FRouter.FramesOf(FPeer, kRouterCmdMessage).size();
  }
  // The old server is dropped first: the assignment in Start builds the new one before releasing
  // what the pointer held, so without this two servers of the same name would share the folder for
  // a moment.
  void Restart() {
    FServer.reset();
    Start();
  }

  // This returns without waiting for the server to handle the message. The sender is whatever From
  // says, which is how the tests act as different users, or as another server.
  void Send(const std::string& From, const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
    FRouter.SendRouterMessage(FPeer, TCMDRouterMessage{0, From, 0, {kServerName}, {}}, TextFrame(Cmd, Heads, Body));
  }
  // What the server sent since the last look.
  std::vector<TSent> Fresh() {
    // FSeen moves past every frame that is read, so a packet is handed out once; a caller that
    // ignores part of the result cannot get it back from a later call.
    std::vector<TSent> out;
    std::vector<Frame> frames = FRouter.FramesOf(FPeer, kRouterCmdMessage);
    for (; FSeen < frames.size(); ++FSeen) {
      auto msg = ReadRecord<TCMDRouterMessage>(frames[FSeen].Head,
                                               [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
      out.push_back({msg.ToBodys, msg.ToGroups, TIMPacketRef(StringToIMPacket(frames[FSeen].Content))});
    }
    return out;
  }
  // Everything the server sent for the requests before this call.
  std::vector<TSent> Flush() {
    // The wait relies on requests being handled in order: once the marker's own answer is seen,
    // the answers to earlier requests have been sent too. This is also how a test can claim that
    // nothing was sent, without sleeping for a guessed time.
    Send(kMarkerUser, "UserGrpSearch", {{"UserID", kMarkerUser}});
    std::vector<TSent> out;
    bool marker = false;
    // The condition may run several times, and Fresh gives each packet once, so the packets and
    // the marker flag are kept outside it. If the wait runs out, the test fails and the packets
    // gathered so far are still returned.
    EXPECT_TRUE(FRouter.WaitUntil([&] {
      for (TSent& s : Fresh()) {
        // The addressee is compared along with the command, since a test may be waiting for a
        // "UserGrpSearchRsp" to another user, and that one belongs in the result.
        if (s.To == TStringArray{kMarkerUser} && s.Cmd() == "UserGrpSearchRsp") {
          marker = true;
          break;
        }
        out.push_back(std::move(s));
      }
      return marker;
    }));
    return out;
  }
  // The one packet of Cmd among Sent.
  static TSent One(const std::vector<TSent>& Sent, const std::string& Cmd) {
    // With several matches the last one is returned, and the count then fails the test; packets of
    // other commands are ignored.
    TSent found;
    int n = 0;
    for (const TSent& s : Sent)
      if (s.Cmd() == Cmd) {
        found = s;
        ++n;
      }
    EXPECT_EQ(n, 1) << Cmd;
    // Callers read the heads of the result straight away, so a missing packet is replaced by an
    // empty one: the test then reports a failure instead of crashing on a null reference.
    if (!found.Pkt) found.Pkt = TIMPacketRef(new TIMPacket());
    return found;
  }

  // Flush also takes away the "GrpAddYouNty" that follows a creation, so the next step of a test
  // sees its own packets alone.
  std::string Create(const std::string& From, TJson Heads) {
    Send(From, "GroupCreate", Heads);
    return AsText(One(Flush(), "GroupCreateRsp").Heads(), "ID");
  }
  // Owner 10001 with the manager 10002 and the member 10003.
  std::string StandardGroup(bool Temporary = false) {
    // The order of Members matters: the notices and the saved file are later compared with lists
    // in this same order.
    return Create(kOwner, {{"Name", "team"},
                           {"Owner", kOwner},
                           {"IsTemporary", Temporary},
                           {"Members", {kOwner, kManager, kMember}},
                           {"Managers", {kManager}}});
  }
  // The group as the server holds it (null when it has none of that id).
  std::optional<TJson> Held(const std::string& Id) {
    // The groups are looked at inside the server's queue, not from the test's thread, while no
    // request is changing them. The result is read right after InQueue returns, so this depends on
    // InQueue waiting for the function to finish.
    std::optional<TJson> out;
    FServer->InQueue([&](const std::vector<std::unique_ptr<TIMGroup>>& Groups) {
      for (const auto& g : Groups)
        if (g->FGroupID == Id) out = g->AsSuperobject();
    });
    return out;
  }
  std::string GroupFile(const std::string& Id) const { return FDir + Id + ".txt"; }
  std::string ListFile() const { return FDir + "groups.txt"; }

  TSvrCompletionPortEngine FEngine{1};
  FakeRouter FRouter;
  std::string FDir;
  // Declared after the engine and the router it uses, so it would also be destroyed before them.
  std::unique_ptr<TIMGroupChatServer> FServer;
  size_t FPeer = 0;
  size_t FSeen = 0;
};

TEST_F(GroupChatServerTest, CreateAnswersNotifiesAndWritesTheFiles) {
  // The leading "a" makes the cut fall inside a character. Each of the others takes 3 bytes, so
  // 255 bytes would hold exactly 85 of them, and a plain byte cut would look right. With the "a",
  // 84 fit (1 + 252 = 253 bytes) and the 85th would end at 256.
  const std::string longName = "a" + [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "群";
    return s;
  }();
  Send(kOwner, "GroupCreate",
       {{"Name", longName},
        {"Type", 2},
        {"Owner", ""},
        {"OwnerTrueName", "Alice"},
        {"Topic", "t"},
        {"Affiche", "a"},
        {"Members", {kOwner, kManager, "SystemMessageServer"}},
        {"Managers", {kManager}},
        {"Request-Session", {{"s", 1}}},
        {"Transaction-Type", "Request"},
        {"Transaction-Id", "T1"}});
  std::vector<TSent> sent = Flush();
  // The order is checked too: the answer to the requester comes first, then the notice to the
  // members.
  ASSERT_EQ(sent.size(), 2u);
  const TSent& rsp = sent[0];
  EXPECT_EQ(rsp.Cmd(), "GroupCreateRsp");
  EXPECT_EQ(rsp.To, TStringArray{kOwner});
  std::string id = AsText(rsp.Heads(), "ID");
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})"))) << id;
  EXPECT_EQ(rsp.Heads()["Request-Session"], (TJson{{"s", 1}}));
  EXPECT_EQ(AsText(rsp.Heads(), "Transaction-Id"), "T1");
  EXPECT_EQ(AsText(rsp.Heads(), "Transaction-Type"), "Response");

  const TSent& nty = sent[1];
  EXPECT_EQ(nty.Cmd(), "GrpAddYouNty");
  EXPECT_EQ(nty.To, (TStringArray{kOwner, kManager})) << "members only; a non-user name is ignored";
  EXPECT_EQ(Keys(nty.Heads()), (std::vector<std::string>{"ID", "Name"}));
  std::string name = AsText(nty.Heads(), "Name");
  EXPECT_EQ(name, longName.substr(0, 1 + 84 * 3)) << "cut at 255 bytes on a character boundary";

  // A separate object loads the saved group, so these checks are about what reached the disk and
  // not what the server holds in memory.
  TIMGroup saved;
  ASSERT_TRUE(saved.LoadFromFile(id, FDir));
  EXPECT_EQ(saved.FGroupName, name);
  EXPECT_EQ(saved.FGroupOwner, kOwner) << "an empty Owner is the requester";
  EXPECT_EQ(saved.FGroupType, 2);
  EXPECT_GT(saved.FGroupCreateTime, 45000.0);
  EXPECT_EQ(*ReadFileBytes(ListFile()), id + "\n");

  // The second creation must add its line after the first one and leave that line as it was.
  std::string second = StandardGroup();
  EXPECT_NE(second, id);
  EXPECT_EQ(*ReadFileBytes(ListFile()), id + "\n" + second + "\n");
}

TEST_F(GroupChatServerTest, TemporaryGroupsLiveInMemoryOnly) {
  // The member is in both groups, while the owner is in the members' list of the persistent one
  // alone. The search below is made for the member, so both groups should be found, in the order
  // they were made.
  std::string kept = Create(kOwner, {{"Name", "kept"}, {"OwnerTrueName", "Alice"}, {"Members", {kOwner, kMember}}});
  std::string temp =
      Create(kOwner, {{"Name", "temp"}, {"IsTemporary", true}, {"OwnerTrueName", "Alice"}, {"Members", {kMember}}});
  EXPECT_FALSE(fs::exists(GroupFile(temp)));
  EXPECT_EQ(*ReadFileBytes(ListFile()), kept + "\n");

  Send(kMember, "UserGrpSearch", {{"UserID", kMember}});
  std::optional<TJson> found = GetSuperObject(One(Flush(), "UserGrpSearchRsp").Body());
  ASSERT_TRUE(found && found->is_array() && found->size() == 2) << (found ? JsonToText(*found) : "");
  EXPECT_EQ(AsText((*found)[0], "ID"), kept);
  EXPECT_EQ(AsText((*found)[1], "ID"), temp);
  EXPECT_EQ(AsText((*found)[0], "OwnerTrueName"), "Alice");

  // The new server knows just what the files tell it, so the temporary group is gone and the
  // persistent one has to come back from its own file.
  Restart();
  Send(kMember, "UserGrpSearch", {{"UserID", kMember}});
  found = GetSuperObject(One(Flush(), "UserGrpSearchRsp").Body());
  ASSERT_TRUE(found && found->size() == 1);
  TJson info = (*found)[0];
  EXPECT_EQ(AsText(info, "ID"), kept);
  EXPECT_EQ(AsText(info, "Name"), "kept");
  EXPECT_EQ(AsText(info, "Owner"), kOwner);
  EXPECT_EQ(AsText(info, "OwnerTrueName"), "") << "the display name is not kept";
}

// Notices come before or after the change as each command has it; managers are members.
TEST_F(GroupChatServerTest, MembershipAndManagerChanges) {
  std::string id = StandardGroup();
  const TStringArray three{kOwner, kManager, kMember};
  const TStringArray four{kOwner, kManager, kMember, kOutsider};
  struct Step {
    const char* what;
    std::string from, cmd;
    TJson heads;
    const char* notice;
    // Additions are announced after the change, so the newcomer is among the addressees. Removals
    // are announced before it, so the one removed still hears of it: in the fourth step the notice
    // goes to four users although three members remain.
    TStringArray noticeTo;
    std::vector<std::string> members, managers;  // afterwards
  };
  // The steps share one group and build on each other, so their order matters. Removing a member
  // takes him out of the managers as well (fourth step), while removing a manager leaves him a
  // member (last step).
  const std::vector<Step> steps = {
      {"a manager adds a member (notice after)", kManager, "GroupAddMember", {{"Members", {kOutsider}}},
       "GrpMemberChangeNty", four, {kOwner, kManager, kMember, kOutsider}, {kManager}},
      {"a non-member is no manager (notice all the same)", kOwner, "GroupAddManager", {{"Managers", {"10099"}}},
       "GrpAddManagerNty", four, {kOwner, kManager, kMember, kOutsider}, {kManager}},
      {"the owner adds a manager", kOwner, "GroupAddManager", {{"Managers", {kMember}}}, "GrpAddManagerNty", four,
       {kOwner, kManager, kMember, kOutsider}, {kManager, kMember}},
      {"a manager removes a manager (notice before)", kManager, "GroupRmvMember", {{"Members", {kMember}}},
       "GrpMemberRmvNty", four, {kOwner, kManager, kOutsider}, {kManager}},
      {"a member leaves", kOutsider, "GroupRmvMember", {{"Members", {kOutsider}}}, "GrpMemberRmvNty",
       {kOwner, kManager, kOutsider}, {kOwner, kManager}, {kManager}},
      {"the owner removes a manager", kOwner, "GroupRemoveManager", {{"Managers", {kManager}}}, "GrpRmvManagerNty",
       {kOwner, kManager}, {kOwner, kManager}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    TJson heads = s.heads;
    heads["ID"] = id;
    Send(s.from, s.cmd, heads);
    std::vector<TSent> sent = Flush();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Cmd(), s.notice);
    EXPECT_EQ(sent[0].To, s.noticeTo);
    // The notice should carry the id and the request's list, nothing else. The id is checked and
    // taken out, so that the rest can be compared as a whole.
    TJson expected = s.heads;
    expected.erase("ID");
    TJson notice = sent[0].Heads();
    EXPECT_EQ(AsText(notice, "ID"), id);
    notice.erase("ID");
    EXPECT_EQ(notice, expected) << "the request's list";
    // The file and the group in memory are both checked after each step, since a change made in
    // just one of them would be lost or would reappear at the next start.
    TIMGroup file;
    ASSERT_TRUE(file.LoadFromFile(id, FDir));
    EXPECT_EQ(file.FGroupMembers, s.members);
    EXPECT_EQ(file.FGroupManagers, s.managers);
    EXPECT_EQ((*Held(id))["Members"], TJson(s.members));
  }

  Send(kOwner, "GroupRemove", {{"ID", id}});
  std::vector<TSent> sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Cmd(), "GrpRmvNty");
  EXPECT_EQ(sent[0].To, (TStringArray{kOwner, kManager}));
  EXPECT_EQ(Keys(sent[0].Heads()), std::vector<std::string>{"ID"});
  EXPECT_FALSE(fs::exists(GroupFile(id)));
  // Removing the last group empties the list file but does not delete it.
  EXPECT_EQ(*ReadFileBytes(ListFile()), "");
  EXPECT_FALSE(Held(id));
  Send(kOwner, "GetGroupInfo", {{"ID", id}});
  EXPECT_TRUE(Flush().empty()) << "an id naming no group gets no answer";
}

TEST_F(GroupChatServerTest, InformationAnswers) {
  std::string id = StandardGroup();
  Send(kOutsider, "GetGroupInfo", {{"ID", id}, {"Request-Session", "rs"}});
  TSent info = One(Flush(), "Response");
  EXPECT_EQ(info.To, TStringArray{kOutsider}) << "an applicant may read it";
  EXPECT_EQ(AsInteger(info.Heads(), "ResponseNo"), 200);
  EXPECT_EQ(AsText(info.Heads(), "Request-Session"), "rs");
  std::optional<TJson> body = GetSuperObject(info.Body());
  ASSERT_TRUE(body);
  // There is no "Members" here: someone outside the group may read its details, but not who is in
  // it.
  EXPECT_EQ(Keys(*body), (std::vector<std::string>{"ID", "Name", "Managers", "Type", "Owner", "CreateTime", "Topic",
                                                   "Affiche", "OwnerTrueName"}));
  // The request gives the MD5 of the body just received. As the details have not changed since,
  // the answer is 304 without a body, and the client can keep its copy.
  Send(kOutsider, "GetGroupInfo", {{"ID", id}, {"CttMd5", StringMd5(info.Body())}});
  TSent same = One(Flush(), "Response");
  EXPECT_EQ(AsInteger(same.Heads(), "ResponseNo"), 304);
  EXPECT_FALSE(same.Pkt->HasContent() && same.Pkt->GetContentSize() > 0);

  Send(kManager, "GroupInfoChange", {{"ID", id}, {"Name", "renamed"}, {"Topic", "new topic"}, {"Type", 7}});
  std::vector<TSent> sent = Flush();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Cmd(), "GroupInfoChangeRsp");
  EXPECT_EQ(sent[0].To, TStringArray{kManager});
  EXPECT_EQ(sent[0].Body(), "");
  EXPECT_EQ(sent[1].Cmd(), "GrpInfoChangeNty");
  EXPECT_EQ(sent[1].To, (TStringArray{kOwner, kManager, kMember}));
  EXPECT_EQ(sent[1].Heads(), (TJson{{"ID", id}}));
  TIMGroup file;
  ASSERT_TRUE(file.LoadFromFile(id, FDir));
  EXPECT_EQ(file.FGroupName, "renamed");
  EXPECT_EQ(file.FGroupTopic, "new topic");
  EXPECT_EQ(file.FGroupAffiche, "") << "an absent head gives the empty text";
  EXPECT_EQ(file.FGroupType, 7);

  // No library in this process: the members' details cannot be had.
  Send(kMember, "GetGrpMembers", {{"ID", id}});
  TSent members = One(Flush(), "Response");
  EXPECT_EQ(AsInteger(members.Heads(), "ResponseNo"), 500);
  EXPECT_EQ(members.Body(), "");

  // A "Response" body is compressed from 1025 bytes on, not at 1024.
  const size_t plain = info.Body().size();  // with an empty topic
  for (size_t size : {1024u, 1025u}) {
    SCOPED_TRACE(size);
    // Every "t" adds one byte to the answer, so a topic of size - plain letters gives exactly the
    // wanted length; were plain 200, the topics would have 824 and 825 letters. The name is set
    // back to "team" because plain was measured with it, and "renamed" would add three bytes.
    Send(kOwner, "GroupInfoChange", {{"ID", id}, {"Name", "team"}, {"Topic", std::string(size - plain, 't')}});
    Flush();
    Send(kOwner, "GetGroupInfo", {{"ID", id}});
    TSent r = One(Flush(), "Response");
    EXPECT_EQ(AsText(r.Heads(), "Content-Encoding"), size == 1024 ? "" : "ZIP");
    // The body is unpacked before it is measured, so in both rounds the size compared is that of
    // the plain text.
    ASSERT_TRUE(r.Pkt->CompressCheckWhenRead());
    EXPECT_EQ(r.Body().size(), size);
  }

  Send(kOutsider, "UserGrpSearch", {{"UserID", kOutsider}});
  EXPECT_EQ(One(Flush(), "UserGrpSearchRsp").Body(), "[]");
  // With the group made at the start this gives nine groups, enough to take the owner's list past
  // the compression limit.
  for (int i = 0; i < 8; ++i) StandardGroup();
  Send(kOwner, "UserGrpSearch", {{"UserID", kOwner}});
  TSent big = One(Flush(), "UserGrpSearchRsp");
  EXPECT_EQ(AsText(big.Heads(), "Content-Encoding"), "ZIP") << "an answer from 1024 bytes is compressed";
  ASSERT_TRUE(big.Pkt->CompressCheckWhenRead());
  std::optional<TJson> all = GetSuperObject(big.Body());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 9u);
}

TEST_F(GroupChatServerTest, PersistentGroupMessagesGoToTheMessageServer) {
  std::string id = StandardGroup();
  for (const char* cmd : {"GroupChatMessage", "CmdGroupPicReadyNity"}) {
    SCOPED_TRACE(cmd);
    // Besides the heads meant for the members, the request has ticket and transaction heads that
    // must not reach them. One ticket head is in lower case, so the filter may not depend on the
    // case of the letters.
    Send(kMember, cmd,
         {{"ID", id},
          {"_MSGSND", kMember},
          {"_MSGID", "M1"},
          {"Font", "x"},
          {"Ticket_Psw", "secret"},
          {"Ticket_ID", "{T}"},
          {"ticket_sn", 3},
          {"Transaction-Type", "Request"},
          {"Transaction-Id", "9"}});
    TSent s = One(Flush(), "MsgSvrSend");
    EXPECT_EQ(s.To, TStringArray{kMessageServer});
    // The outer packet names just the sender and the message id; the chat message itself travels
    // whole, as a packet in text form, inside the body.
    EXPECT_EQ(s.Heads(), (TJson{{"_MSGSND", kMember}, {"_MSGID", "M1"}}));
    TMsgSvrSend m = ReadMsgSvrSend(s);
    EXPECT_EQ(m.Users, kOwner + "\n" + kManager) << "every member but the sender";
    EXPECT_EQ(m.Left, 0) << "no saveOnly field";
    TIMPacketRef content(StringToIMPacket(m.Content));
    ASSERT_TRUE(content);
    EXPECT_EQ(content->GetCmd(), cmd);
    EXPECT_EQ(content->GetHeads(), (TJson{{"ID", id}, {"_MSGSND", kMember}, {"_MSGID", "M1"}, {"Font", "x"}}))
        << "no ticket or transaction head is forwarded";
  }

  Send(kMember, "GroupChatMessage", {{"ID", id}, {"_MSGSND", kMember}, {"_MSGID", "M2"}}, "a body");
  EXPECT_EQ(ReadMsgSvrSend(One(Flush(), "MsgSvrSend")).Content, "") << "a request with a body gives no content";

  // With the sender as the sole member no receiver is left, yet the message is still handed over,
  // with an empty list of users.
  std::string alone = Create(kOwner, {{"Name", "alone"}, {"Members", {kOwner}}});
  Send(kOwner, "GroupChatMessage", {{"ID", alone}, {"_MSGSND", kOwner}, {"_MSGID", "M3"}});
  EXPECT_EQ(ReadMsgSvrSend(One(Flush(), "MsgSvrSend")).Users, "");
  std::string empty = Create(kOwner, {{"Name", "empty"}});
  Send(kOwner, "GroupApplyNty", {{"ID", empty}, {"UserID", kOwner}, {"_MSGID", "M4"}});
  One(Flush(), "MsgSvrSend");

  // A big group's request is compressed.
  TJson many = TJson::array();
  // Together with the owner this makes 1001 members. The sender is left out, so 1000 names remain,
  // joined by 999 line breaks with none at the end.
  for (int i = 0; i < 1000; ++i) many.push_back(std::to_string(1000000 + i));
  many.push_back(kOwner);
  std::string big = Create(kOwner, {{"Name", "big"}, {"Members", many}});
  Send(kOwner, "GroupChatMessage", {{"ID", big}, {"_MSGSND", kOwner}, {"_MSGID", "M5"}});
  TSent z = One(Flush(), "MsgSvrSend");
  EXPECT_EQ(AsText(z.Heads(), "Content-Encoding"), "ZIP");
  TMsgSvrSend bm = ReadMsgSvrSend(z);
  EXPECT_EQ(std::count(bm.Users.begin(), bm.Users.end(), '\n'), 999);
  EXPECT_NE(bm.Content, "");

  // An application goes to the owner alone, in the applicant's name.
  Send(kOutsider, "GroupApplyNty",
       {{"ID", id}, {"UserID", kOutsider}, {"_MSGID", "A1"}, {"Ticket_Psw", "secret"}});
  TSent apply = One(Flush(), "MsgSvrSend");
  EXPECT_EQ(apply.Heads(), (TJson{{"_MSGSND", kOutsider}, {"_MSGID", "A1"}}));
  TMsgSvrSend am = ReadMsgSvrSend(apply);
  EXPECT_EQ(am.Users, kOwner);
  EXPECT_EQ(am.Content.find("Ticket_"), std::string::npos);
}

TEST_F(GroupChatServerTest, TemporaryGroupMessagesGoToTheRouterGroup) {
  // Here the router delivers to a group named by the id, so no list of users is sent and the
  // message server is not involved. The body is passed on, unlike in a persistent group, but
  // ticket and transaction heads are still taken out.
  std::string id = StandardGroup(true);
  Send(kMember, "GroupChatMessage",
       {{"ID", id}, {"_MSGSND", kMember}, {"_MSGID", "M1"}, {"Ticket_Psw", "secret"}, {"Transaction-Id", "1"}},
       "hello");
  std::vector<TSent> sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].To.empty());
  EXPECT_EQ(sent[0].Groups, TStringArray{id});
  EXPECT_EQ(sent[0].Cmd(), "GroupChatMessage");
  EXPECT_EQ(sent[0].Heads(), (TJson{{"ID", id}, {"_MSGSND", kMember}, {"_MSGID", "M1"}}));
  EXPECT_EQ(sent[0].Body(), "hello");
}

// Every refused request changes nothing and sends nothing.
TEST_F(GroupChatServerTest, RefusedRequestsChangeNothing) {
  std::string id = StandardGroup();
  // The group file, the list file and the group in memory are recorded before the first refusal
  // and compared after the last, so a change in any of the three is noticed.
  const std::string fileBefore = *ReadFileBytes(GroupFile(id));
  const std::string listBefore = *ReadFileBytes(ListFile());
  const TJson heldBefore = *Held(id);
  struct Case {
    const char* what;
    std::string from, cmd;
    TJson heads;
  };
  const Case cases[] = {
      {"a member removes the group", kMember, "GroupRemove", {}},
      {"a manager removes the group", kManager, "GroupRemove", {}},
      {"a manager adds a manager", kManager, "GroupAddManager", {{"Managers", {kMember}}}},
      {"a member removes a manager", kMember, "GroupRemoveManager", {{"Managers", {kManager}}}},
      {"a member adds a member", kMember, "GroupAddMember", {{"Members", {kOutsider}}}},
      {"an outsider adds himself", kOutsider, "GroupAddMember", {{"Members", {kOutsider}}}},
      {"a manager removes the owner", kManager, "GroupRmvMember", {{"Members", {kOwner}}}},
      {"the owner leaves", kOwner, "GroupRmvMember", {{"Members", {kOwner}}}},
      {"a member removes another", kMember, "GroupRmvMember", {{"Members", {kManager}}}},
      {"a member leaves with another", kMember, "GroupRmvMember", {{"Members", {kMember, kManager}}}},
      {"an outsider \"leaves\"", kOutsider, "GroupRmvMember", {{"Members", {kOutsider}}}},
      {"a member changes the details", kMember, "GroupInfoChange", {{"Name", "x"}}},
      {"a non-member chats", kOutsider, "GroupChatMessage", {{"_MSGSND", kOutsider}, {"_MSGID", "1"}}},
      {"a member chats as another", kMember, "GroupChatMessage", {{"_MSGSND", kManager}, {"_MSGID", "1"}}},
      {"a non-member sends a picture notice", kOutsider, "CmdGroupPicReadyNity", {{"_MSGSND", kOutsider}}},
      {"a non-member reads the members", kOutsider, "GetGrpMembers", {}},
      {"someone searches another user's groups", kOutsider, "UserGrpSearch", {{"UserID", kOwner}}},
      {"someone applies for another", kOutsider, "GroupApplyNty", {{"UserID", kMember}, {"_MSGID", "1"}}},
      {"someone creates a group for another", kOutsider, "GroupCreate", {{"Owner", kOwner}, {"Members", {kOwner}}}},
      {"a server is no requester", "SystemMessageServer", "GroupInfoChange", {{"Name", "x"}}},
      {"nor is a group name", "DE2E70A6-B529-4C63-AE4B-866D984C0903", "GroupRemove", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TJson heads = c.heads;
    heads["ID"] = id;
    Send(c.from, c.cmd, heads);
    // Looked at after each case, so that the trace names the request that was wrongly answered or
    // announced.
    EXPECT_TRUE(Flush().empty());
  }
  EXPECT_EQ(*ReadFileBytes(GroupFile(id)), fileBefore);
  EXPECT_EQ(*ReadFileBytes(ListFile()), listBefore);
  EXPECT_EQ(*Held(id), heldBefore);
}

TEST_F(GroupChatServerTest, DirectConnectionsAreTicketChecked) {
  std::string id = StandardGroup();
  // Port 0 lets the system pick a free port, which BoundPort then tells.
  ASSERT_TRUE(FServer->Run("127.0.0.1", 0, "IMGroupChatServer"));
  const TJson ticket = {{"Ticket_Promulgator", kPromulgator}, {"Ticket_ID", "{T}"}, {"Ticket_Psw", "pw"}, {"Ticket_SN", 3}};
  // This plays the server that issued the ticket. It waits for the "TicketValidate" request and
  // returns its "Request-Session" unchanged in the answer, to tie the result to the waiting
  // connection. Other packets arriving during the wait are dropped, so call Flush for those
  // beforehand.
  auto answerTicket = [&](int32_t Result, const std::string& User) {
    TJson session;
    EXPECT_TRUE(FRouter.WaitUntil([&] {
      for (TSent& s : Fresh())
        if (s.Cmd() == "TicketValidate") session = s.Heads()["Request-Session"];
      return !session.is_null();
    }));
    TJson heads = {{"Request-Session", session}, {"result", Result}, {"UserId", User}};
    // The answer is sent in the name given as "Ticket_Promulgator" in the client's first packet.
    FRouter.SendRouterMessage(FPeer, TCMDRouterMessage{0, kPromulgator, 0, {kServerName}, {}},
                              TextFrame("TicketValidateResult", heads));
  };

  testenv::TTextClient good(FServer->BoundPort(), 20000);
  ASSERT_TRUE(good.Connected());
  TJson first = ticket;
  first["UserID"] = kMember;
  // The request goes out before the ticket is answered, so it has to be held until the check
  // succeeds and is then handled without being sent again.
  good.Send("UserGrpSearch", first);
  answerTicket(0, kMember);
  auto rsp = good.Next();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->Cmd, "UserGrpSearchRsp");
  std::optional<TJson> groups = GetSuperObject(rsp->Body);
  ASSERT_TRUE(groups && groups->size() == 1);
  // Requests one after another on the connection are each answered, in order.
  good.Send("GetGroupInfo", {{"ID", id}, {"Request-Session", 1}});
  // The refusal is silent and leaves the connection open: the answers that follow are 1 and then
  // 2, with nothing between them and nothing after.
  good.Send("UserGrpSearch", {{"UserID", kOwner}});  // another user's: refused
  good.Send("GetGroupInfo", {{"ID", id}, {"Request-Session", 2}});
  for (int n : {1, 2}) {
    auto r = good.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Cmd, "Response");
    EXPECT_EQ(AsInteger(r->Heads, "Request-Session"), n);
  }
  EXPECT_TRUE(good.Quiet());
  EXPECT_TRUE(Flush().empty()) << "direct requests are answered on their connection";

  testenv::TTextClient bad(FServer->BoundPort(), 20000);
  ASSERT_TRUE(bad.Connected());
  TJson again = ticket;
  again["ID"] = id;
  bad.Send("GetGroupInfo", again);
  // A result other than 0 ends the connection, and the request that came with the ticket gets no
  // answer.
  answerTicket(-1, "");
  EXPECT_TRUE(bad.WaitEof());
  EXPECT_EQ(bad.Pending(), "");
}

// groups.txt that is there but cannot be read is never rewritten: no persistent group is made.
TEST_F(GroupChatServerTest, UnreadableListRefusesPersistentGroups) {
  // The first server has made the folder by now. It is stopped so that the next one meets the link
  // when it loads the list.
  FServer.reset();
  // The target is relative to the link's own folder, so the link points to itself. The name exists
  // but cannot be opened, which differs from a missing list, where a new one may be written.
  fs::create_symlink("groups.txt", ListFile());  // a loop: opening it fails
  Start();
  Send(kOwner, "GroupCreate", {{"Name", "p"}, {"Members", {kOwner}}});
  EXPECT_TRUE(Flush().empty());
  std::string temp = StandardGroup(true);
  EXPECT_FALSE(temp.empty()) << "temporary groups still work";
  EXPECT_TRUE(fs::is_symlink(ListFile()));
  // The link is the one entry in the folder: the refused group left neither its own file nor a
  // temporary one.
  EXPECT_EQ(std::distance(fs::directory_iterator(FDir), fs::directory_iterator()), 1);
}

// A group file that does not parse is skipped and kept, and so is its id in the list.
TEST_F(GroupChatServerTest, CorruptGroupFileIsSkippedAndKept) {
  FServer.reset();
  // Three kinds of entry are tried: an id whose file is broken, a name leading out of the folder,
  // and a good id. Just the last becomes a group, but the other lines must survive the rewriting
  // of the list when a group is added.
  ASSERT_TRUE(WriteFileAtomic(ListFile(), "A\n../evil\nB\n"));
  ASSERT_TRUE(WriteFileAtomic(GroupFile("A"), "{\"Name\": broken"));
  ASSERT_TRUE(WriteFileAtomic(GroupFile("B"), R"({"Name":"b","Owner":"10001","Members":["10001"]})"));
  Start();
  Send(kOwner, "UserGrpSearch", {{"UserID", kOwner}});
  std::optional<TJson> found = GetSuperObject(One(Flush(), "UserGrpSearchRsp").Body());
  ASSERT_TRUE(found && found->size() == 1);
  EXPECT_EQ(AsText((*found)[0], "ID"), "B");
  std::string made = StandardGroup();
  EXPECT_EQ(*ReadFileBytes(ListFile()), "A\n../evil\nB\n" + made + "\n");
  EXPECT_EQ(*ReadFileBytes(GroupFile("A")), "{\"Name\": broken");
}

// A change whose group file cannot be written is not made: no answer, no notice.
TEST_F(GroupChatServerTest, FailedWriteAnswersNothing) {
  std::string id = StandardGroup();
  const TJson held = *Held(id);
  fs::remove(GroupFile(id));
  // A file cannot be renamed over a directory, so writing fails at the last step, when the new
  // content would take the old one's place.
  fs::create_directory(GroupFile(id));  // nothing can be renamed over it
  Send(kOwner, "GroupInfoChange", {{"ID", id}, {"Name", "renamed"}});
  Send(kOwner, "GroupAddMember", {{"ID", id}, {"Members", {kOutsider}}});
  Send(kOwner, "GroupRmvMember", {{"ID", id}, {"Members", {kMember}}});
  Send(kOwner, "GroupAddManager", {{"ID", id}, {"Managers", {kMember}}});
  EXPECT_TRUE(Flush().empty());
  // The group in memory must be as before too; otherwise members would see a change that is gone
  // after a restart.
  EXPECT_EQ(*Held(id), held);

  // No folder to write in: no group is made.
  fs::remove_all(FDir);
  // Without its closing slash the path names the folder itself. A plain file of that name keeps
  // the folder from being made again.
  ASSERT_TRUE(WriteFileAtomic(FDir.substr(0, FDir.size() - 1), "a file in the folder's place"));
  Send(kOwner, "GroupCreate", {{"Name", "p"}, {"Members", {kOwner}}});
  EXPECT_TRUE(Flush().empty());
}

// In a distributed installation ids and the message server's name carry the domain.
TEST_F(GroupChatServerTest, DistributedNamesCarryTheDomain) {
  FServer.reset();
  // The setting belongs to the whole process, so it is changed while no server is running and is
  // in place before the next one makes its names.
  SetServerEnvironment(true, 3);
  // The destructor puts the setting back even when a failed ASSERT leaves the test early, so later
  // tests do not get names with a domain.
  struct TRestore {
    ~TRestore() { SetServerEnvironment(false, -1); }
  } restore;
  Start();
  std::string id = StandardGroup();
  EXPECT_TRUE(id.size() > 2 && id.substr(id.size() - 2) == "@3") << id;
  EXPECT_TRUE(fs::exists(GroupFile(id)));
  Send(kMember, "GroupChatMessage", {{"ID", id}, {"_MSGSND", kMember}, {"_MSGID", "M1"}});
  EXPECT_EQ(One(Flush(), "MsgSvrSend").To, TStringArray{"SystemMessageServer@3"});
  // The setting is put back at the end of this body, before TearDown runs, so the server is
  // stopped here and does not live through the change.
  FServer.reset();
}

// Router requests of one sender wait in the queue up to a bound; the rest are dropped.
TEST_F(GroupChatServerTest, QueuedRequestsOfOneSenderAreBounded) {
  std::promise<void> started, release;
  std::shared_future<void> go = release.get_future().share();
  // InQueue does not return until its function has finished, and this one waits to be released, so
  // it needs a thread of its own.
  std::thread blocker([&] {
    FServer->InQueue([&](const auto&) {
      started.set_value();
      go.wait();
    });
  });
  // Sending starts once the queue is known to be held; otherwise some requests could be handled at
  // once and the count would fall short of the bound.
  started.get_future().wait();
  for (int i = 0; i < 100; ++i) Send(kOwner, "UserGrpSearch", {{"UserID", kOwner}});
  Send(kMember, "UserGrpSearch", {{"UserID", kMember}});
  // The member's request is sent last over the same connection, so once it is counted the owner's
  // hundred have been dealt with. That it got in also shows that the bound is kept for each sender
  // apart.
  EXPECT_TRUE(FRouter.WaitUntil([&] { return FServer->QueuedRequestsOf(kMember) == 1; }));
  EXPECT_EQ(FServer->QueuedRequestsOf(kOwner), TIMGroupChatServer::kMaxQueuedPerSender);
  // The release has to come before the join, or both threads would wait for each other.
  release.set_value();
  blocker.join();
  std::vector<TSent> sent = Flush();
  // A kept request gives one answer and a dropped one gives none, so the number of answers equals
  // the bound. The marker of Flush has a sender of its own and does not count against the owner.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const TSent& s) { return s.To == TStringArray{kOwner}; }),
            TIMGroupChatServer::kMaxQueuedPerSender);
  EXPECT_EQ(FServer->QueuedRequestsOf(kOwner), 0);
}

}  // namespace
