// One TCP connection of a logical server, and the process-wide watch thread that times connections
// out, calls their keep-alive and closes their descriptors late.
//
// Life of a connection:
//   auto* io = new TSvrNetIoHandler(engine, socket, "ServerName");   // count 1, socket owned
//   io->SetOnClose(...); io->SetOnLine(...); ...                       // callbacks first
//   if (!io->Open()) { io->Release(); return; }                        // count 2 once open
//   io->ReadLine(512, false);
// Open registers the socket with the engine and hands the connection to the watch thread; it is a
// step of its own so that no event reaches a connection (or a derived one) still being built.
// Closing never frees at once: the socket is shut down and unregistered, OnClose runs on the
// engine's worker (which then drops the connection's own reference), and the watch thread closes
// the descriptor at least kCloseSocketDelayMs later and drops its reference. Whoever else keeps a
// connection (tables, packets, queued work) holds a reference of its own (AddRef/Release).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/net/EventTable.h"
#include "runtime/net/NetBufferEx.h"
#include "runtime/net/NetChunk.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/net/SvrCompletionPortEngine.h"

class TSharedMemory;
class TSvrNetIoHandler;

using TNetIoNotify = std::function<void(TSvrNetIoHandler* Sender)>;
using TOnNetIoLine = std::function<void(TSvrNetIoHandler* Sender, const std::string& Line)>;
using TOnNetIoStream = std::function<void(TSvrNetIoHandler* Sender, TSharedMemory* Stream)>;
using TOnNetIoBuffer = std::function<void(TSvrNetIoHandler* Sender, char* Buffer, uint32_t Count)>;
using TOnUserTagNotify = std::function<void(TSvrNetIoHandler* Sender, int32_t Tag)>;

// What a connection tells its owner; each callback gets the connection as Sender, so one table
// can serve every connection of a server.
struct TNetIoEvents {
  TNetIoNotify OnFree, OnClose, OnKeepAlive;
  TOnNetIoLine OnLine;
  TOnNetIoStream OnStream;
  TOnNetIoBuffer OnBuffer;
  TOnUserTagNotify OnUserTag;
  // Kept alive as long as a connection using the table (its free callback included): callbacks
  // that capture a plain pointer into it fit inside the callback, with no heap block of their own.
  std::shared_ptr<void> OwnerState;
};

class TSvrNetIoHandler {
 public:
  static constexpr int32_t kDefaultTimeOutMs = 30000;
  static constexpr int32_t kDefaultKeepAliveMs = 60000;
  // Queued-but-unsent bytes beyond which the connection stops reading its peer until they drain.
  static constexpr int64_t kDefaultMaxUnsentBytes = 8 * 1024 * 1024;
  static constexpr int kMaxSendIov = 64;
  // Bodies up to this size are copied into the frame's block by WriteFrame (cheaper than an item
  // and a reference of their own); larger ones are sent from their own memory.
  static constexpr size_t kInlineBodyMax = 4096;
  // Unread input discarded before the descriptor is closed, so the close does not reset the
  // connection (and throw away what the peer has not read yet) for a few stray bytes.
  static constexpr size_t kMaxDiscardOnClose = 256 * 1024;
  // Idle this long, a connection gives back what it keeps only to be quick while busy (the room of
  // its last line, a packet kept for reuse): the watch thread asks once per idle spell.
  static constexpr uint32_t kIdleReleaseMs = 2000;

  // Takes the socket (it is closed with the connection). Nothing is registered yet: see Open.
  TSvrNetIoHandler(TSvrCompletionPortEngine* AEventEngine, int ASocket, std::string Context);
  TSvrNetIoHandler(const TSvrNetIoHandler&) = delete;
  TSvrNetIoHandler& operator=(const TSvrNetIoHandler&) = delete;

  // Non-blocking mode, registration with the engine (read and write, edge-triggered, kept) and the hand-
  // over to the watch thread; what was written before is sent first, on the calling thread. On
  // failure logs the [FATAL] line, closes the socket and answers false; the caller then drops its
  // reference. A send that fails here closes the connection its usual way (the answer is true).
  bool Open();

  // ---- references ----
  TSvrNetIoHandler* AddRef();
  static TSvrNetIoHandler* AddRef(TSvrNetIoHandler* io) { return io ? io->AddRef() : nullptr; }
  // The count left; the release that reaches 0 destroys the connection.
  int32_t Release();
  void Free() { Release(); }
  static void Release(TSvrNetIoHandler* io) {
    if (io) io->Release();
  }
  int32_t RefCount() const { return FRefCnt.load(); }

