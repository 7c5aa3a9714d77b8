// The data server: answers clients' directory requests from the library (companies and views,
// view details, company trees, department members, employee and friend details) with answer
// caches and digests, keeps each user's friend groups, hands offline messages and files to and
// from the library, issues global ids and forwards any other request to the library's generic
// request entry, whose handlers answer through a callback. Requests come on direct connections
// that hold a ticket of a domain main server, or through the router; every reply goes back the
// way its request came.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/frame/IMAppServerBase.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysQueue.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "common/FriendGroupFile.h"
#include "servers/data/GroupFrdCache.h"

// Listener context of the data server (Run).
inline constexpr const char* kDynamicDataListenerContext = "DynamicDataServer";

// [DataServer] settings and the server's timings.
struct TDataServerSettings {
  static constexpr int32_t kDefaultCacheMaxItems = 10000;
  static constexpr int32_t kDefaultCacheMaxBytes = 67108864;
  static constexpr int32_t kDefaultFriendGroupMaxBytes = 1048576;
  static constexpr uint32_t kTimerIntervalMs = 5000;
  static constexpr uint32_t kUserTotalIntervalMs = 1500000;

  int64_t CacheMaxItems = kDefaultCacheMaxItems;
  int64_t CacheMaxBytes = kDefaultCacheMaxBytes;
  // 1: a user's first group is "我的常用联系人", otherwise "我的好友".
  bool UseDefaultGrpName = true;
  // Longest friend-group file a change may write.
  int64_t FriendGroupMaxBytes = kDefaultFriendGroupMaxBytes;
  // Folder of the data files (ends with '/'); empty: DataDir().
  std::string DataDir;
  uint32_t TimerIntervalMs = kTimerIntervalMs;
  // A multiple of TimerIntervalMs.
  uint32_t UserTotalIntervalMs = kUserTotalIntervalMs;
  size_t GroupCacheMaxUsers = TGroupFrdCache::kMaxUsers;

  // Reads [DataServer] CacheMaxItems, CacheMaxBytes, UseDefaultGrpName and FriendGroupMaxBytes,
  // writing missing keys back with their defaults.
  static TDataServerSettings Read(TPubConfiger& Cfg);
};

// One cached answer; the item holds one reference on its buffer.
class TCacheItem {
 public:
  TCacheItem(TSharedBuffer* AMem, uint32_t ATimeOut);
  ~TCacheItem();
  TCacheItem(const TCacheItem&) = delete;
  TCacheItem& operator=(const TCacheItem&) = delete;
  bool overdue() const;

  int64_t CacheStartTime;  // ms of the monotonic clock
  uint32_t TimeOut;        // life in ms
  TSharedBuffer* Mem;      // FTag 1: a zlib stream; FStrTag: MD5 of the plain answer
};

// The context a "DbDllHandle" request carries through the library and back to the callback.
struct TCallbackContext {
  int64_t ds = 0;    // handle of the data server in the registry of live servers; 0: none
  std::string io;    // id of the direct connection ("" through the router)
  std::string from;  // router sender ("" for a direct request)
  TJson head;        // the request's heads, without its ticket
  std::string ToString() const;
  static TCallbackContext ParseString(std::string_view Text);
};

class TIMDynamicDataServer;

// Made before the server's base, whose router device runs from the base's constructor on: no
// connection or router callback reaches the server before it is built or once it is going.
struct TDataServerLifeHolder {
  std::shared_ptr<TServerGate<TIMDynamicDataServer>> FLife = std::make_shared<TServerGate<TIMDynamicDataServer>>();
};

class TIMDynamicDataServer : private TDataServerLifeHolder, public TIMAppServerBaseEx {
 public:
  // Answers kept for this long.
  static constexpr uint32_t kCompanyAndViewsLifeMs = 604800000;
  static constexpr uint32_t kDirectoryLifeMs = 604800000;
  // Answers longer than this are cached and sent compressed (zlib level 1).
  static constexpr int64_t kCompressAbove = 1024;
  // Library answers of at least this many bytes are sent compressed.
  static constexpr int64_t kDbHandleCompressFrom = 1024;
  // A department id longer than this is refused (500) and not cached.
  static constexpr size_t kMaxDeptIdBytes = 64;
  // Friend-group commands of one user waiting for their queue.
  static constexpr int32_t kMaxQueuedGroupCommands = 64;
  // Requests through the router waiting for their work queue, per user body and per server.
  static constexpr int32_t kMaxQueuedUserRequests = 64;
  static constexpr int32_t kMaxQueuedServerRequests = 4096;

