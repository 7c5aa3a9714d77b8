// Update server: hands out client update files from data/clientupdate. A client proves it is
// genuine by answering the challenge sent at accept ("ChallengeKey" -> "ChanllengeRevert"), is
// admitted ("BeginWork") while fewer than GetMaxWorkingCount clients are, or told to wait
// ("BusyWait") and admitted later, one per rescan; it then downloads files in ranges
// ("FileLoad" -> "FileLoadRsp"), with 304 when its copy has the same digest.
#pragma once
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/frame/IMAppServerBase.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "runtime/packet/IMServerPacketIO.h"

class TIMUpdateServer : public TIMAppServerBaseEx {
 public:
  static constexpr int32_t kMaxWorkingCount = 50;
  static constexpr uint32_t kRescanIntervalMs = 1000;
  // A connection must answer the challenge within this long of its accept.
  static constexpr int32_t kUnprovenTimeOutMs = 10000;
  // Its clients' heads are short: before the proof a heads line is at most this long (setting).
  static constexpr int32_t kDefaultUnprovenMaxHeadLength = 8 * 1024;
  // User tag of an admitted connection (counted in the working count).
  static constexpr int32_t kAdmittedTag = 2;
  // File digests remembered (by file identity and change time) before the cache starts over.
  static constexpr size_t kDigestCacheSize = 64;
  static constexpr const char* kUpdateFolder = "clientupdate";

  // RouterPort 0: no router device (tickets are not used here anyway).
  TIMUpdateServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TIMUpdateServer() override;

  int32_t GetMaxWorkingCount() const { return kMaxWorkingCount; }
  // data/clientupdate/<FileName> when FileName is a plain relative path whose target (links
  // followed) lies inside that folder; empty otherwise.
  static std::string GetDownloadFullPath(const std::string& FileName, bool Unused = false);

  // The part of a file a "FileLoad" gets: Bytes 0 means to the end, a range past the end is cut
  // there; a negative Offset or Bytes, or an Offset past the end, is no range (Valid false).
  struct TFileRange {
    bool Valid = false;
    int64_t Offset = 0;
    int64_t Count = 0;
  };
  static TFileRange ClampRange(int64_t Offset, int64_t Bytes, int64_t Size);

  int32_t WorkingCount();
  size_t WaitingCount();

 protected:
  // Tickets are not used here.
  void OnTicketValidateResult(const TJson& Session, int32_t Result) override {}
  void OnSocketAccept(void* Sender, int Socket, TNetSocketType SocketType, const std::string& Context) override;

 private:
  // Connection frees may come after the server is gone; they reach it only through this.
  struct TLife {
    std::recursive_mutex Lock;
    TIMUpdateServer* Owner = nullptr;
  };

  void OnClientPacket(TIMServerPacketIO* IO, TIMPacket* Packet);
  void OnChallengeRevert(TIMServerPacketIO* IO, TIMPacket* Packet);
  void OnHeat(TIMServerPacketIO* IO, TIMPacket* Packet);
  void OnFileLoad(TIMServerPacketIO* IO, TIMPacket* Packet);
  // Admission of a connection that has just proven itself (under the lock).
  void OnValidated(TIMServerPacketIO* IO);
  // Admits the oldest waiting connection when a place is free; at most one per call.
  void RescanTask();
  void OnClientClose(TIMServerPacketIO* IO);
  void OnClientFree(TSvrNetIoHandler* IO);
  void StartTimer();
  void StopTimer();
  // A packet without body, written under the connection's user lock (so it cannot fall between
  // the frame lines and the file range of a download).
  static void WriteBare(TIMServerPacketIO* IO, const std::string& Cmd, const TJson& Heads);
  // MD5 of the open file fd, remembered by its identity and change time.
  std::string FileDigest(int Fd, const struct stat& St);

  TIMServerPacketDisptachor FPacketDispathor;
  std::deque<TIMServerPacketIO*> FWaitingList;  // table lock; one reference each
  int32_t FWorkingCount = 0;                    // table lock
  std::unique_ptr<TSysThread> FTimerThread;
  std::mutex FStopTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FStopTimer = false;
  // Connections not closed yet (table lock), so the destructor can close them.
  std::unordered_set<TIMServerPacketIO*> FOpen;
  std::shared_ptr<TLife> FLife = std::make_shared<TLife>();
  std::mutex FDigestLock;
  std::unordered_map<std::string, std::string> FDigests;
};