  // ---- reading (each does nothing while closing; one filter at a time) ----
  void ReadLine(uint32_t MaxSize, bool WithEof);
  void ReadStream(TSharedMemory* Stream, int64_t Count);
  void ReadStreamAny(TSharedMemory* Stream, uint32_t MaxCount);
  // A Count (MaxCount) of 0 is refused: logged and thrown as std::invalid_argument.
  void ReadBuffer(char* Buffer, uint32_t Count);
  void ReadBufferAny(char* Buffer, uint32_t MaxCount);
  void ReadSharedStreamFixSize(TSharedMemory* SharedStream, uint32_t Count);

  // ---- writing (any thread) ----
  // A reference on Mem; Count < 1: the whole stream. Nothing while closing.
  void WriteMem(TSharedMemory* Mem, int64_t Count = 0);
  // Several memories queued as one step: nothing of another writer comes between them.
  void WriteMems(std::initializer_list<std::pair<TSharedMemory*, int64_t>> Items);
  // A frame: Head, then the whole of Body (none when null), as one step. A body of at most
  // kInlineBodyMax bytes is copied behind the head into one block, appended to the block queued
  // last while that has room (a burst to one connection shares blocks); a larger body is queued by
  // reference. Nothing while closing.
  void WriteFrame(std::string_view Head, TSharedMemory* Body = nullptr);
  // The item owns Astream (freed when closing). ACount 0: to the end.
  void WriteStream(std::unique_ptr<TNetStream> Astream, int64_t AOffset = 0, int64_t ACount = 0);
  // Refused: logs and throws std::invalid_argument; shared memory goes through WriteMem.
  void WriteStream(TSharedMemory* Astream, int64_t AOffset = 0, int64_t ACount = 0);
  // A use of the shared buffer; queued even while closing.
  void WriteSharedBuffer(const void* SharedBuffer, uint32_t Count, uint32_t Offset = 0);
  // ACount 0: to the end of the file. Nothing while closing.
  void WriteFile(const std::string& AFileName, int64_t AOffset = 0, int64_t ACount = 0);
  // Queues ACount bytes from AOffset of a descriptor the caller opened (and sized with fstat, having
  // clamped the range): a dup of it is sent, so a file replaced meanwhile cannot make the bytes
  // differ from the frame length already written. ACount < 1 queues nothing. A failed dup closes
  // the connection (a frame without its body must not go on).
  void WriteFileFd(int Fd, int64_t AOffset, int64_t ACount);
  void WriteBuffer(const void* Buffer, size_t Count);
  void WriteStr(std::string_view Str);
  void WriteLine(std::string_view Str);
  // OnUserTag(tag) on the worker once everything queued before is sent (at once when nothing is).
  void WriteUserTag(int32_t Tag);

  // ---- state and control ----
  bool CanSend();
  bool isClosing() const { return FCloseing.load() > 0; }
  bool IsClosed() const { return FClosed.load() != 0; }
  void Close();
  // Closes once everything queued so far has been sent.
  void CloseGraceful();
  // The first call hands one more reference to the watch thread, released after Timeout ms.
  void DelayFree(uint32_t Timeout);
  bool IsTimeOut();
  void UserLock() { FUserLock.lock(); }
  void UserUnlock() { FUserLock.unlock(); }

  virtual bool WriteAllowed() { return true; }
  // Bytes handed to the socket by one send pass (called on the worker, outside the write lock).
  virtual void OnDataSend(uint32_t Count) {}

  // ---- events (set them before Open) ----
  // A table shared with the owner's other connections; a setter below then copies it first.
  void SetEvents(std::shared_ptr<const TNetIoEvents> Events) { FEvents.Share(std::move(Events)); }
  void SetOnClose(TNetIoNotify e) { FEvents.Own().OnClose = std::move(e); }
  void SetOnFree(TNetIoNotify e) { FEvents.Own().OnFree = std::move(e); }
  void SetOnLine(TOnNetIoLine e) { FEvents.Own().OnLine = std::move(e); }
  void SetOnStream(TOnNetIoStream e) { FEvents.Own().OnStream = std::move(e); }
  void SetOnBuffer(TOnNetIoBuffer e) { FEvents.Own().OnBuffer = std::move(e); }
  void SetOnUserTag(TOnUserTagNotify e) { FEvents.Own().OnUserTag = std::move(e); }
  void SetOnKeepAlive(TNetIoNotify e) { FEvents.Own().OnKeepAlive = std::move(e); }

