// Group chat server: keeps the domain's chat groups (persistent ones in files under data/groups/,
// temporary ones in memory) and serves their commands through the router and on ticket-checked
// direct connections. Messages of a persistent group go to the message server for acknowledged
// delivery; those of a temporary group go to the router group named by the group's id.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/frame/IMAppServerBase.h"
#include "runtime/base/SysQueue.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "servers/group/IMGroup.h"

class TPubConfiger;

// What one user may make the group chat server hold.
struct TGroupChatLimits {
  static constexpr int32_t kDefaultMaxOwnedGroups = 100;
  static constexpr int32_t kDefaultMaxGroupMembers = 2000;
  // Persistent groups one user owns; members of one group. 0: no limit.
  int32_t MaxOwnedGroups = kDefaultMaxOwnedGroups;
  int32_t MaxGroupMembers = kDefaultMaxGroupMembers;
  // Reads [GroupChatServer] "MaxOwnedGroups" and "MaxGroupMembers", writing missing keys back.
  static TGroupChatLimits Read(TPubConfiger& Cfg);
};

class TIMGroupChatServer : public TIMAppServerBaseEx {
 public:
  // Work-queue events.
  static constexpr int64_t kEventPacket = 1;      // a request (one reference)
  static constexpr int64_t kEventLoadGroups = 2;
  // Router requests of one sender that may wait in the queue; the excess is dropped.
  static constexpr int32_t kMaxQueuedPerSender = 64;
  // Group names are cut to this many bytes on a character boundary.
  static constexpr size_t kMaxGroupNameBytes = 255;
  // Bodies from this size on are compressed: answers, "Response" answers, "MsgSvrSend".
  static constexpr int64_t kResponseZipFrom = 1024;
  static constexpr int64_t kHttpResponseZipFrom = 1025;
  static constexpr int64_t kMsgSvrSendZipFrom = 4096;

  // Connects to the router and queues the loading of the groups from GroupsDir (data/groups/ next
  // to the executable when empty) ahead of every request. Null engine: one of its own.
  TIMGroupChatServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr,
                     const std::string& GroupsDir = {});
  ~TIMGroupChatServer() override;

  const std::string& GroupsDir() const { return FGroupsDir; }
  // Before Run.
  void SetLimits(const TGroupChatLimits& Limits) { FLimits = Limits; }
  // Router requests of Sender taken and not yet handled.
  int32_t QueuedRequestsOf(const std::string& Sender);

  // Runs F on the work-queue thread (the only thread that touches the groups) and waits for it.
  using TGroupsView = std::function<void(const std::vector<std::unique_ptr<TIMGroup>>& Groups)>;
  void InQueue(const TGroupsView& F);

 protected:
  void OnPacket(TIMPacket* Pkt) override;
  void OnTicketValidateResult(const TJson& Session, int32_t Result) override;
  void OnSocketAccept(void* Sender, int Socket, TNetSocketType SocketType, const std::string& Context) override;

 private:
  struct TJob {
    const TGroupsView* View = nullptr;
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
  };
  static constexpr int64_t kEventJob = 3;

  void InitGroups();
  void PostPacket(TIMPacket* Pkt);
  // A router request of Sender is handled or dropped: one more of its requests may wait.
  void ReleaseQueued(const std::string& Sender);
  void OnWorkEvent(int64_t Event, int64_t Param);
  void OnWorkDrop(int64_t Event, int64_t Param);
  void HandlePacket(TIMPacket* Pkt);
  void Dispatch(TIMPacket* Pkt);

  // Connection events.
  void OnIOPacket(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnPacketCheck(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnIOClose(TSvrNetIoHandler* IO);

  // Groups and files.
  void LoadGroups();
  void AddGroup(std::unique_ptr<TIMGroup> Group);
  void RemoveGroup(TIMGroup* Group);
  TIMGroup* FindGroup(const std::string& ID);
  // The group the request's "ID" names; null (the request is dropped) when none.
  TIMGroup* GroupOf(TIMPacket* Pkt);
  // Applies Change to the list groups.txt holds now and writes it back, under the file's lock
  // (another process may share the folder); FGrouplist becomes the result. False when the file
  // cannot be locked, read or written (nothing changes then).
  bool ChangeGroupList(const std::function<void(std::vector<std::string>&)>& Change);
  // Writes a changed copy of a group (nothing for a temporary one); logs a failure.
  bool Persist(const TIMGroup& Group, std::string_view Cmd);

  // Who asks: the ticket owner of a direct connection, or the user id of From.
  static std::string Requester(TIMPacket* Pkt);
  // The identity gate for a user the request names.
  bool MayActAs(TIMPacket* Pkt, std::string_view Acting);
  // One log line for a refused request.
  void Refuse(TIMPacket* Pkt, std::string_view Why);
  // False (logged) when Group has more members than a group may have.
  bool WithinMemberLimit(TIMPacket* Pkt, const TIMGroup& Group);
  // Persistent groups Owner owns.
  size_t OwnedGroups(const std::string& Owner) const;

  // Answers and sends.
  void Response(TIMPacket* Request, TIMPacket* Reply, int64_t ZipFrom = kResponseZipFrom);
  void HttpResponse(TIMPacket* Request, TIMPacket* Reply, int32_t Code);
  void Notify(const std::vector<std::string>& Members, const std::string& Cmd, TJson Heads);
  void SendToMessageServer(std::string_view Users, TIMPacket* Request, const std::string& Sender,
                           const std::string& MessageId);

  // Commands.
  void OnGroupCreate(TIMPacket* Pkt);
  void OnGroupAddMember(TIMPacket* Pkt);
  void OnGroupRmvMember(TIMPacket* Pkt);
  void OnGroupAddManager(TIMPacket* Pkt);
  void OnGroupRemoveManager(TIMPacket* Pkt);
  void OnGroupRemove(TIMPacket* Pkt);
  void OnGroupChatMessage(TIMPacket* Pkt);
  void OnGroupInfoChange(TIMPacket* Pkt);
  void OnGetGrpMembers(TIMPacket* Pkt);
  void OnGetGroupInfo(TIMPacket* Pkt);
  void OnUserGrpSearch(TIMPacket* Pkt);
  void OnGroupApplyNty(TIMPacket* Pkt);
  // "GroupAddManager" and "GroupRemoveManager": owner only, notice before the change.
  void ChangeManagers(TIMPacket* Pkt, bool Add);

  std::string FGroupsDir;
  TGroupChatLimits FLimits;
  // Connection events reach the server only while it exists.
  std::shared_ptr<TServerGate<TIMGroupChatServer>> FGate = std::make_shared<TServerGate<TIMGroupChatServer>>();
  TIMServerPacketDisptachor FPacketDispathor;
  std::vector<std::unique_ptr<TIMGroup>> FGroups;
  std::unordered_map<std::string, TIMGroup*> FGroupsHash;
  std::vector<std::string> FGrouplist;
  // groups.txt exists but could not be read: persistent groups are neither made nor removed, so
  // the list is never rewritten from a partial state.
  bool FGroupListUnreadable = false;
  std::mutex FQueuedLock;
  std::unordered_map<std::string, int32_t> FQueuedPerSender;  // router sender -> requests queued
  std::unique_ptr<TSysQueue> FWorkQueue;
};