  // Null engine: one of its own. The device joins the router at RouterHost:RouterPort (0: none).
  TIMDynamicDataServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine,
                       TDataServerSettings Settings = {});
  ~TIMDynamicDataServer() override;

  // ---- answer cache (FCacheLock) ----
  // The buffer under Key with a reference for the caller, or null; an overdue item is dropped.
  TSharedBuffer* UseCache(const std::string& Key);
  // Replaces what Key held; the oldest items leave while the cache is over its bounds. An answer
  // bigger than the whole byte bound is not kept.
  void AddCache(const std::string& Key, TSharedBuffer* Mem, uint32_t TimeOut);
  void RemoveCache(const std::string& Key);
  // Drops every item, then has the library reload its user cache.
  void ClearCache();
  // Drops the overdue items; how many.
  size_t SweepOverdueCache();
  size_t CacheCount();
  int64_t CacheBytes();
  // A buffer of the answer (one reference, the caller's): as it is up to kCompressAbove bytes,
  // else its zlib stream (FTag 1); FStrTag = MD5 of the answer.
  static TSharedBuffer* AnswerToCacheMem(const char* Answer, int64_t Length);
  // The same with the answer's digest already made.
  static TSharedBuffer* AnswerToCacheMem(const char* Answer, int64_t Length, std::string Digest);
  void NotifyRefreshUserCache();

  // ---- friend groups ----
  // data/UserFriends/<bucket>/<UserID>.txt; empty for an id that is not canonical.
  std::string GetUserGrpDataFilePath(const std::string& UserID) const;
  int32_t SystemEmployeeTotalCount() const { return FSystemEmployeeTotalCount.load(); }
  size_t GroupQueueCount() const { return FGroupWorks.size(); }
  const std::string& DataFolder() const { return FSettings.DataDir; }
  // The registry handle the library context carries.
  int64_t Handle() const { return FHandle; }

  // The library's reply callback for "DbDllHandle" requests (registered with SetDbHandleCallback).
  static void DbHandleResult(const char* Answer, void* Data, int32_t Len, char* Context);

 protected:
  void OnPacket(TIMPacket* Pkt) override;
  void OnTicketValidateResult(const TJson& Session, int32_t Result) override;
  void OnSocketAccept(void* Sender, int Socket, TNetSocketType SocketType, const std::string& Context) override;
  void OnRun() override;

 private:
  // Queued commands per key (a user, a router sender), and the direct connections that stopped
  // reading until their user's count falls below the limit.
  class TQueuedWork {
   public:
    // Counts one more command of Key unless Key already has Limit queued.
    bool TryTake(const std::string& Key, int32_t Limit);
    // Counts one more command of IO's request; false when Key is now at Limit, IO then waiting
    // (with a reference) instead of reading its next request.
    bool TakeAndMayRead(const std::string& Key, int32_t Limit, TIMServerPacketIO* IO);
    // One command of Key is done; the connections that may read again (references for the caller).
    std::vector<TIMServerPacketIO*> Done(const std::string& Key, int32_t Limit);
    // The waiting connections of every key (references for the caller).
    std::vector<TIMServerPacketIO*> TakeAllWaiting();

   private:
    struct TEntry {
      int32_t Count = 0;
      std::vector<TIMServerPacketIO*> Waiting;
    };
    std::mutex FLock;
    std::unordered_map<std::string, TEntry> FMap;
  };
  using THandler = void (TIMDynamicDataServer::*)(TIMServerPacketIO* Sender, TIMPacket* Pkt);

  static constexpr int64_t kEventGroupPacket = 1;  // a friend-group command (one packet reference)
  static constexpr int64_t kEventRequest = 2;      // any other command (one packet reference)

  void RegisterCommands();
  void Register(const std::string& Cmd, THandler Handler);

  // ---- intake ----
  void OnRouterRequest(TIMPacket* Pkt);
  void AcceptConnection(int Socket, const std::string& Context);
  void OnIOClose(TSvrNetIoHandler* IO);
  void OnPacketCheck(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnRequestPacket(TIMServerPacketIO* IO, TIMPacket* Pkt);
  bool IsGroupCommand(const std::string& Cmd) const;
  // Queues a friend-group command on its user's queue; false when the sender's connection must
  // wait before reading its next request.
  bool OnGroupPacket(TIMServerPacketIO* IO, TIMPacket* Pkt);
  void OnGroupEvent(int64_t Event, int64_t Param);
  void OnWorkEvent(int64_t Event, int64_t Param);
  void OnQueueDrop(int64_t Event, int64_t Param);
  void Dispatch(TIMPacket* Pkt);
  static void ReadNext(TIMServerPacketIO* IO);
  static void ResumeReading(std::vector<TIMServerPacketIO*> Waiting);
  // Logs a command a direct connection may not send; true when Sender is one.
  bool RefusedOnDirect(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  bool MayAct(TIMServerPacketIO* Sender, TIMPacket* Pkt, const std::string& Acting);

  // ---- replies ----
  TIMPacketRef NewResponse(TIMPacket* Request, int32_t Code);
  void Response(TIMPacket* Request, int32_t Code, const char* Data = nullptr, int64_t Len = 0);
  void ResponseWithCompress(TIMPacket* Request, int32_t Code, const char* Data, int64_t Len);
  void ResponseWithCompressAutoDetect(TIMPacket* Request, int32_t Code, const char* Data, int64_t Len);
  void ResponseCacheMem(TIMPacket* Request, int32_t Code, TSharedBuffer* Mem);
  // 304 when the buffer's digest is the request's "CttMd5", else 200 with the buffer.
  void AnswerCached(TIMPacket* Request, TSharedBuffer* Mem);
  // Back the way Request came: through the router to its From, else on its connection. Body,
  // when given, is sent as the reply's body without a copy on a direct connection.
  void SendReply(TIMPacket* Request, TIMPacket* Reply, TSharedBuffer* Body = nullptr);
  void SendFrameTo(const std::string& To, TIMPacket* Reply, TSharedBuffer* Body);
  static void WriteFrame(TSvrNetIoHandler* IO, TIMPacket* Reply, TSharedBuffer* Body);

  // ---- commands ----
  // A library answer (taken over) -> cached under Key for Life -> 304/200; null: 500.
  void CacheAndAnswer(TIMPacket* Pkt, char* Answer, const std::string& Key, uint32_t Life);
  void DirectoryAnswer(TIMPacket* Pkt, char* Answer, const std::string& Key);
  void OnGetCompanysAndViews(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGetViewsDetail(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGetCompanyTree(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGetDeptEmployee(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnDbDllHandle(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnCallback(const char* Answer, void* Data, int32_t Len, const TCallbackContext& Context);
  void OnGRPUPT(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGRPDEL(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGrpFrdGet(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnFrdsDtlGet(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnFrdsSubStates(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGRPRNM(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  // A JSON member handed to the library; no reply without it, 500 for null, else 200.
  void LibraryListAnswer(TIMPacket* Pkt, const char* Member, char* (*Export)(const char*, const char*),
                         const char* Key);
  void OnGetDeptsEmpList(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGetEmployeesDetail(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGetOfflineMsg(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnConfirmOfflineMsg(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnOfflineFileBind(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnOfflineFileConfirm(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnGetGlobalID(TIMServerPacketIO* Sender, TIMPacket* Pkt);
  void OnSystemCacheDataUpdate(TIMServerPacketIO* Sender, TIMPacket* Pkt);

  // ---- friend-group store (the caller holds the user's file lock) ----
  struct TUserGroups {
    bool Ok = false;  // false: the file cannot be read, nothing may change
    TGroupFrdList List;
  };
  TUserGroups GetUserGrpData(const std::string& UserID);
  // The same under the user's file lock, for a reader.
  TUserGroups ReadUserGrpData(const std::string& UserID);
  // Writes the file, then publishes List to the cache; false (cache untouched) on failure.
  bool SaveUserGrpData(const std::string& UserID, TJson List);
  // The user's list for a change, or nullopt (logged) when the file cannot be locked or read.
  std::optional<TJson> GroupsForChange(const std::string& UserID, const std::string& Cmd,
                                       const friendgroupfile::TUserLock& Lock);

  // ---- timer ----
  void StartTimer();
  void StopTimer();
  void TimerLoop();
  void TimerTick(uint64_t ElapsedMs);

  void Log(const std::string& Text) const;

  TDataServerSettings FSettings;
  std::string FDefaultGroupName;
  TIMServerPacketDisptachor FPacketDispathor;
  std::recursive_mutex FCacheLock;
  std::unordered_map<std::string, std::list<std::pair<std::string, std::unique_ptr<TCacheItem>>>::iterator>
      FCacheMap;
  // Owns the items, oldest first.
  std::list<std::pair<std::string, std::unique_ptr<TCacheItem>>> FCacheList;
  int64_t FCacheBytes = 0;
  uint64_t FCacheEvicted = 0;  // dropped for room since the last tick's log line
  std::vector<std::unique_ptr<TSysQueue>> FGroupWorks;
  std::vector<std::unique_ptr<TSysQueue>> FWorks;
  std::unordered_set<std::string> FGroupCommands;
  TGroupFrdCache FGroupDataCache;
  TQueuedWork FGroupPending;   // by "UID"
  TQueuedWork FRouterPending;  // router requests by From
  std::atomic<int32_t> FSystemEmployeeTotalCount{-1};
  int64_t FHandle = 0;
  std::mutex FTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FStopTimer = false;
  std::thread FTimerThread;
};