  // ---- properties ----
  int32_t timeout() const { return FTimeOut.load(); }
  void SetTimeOut(int32_t ms) { FTimeOut.store(ms); }
  // Idle limit (ms) of a connection not yet validated; 0 (default): none.
  int32_t UnvalidatedTimeOut() const { return FUnvalidatedTimeOut.load(); }
  void SetUnvalidatedTimeOut(int32_t ms) { FUnvalidatedTimeOut.store(ms); }
  bool KeepAlive() const { return FKeepAlive.load(); }
  void SetKeepAlive(bool v) { FKeepAlive.store(v); }
  int32_t KeepAliveTime() const { return FKeepAliveTime.load(); }
  void SetKeepAliveTime(int32_t ms) { FKeepAliveTime.store(ms); }
  int64_t MaxUnsentBytes() const { return FMaxUnsentBytes.load(); }
  void SetMaxUnsentBytes(int64_t n) { FMaxUnsentBytes.store(n); }
  // Unsent bytes past which a write closes the connection (logged); 0 (default): none. For peers
  // that others write to, so one that never reads cannot make the server hold without bound.
  int64_t CloseUnsentBytes() const { return FCloseUnsentBytes.load(); }
  void SetCloseUnsentBytes(int64_t n) { FCloseUnsentBytes.store(n); }
  // A connection not validated this many ms after it was accepted is closed by the watch thread,
  // traffic or not (logged); 0 (default): no deadline.
  int32_t ValidateDeadline() const { return FValidateDeadline.load(); }
  void SetValidateDeadline(int32_t ms) { FValidateDeadline.store(ms); }
  // Unread bytes held while no filter is installed before reading halts. 0: the connection reads
  // only while a filter waits (each delivery halts it quietly until the next filter).
  void SetMaxUnhandledInput(uint32_t n) { FChunkedBuffer.SetHaltSize(n); }
  const std::string& Guid() const { return FGuid; }
  std::string User() const;
  void SetUser(std::string v);
  int32_t UTag() const { return FUTag.load(); }
  void SetUTag(int32_t v) { FUTag.store(v); }
  std::string UStrTag() const;
  void SetUStrTag(std::string v);
  const std::string& Host() const { return FHost; }
  int Port() const { return FPort; }
  const std::string& RemoteHost() const { return FRemoteHost; }
  int RemotePort() const { return FRemotePort; }
  // Per-connection values of the owner; guard with UserLock/UserUnlock when threads share them.
  // Null until first written (most connections never are): read them with FindMember or AsText.
  TJson& GetUserValues() { return FValues; }
  bool SendProgressReport() const { return FSendProgressReport.load(); }
  void SetSendProgressReport(bool v);
  bool IsValidated() const { return FIsValidated.load(); }
  void SetIsValidated(bool v) { FIsValidated.store(v); }
  int Socket() const { return FSocket.load(); }
  int LogSocket() const { return FLogSocket.load(); }
  const std::string& Context() const { return FContext; }
  TSvrCompletionPortEngine* EventEngine() const { return FEventEngine; }
  // Reading stopped for want of room (no filter and too much held, or too much unsent).
  bool ReadHalted() const { return FRestoreNotifyRead.load(); }
  // Bytes queued and not yet sent.
  int64_t QueuedBytes() const { return FSendBuffers.QueuedBytes(); }

 protected:
  // Only through Release.
  virtual ~TSvrNetIoHandler();
  // On the watch thread, once the connection has been idle kIdleReleaseMs; a derived class gives
  // back its own such memory too (and calls this).
  virtual void ReleaseIdleMemory();
  // On the worker, when a receive pass leaves no unread byte or the peer is gone: a derived class
  // gives back what it keeps only for input that follows at once.
  virtual void OnInputDrained() {}
  // What a read delivers; by default the owner's callbacks get it. A connection class that reads
  // for itself takes it here instead, with no callback of its own per connection.
  virtual void LineArrived(const std::string& Line);
  virtual void StreamArrived(TSharedMemory* Stream);
  virtual void BufferArrived(char* Buffer, uint32_t Count);

 private:
  friend class TSvrNetIoWatchor;

  void OnHandleEvent(uint32_t Events);
  bool DoRecv();
  void DoSend();
  void KernelClose();
  void NotifyClose();
  void ReadResult(TNetChunkGetState Ret);
  void PrepareReadBuffer();
  // A receive pass left nothing unread, or nothing more will come: the empty chunks go back, and
  // the derived class's extras.
  void InputDrained();
  void MarkActivity();
  // Asks the kept registration to report again when something wanted would get no new edge (input
  // left in the socket, room the last send did not use up); FWriteSection held. Writes queued by
  // the worker itself are flushed at the end of its round instead (FlushAtRoundEnd).
  void ArmLocked();
  // The worker's send pass for what this round queued, run as an event of its own.
  void FlushAtRoundEnd();
  // The worker's receive pass for a read asked for right after a receive that filled its room.
  void ReceiveAtRoundEnd();
  void PassAtRoundEnd(bool& Pending, bool Receive);
  void FinishEvent();
  bool PostUserTagLocked(int32_t Tag);
  void FireUserTag(int32_t Tag);
  void Enqueue(std::unique_ptr<TNetBufferBase> Item, bool EvenWhenClosing);
  // Closes the connection when more than FCloseUnsentBytes wait unsent; outside the write lock.
  void CheckUnsentLimit();
  [[noreturn]] void RefuseEmptyBufferRead(const char* Method);
  bool RefuseWhenClosing();
  TNetLinePrepared LineNotify();
  TNetStreamPrepared StreamNotify();
  TNetBufferPrepared BufferNotify();
  // Watch-thread side.
  void CheckKeepAlive();
  void CheckIdle();
  bool CheckCloseSocket();
  std::string IdText() const;

  std::mutex FWriteSection;
  std::recursive_mutex FUserLock;
  std::unique_ptr<TNetEventHandler> FReadHandler;
  TNetEventHandler* FWriteHandler = nullptr;  // the same registration
  std::atomic<int> FSocket;
  std::atomic<int> FLogSocket{-1};
  std::atomic<int32_t> FInPending{0};
  std::atomic<int32_t> FOutPending{0};
  std::string FGuid;
  TNetBuffersEx FSendBuffers;
  TChunkedBuffer FChunkedBuffer;
  TEventTable<TNetIoEvents> FEvents;
  std::atomic<uint32_t> FActiveTick;
  uint32_t FIdleReleasedAt = 0;  // watch thread only: the activity stamp of the last release
  std::atomic<uint32_t> FKeepAliveTick;
  std::atomic<int32_t> FTimeOut{kDefaultTimeOutMs};
  std::atomic<int32_t> FUnvalidatedTimeOut{0};
  std::atomic<int32_t> FKeepAliveTime{kDefaultKeepAliveMs};
  std::atomic<bool> FKeepAlive{false};
  std::atomic<int64_t> FMaxUnsentBytes{kDefaultMaxUnsentBytes};
  std::atomic<int64_t> FCloseUnsentBytes{0};
  std::atomic<int32_t> FValidateDeadline{0};
  std::atomic<uint32_t> FOpenTick{0};
  std::atomic<int32_t> FRefCnt{1};
  std::atomic<int32_t> FCloseing{0};
  std::atomic<int32_t> FClosed{0};
  std::atomic<bool> FRestoreNotifyRead{false};
  // Why reading halted: input nobody takes (resumed by the next filter) or too much unsent
  // (resumed by the worker once sends drain).
  std::atomic<int> FHaltCause{0};
  std::atomic<int32_t> FUTag{0};
  std::string FUStrTag;  // FUStrTag and FUser: under the field lock of this connection
  std::string FUser;
  std::atomic<int32_t> FFreeRefCount{0};
  std::atomic<uint32_t> FFreeingTimeOut{0};
  std::atomic<uint32_t> FFreeTick{0};
  std::string FHost;
  int FPort = 0;
  std::string FRemoteHost;
  int FRemotePort = 0;
  TJson FValues;
  std::atomic<uint32_t> FCloseingSocketTick{0};
  std::atomic<bool> FCloseingSocket{false};
  std::atomic<uint64_t> FUnbindMark{0};
  std::atomic<bool> FSendProgressReport{false};
  std::atomic<bool> FIsValidated{false};
  const std::string& FContext;  // shared by the connections of the same context
  TSvrCompletionPortEngine* FEventEngine;
  std::shared_ptr<TEngineRounds> FRounds;
  std::atomic<bool> FOpened{false};
  // Guarded by FWriteSection: the worker is inside an event of this connection (it settles the
  // registration when done), and the events a new edge will surely report (0: none or unknown).
  bool FInEvent = false;
  uint32_t FArmed = 0;
  bool FSendWouldBlock = false;  // worker only: the last send pass stopped on a full socket
  bool FFlushPending = false;    // guarded by FWriteSection: a round-end flush is queued
  bool FRecvPending = false;     // guarded by FWriteSection: a round-end receive pass is queued
  bool FMoreToRead = false;      // worker only: the last receive filled all the room it had
  // Worker only: how the receive pass of the current event ended (none ran; the socket left dry,
  // so new input is a new edge; or input may be left in it).
  enum : uint8_t { roNone, roDry, roNotDry } FRecvOutcome = roNone;
  bool FPeerClosed = false;  // worker only: an event reported the peer's end of input
};

// The watch thread: every round it closes timed-out connections, calls keep-alives, closes the
// descriptors of closed connections once they were shut down long enough, and performs delayed
// releases.
class TSvrNetIoWatchor {
 public:
  static constexpr uint32_t kRoundIntervalMs = 1000;
  // A shut-down descriptor stays open this long, so its number is not reused while late events or
  // writes may still name it.
  static constexpr uint32_t kCloseSocketDelayMs = 1000;
  // Shut-down descriptors are looked at this often, between rounds too: each is closed once its
  // delay is over rather than up to a round later, so a server whose clients come and go holds
  // about one delay's worth of them, not two.
  static constexpr uint32_t kCloseSocketCheckMs = 100;
  // Once this many connections were destroyed since the last time and a round saw none go, the
  // heap's free pages go back to the system: a wave of clients that has left leaves no resident
  // memory behind (freed memory would otherwise stay with the process).
  static constexpr uint64_t kTrimAfterDestroyed = 256;
  // Allocations from this size on are mapped one by one and unmapped when freed, at a fixed
  // threshold (no adaptive one that grows after a large body and keeps later ones in the heap).
  static constexpr int kHeapMmapThreshold = 256 * 1024;
  // Fixing the mmap threshold also fixes the trim threshold (128 KiB): each engine thread's arena
  // would shrink and regrow between bursts. Trimming is left to the round after a wave instead.
  static constexpr int kHeapTrimThreshold = 64 * 1024 * 1024;

  explicit TSvrNetIoWatchor(uint32_t RoundIntervalMs = kRoundIntervalMs);
  ~TSvrNetIoWatchor();
  TSvrNetIoWatchor(const TSvrNetIoWatchor&) = delete;
  TSvrNetIoWatchor& operator=(const TSvrNetIoWatchor&) = delete;

  // Both take a reference.
  void AddIO(TSvrNetIoHandler* IO);
  void AddFreeingIO(TSvrNetIoHandler* IO, uint32_t CountWait);
  // A watched connection whose socket was just shut down; takes a reference.
  void AddClosingIO(TSvrNetIoHandler* IO);
  // Shorter rounds let tests see time-outs quickly; takes effect from the next round.
  void SetRoundInterval(uint32_t ms);
  uint32_t RoundInterval() const { return FRoundInterval.load(); }
  // Connections watched (hand-over list included).
  size_t WatchedCount();

 private:
  void Run();
  void Check();
  void CheckFreeing();
  void TrimAfterWave();
  // Closes the descriptors whose delay is over, oldest first.
  void CloseDueSockets();
  // Moves what other threads added (under FLock) to the end of the watch thread's own list.
  template <typename TList>
  void TakeAdded(TList& List, std::vector<TSvrNetIoHandler*>& Adding) {
    std::lock_guard<std::mutex> g(FLock);
    List.insert(List.end(), Adding.begin(), Adding.end());
    Adding.clear();
  }
  // Takes the entries a pass released (set to null) out of its list when the pass ends, however it
  // ends, keeping the others' order: one move of the list per round, where erasing each entry in
  // place moved it once per connection (quadratic when thousands close in a round).
  struct TDropReleased {
    std::vector<TSvrNetIoHandler*>& List;
    ~TDropReleased() { List.erase(std::remove(List.begin(), List.end(), nullptr), List.end()); }
  };

  std::mutex FLock;
  std::vector<TSvrNetIoHandler*> FIoList;        // watch thread only
  std::vector<TSvrNetIoHandler*> FFreeingList;   // watch thread only
  std::vector<TSvrNetIoHandler*> FAddingIO;      // FLock
  std::vector<TSvrNetIoHandler*> FAddingFreeingIO;  // FLock
  std::deque<TSvrNetIoHandler*> FClosingList;     // watch thread only, in the order of shutting down
  std::vector<TSvrNetIoHandler*> FAddingClosingIO;  // FLock
  std::atomic<size_t> FWatched{0};
  uint64_t FDestroyedAtTrim = 0;   // watch thread only
  uint64_t FDestroyedLastRound = 0;  // watch thread only
  std::atomic<uint32_t> FRoundInterval;
  std::mutex FStopLock;
  std::condition_variable FStopEvent;
  bool FStop = false;
  std::thread FThread;
};

// The process's watch thread, started on first use; it lives until the process ends.
TSvrNetIoWatchor& NetIoWatchor();

using TNetIOArray = std::vector<TSvrNetIoHandler*>;
// Releases one reference of each.
void ReleaseNetIoArray(TNetIOArray& Array);
