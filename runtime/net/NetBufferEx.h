// The send queue of a connection: items written to the socket in order, each knowing how many of
// its bytes are still to go. Shared memory, shared buffers and files are sent from their own
// storage; only plain streams are staged through a small block.
// The queue has no lock of its own: its connection guards it.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TSharedMemory;
class TNetBufferBase;

enum TNetBufferType { nbtStream = 0, nbtShareMem = 1, nbtFile = 2, nbtUserTag = 3, nbtSharedBuffer = 4, nbtBytes = 5 };

// The link of the queue; every item carries its own.
struct TNetBufferItem {
  TNetBufferBase* Buffer = nullptr;
  TNetBufferItem* Next = nullptr;
};

// Largest piece handed to one send call.
inline constexpr uint32_t kNetMaxSendPiece = 524288;
// Staging block of a stream item.
inline constexpr uint32_t kNetStreamStageSize = 4096;
// A bytes item is allocated with room for at least this many bytes (header included), so that
// frames queued to one connection in a burst share one block.
inline constexpr size_t kNetBytesBlockSize = 1024;

// A readable, seekable byte source a stream item can own. Shared memory is sent by reference
// (TNetBufferShareMem) and is never one of these.
class TNetStream {
 public:
  virtual ~TNetStream() = default;
  virtual int64_t Size() = 0;
  virtual void SetPosition(int64_t pos) = 0;
  // Copies up to n bytes from the position and moves it on; gives the number copied (0 at the end).
  virtual size_t Read(void* buffer, size_t n) = 0;
};

// A stream over bytes it owns.
class TNetBytesStream : public TNetStream {
 public:
  explicit TNetBytesStream(std::string bytes) : FBytes(std::move(bytes)) {}
  int64_t Size() override { return static_cast<int64_t>(FBytes.size()); }
  void SetPosition(int64_t pos) override;
  size_t Read(void* buffer, size_t n) override;

 private:
  std::string FBytes;
  size_t FPosition = 0;
};

// A stream over a file opened for reading; Read gives 0 on a read error as at the end.
class TNetFileStream : public TNetStream {
 public:
  // Throws std::runtime_error ("Cannot open file <name>") when the file cannot be opened.
  explicit TNetFileStream(const std::string& fileName);
  ~TNetFileStream() override;
  TNetFileStream(const TNetFileStream&) = delete;
  TNetFileStream& operator=(const TNetFileStream&) = delete;
  int64_t Size() override;
  void SetPosition(int64_t pos) override { FPosition = pos < 0 ? 0 : pos; }
  size_t Read(void* buffer, size_t n) override;

 private:
  int FHandle = -1;
  int64_t FPosition = 0;
};

class TNetBufferBase {
 public:
  explicit TNetBufferBase(TNetBufferType type);
  virtual ~TNetBufferBase() = default;
  TNetBufferBase(const TNetBufferBase&) = delete;
  TNetBufferBase& operator=(const TNetBufferBase&) = delete;

  // Bytes still to send.
  virtual int64_t GetBufferSize() = 0;
  // Records that Count more bytes were sent.
  virtual void Extract(uint32_t Count) = 0;
  // The next bytes to send, at most MaxSize; nullptr with Cnt 0 when this item has no bytes in
  // memory (a marker, a file item, or nothing left). A stream item stages its next piece here and
  // may throw ("TNetBufferStream.ReadBuffer File Eof").
  virtual const char* GetSendData(uint32_t MaxSize, uint32_t& Cnt);

  TNetBufferType BufferType() const { return FBufferType; }
  bool IsDone() { return GetBufferSize() <= 0; }

  TNetBufferType FBufferType;
  TNetBufferItem BufferItem;
  // Unsent bytes of this item counted in its queue's QueuedBytes.
  int64_t FQueuedSize = 0;
};

class TNetBufferShareMem : public TNetBufferBase {
 public:
  // Takes a reference on StreamBuf; count < 1 or beyond the size means the whole stream.
  TNetBufferShareMem(TSharedMemory* StreamBuf, int64_t count);
  ~TNetBufferShareMem() override;
  int64_t GetBufferSize() override { return FCount - FSended; }
  void Extract(uint32_t Count) override { FSended += Count; }
  const char* GetSendData(uint32_t MaxSize, uint32_t& Cnt) override;

  TSharedMemory* FStream;
  int64_t FCount;
  int64_t FSended = 0;
};

class TNetBufferSharedBuffer : public TNetBufferBase {
 public:
  // Takes a use of the shared buffer (data pointer from GetSharedBuffer).
  TNetBufferSharedBuffer(const void* SharedBuffer, uint32_t Count, uint32_t Offset);
  ~TNetBufferSharedBuffer() override;
  int64_t GetBufferSize() override { return static_cast<int64_t>(FCount) - FSended; }
  void Extract(uint32_t Count) override { FSended += Count; }
  const char* GetSendData(uint32_t MaxSize, uint32_t& Cnt) override;

  const char* FBuffer;
  uint32_t FOffset;
  uint32_t FCount;
  uint32_t FSended = 0;
};

class TNetBufferStream : public TNetBufferBase {
 public:
  // Owns AStream. ACount 0: from AOffset to the end. The stream is positioned at AOffset.
  TNetBufferStream(std::unique_ptr<TNetStream> AStream, int64_t AOffset, int64_t ACount);
  // Shared memory is sent by reference: throws std::invalid_argument
  // ("TNetBufferStream can not be TSharedMemory").
  TNetBufferStream(TSharedMemory* AStream, int64_t AOffset, int64_t ACount);
  ~TNetBufferStream() override;
  int64_t GetBufferSize() override { return FCount - FCompleted; }
  void Extract(uint32_t Count) override;
  const char* GetSendData(uint32_t MaxSize, uint32_t& Cnt) override;
  // The unsent rest of the staged piece, or a freshly staged one. Throws std::runtime_error
  // ("TNetBufferStream.ReadBuffer File Eof") when the stream runs dry before its count.
  const char* ReadBuffer(uint32_t& Cnt);

  std::unique_ptr<TNetStream> FStream;
  int64_t FOffset;
  int64_t FCount;
  int64_t FCompleted = 0;
  std::unique_ptr<char[]> FBuffer;
  const char* FLastReadBuffer = nullptr;
  uint32_t FCntExtractFromLastReadBuffer = 0;
  uint32_t FLastReadBufferCnt = 0;
};

// A range of a file, sent with sendfile from the page cache.
class TNetBufferFile : public TNetBufferBase {
 public:
  // Opens the file for reading. _Count 0: from _Offset to the end of the file. A file that cannot
  // be opened is not an error here: the send raises (the connection logs and closes).
  TNetBufferFile(const std::string& F, int64_t _Offset, int64_t _Count);
  // Takes ownership of an open descriptor (the caller's dup) and sends exactly _Count bytes from
  // _Offset: what the caller sized with fstat is what goes, whatever happens to the name.
  TNetBufferFile(int OwnedFd, int64_t _Offset, int64_t _Count, std::string Name);
  ~TNetBufferFile() override;
  int64_t GetBufferSize() override { return FCount - FSended; }
  void Extract(uint32_t Count) override { FSended += Count; }
  // Sends up to MaxSize bytes of the rest of the range to the socket (no signal on a broken
  // connection); the result and errno as from sendfile (-1 with EAGAIN when the socket is full).
  // Bytes sent are NOT recorded: call Extract. Throws std::runtime_error when the file cannot
  // supply its announced range (not opened, shorter than announced, read error).
  ssize_t SendTo(int Socket, uint32_t MaxSize);
  bool IsOpen() const { return FhFile >= 0; }

  std::string FFileName;
  int64_t FOffset;
  int64_t FCount;
  int64_t FSended = 0;
  int FhFile = -1;
  int FOpenError = 0;
};

// Bytes copied into a block allocated together with the item (one allocation). Frames written
// directly go here; later ones are appended while the block has room.
class TNetBufferBytes : public TNetBufferBase {
 public:
  // Room for at least Capacity bytes (rounded up to kNetBytesBlockSize in all).
  static std::unique_ptr<TNetBufferBytes> Make(size_t Capacity);
  int64_t GetBufferSize() override { return static_cast<int64_t>(FCount - FSended); }
  void Extract(uint32_t Count) override { FSended += Count; }
  const char* GetSendData(uint32_t MaxSize, uint32_t& Cnt) override;
  size_t Room() const { return FCapacity - FCount; }
  // Where the next n bytes go (the caller checked Room); they count as queued from here on.
  char* Append(size_t n) {
    char* at = Data() + FCount;
    FCount += n;
    return at;
  }

  struct TRoom {
    size_t Bytes;
  };
  static void* operator new(size_t Size, TRoom Extra) { return ::operator new(Size + Extra.Bytes); }
  static void operator delete(void* p, TRoom) { ::operator delete(p); }
  static void operator delete(void* p) { ::operator delete(p); }

 private:
  explicit TNetBufferBytes(size_t Capacity) : TNetBufferBase(nbtBytes), FCapacity(Capacity) {}
  char* Data() { return reinterpret_cast<char*>(this + 1); }

  size_t FCapacity;
  size_t FCount = 0;
  size_t FSended = 0;
};

// A marker: its turn comes when everything queued before it is sent.
class TNetBufferUserTag : public TNetBufferBase {
 public:
  explicit TNetBufferUserTag(uint32_t Tag);
  int64_t GetBufferSize() override { return 0; }
  void Extract(uint32_t) override {}

  uint32_t FUserTag;
  bool FIsSystem = false;
};

// Items taken off a queue, freed together when the list is cleared or goes (outside the
// connection's lock). Chained through the items' own links: collecting them allocates nothing.
class TNetBufferFreeList {
 public:
  TNetBufferFreeList() = default;
  ~TNetBufferFreeList() { clear(); }
  TNetBufferFreeList(const TNetBufferFreeList&) = delete;
  TNetBufferFreeList& operator=(const TNetBufferFreeList&) = delete;

  // Adds Item in front.
  void Add(std::unique_ptr<TNetBufferBase> Item);
  // The front item, handed over (null when empty).
  std::unique_ptr<TNetBufferBase> TakeFirst();
  bool empty() const { return FFirst == nullptr; }
  size_t size() const { return FCount; }
  void clear();

 private:
  TNetBufferItem* FFirst = nullptr;
  size_t FCount = 0;
};

class TNetBuffersEx {
 public:
  TNetBuffersEx() = default;
  ~TNetBuffersEx();
  TNetBuffersEx(const TNetBuffersEx&) = delete;
  TNetBuffersEx& operator=(const TNetBuffersEx&) = delete;

  // Appends the item; gives the new count.
  uint32_t AddBuffer(std::unique_ptr<TNetBufferBase> Buffer);
  TNetBufferItem* GetFirst() const { return FFirst; }
  TNetBufferBase* First() const { return FFirst ? FFirst->Buffer : nullptr; }
  TNetBufferBase* Last() const { return FLast ? FLast->Buffer : nullptr; }
  // Records that n bytes were appended to Item (a queued bytes item): they count as queued.
  void Grew(TNetBufferBase* Item, int64_t n);
  // Unlinks the first item into FreeObjs for the caller to free later (outside its lock);
  // without a list the item is freed at once.
  void RemoveFirst(TNetBufferFreeList* FreeObjs);
  // Unlinks the first item and hands it over.
  std::unique_ptr<TNetBufferBase> TakeFirst();
  uint32_t BufferCount() const { return FCount.load(std::memory_order_acquire); }
  // Unsent bytes the queue holds in memory (shared memory, shared buffer and bytes items; files and
  // streams hold no more than a staging block and are not counted): the figure a connection
  // compares with its cap before it reads more from a slow reader. Kept exact by ExtractSent; bytes
  // recorded through an item's own Extract leave the queue with the item.
  int64_t QueuedBytes() const { return FQueuedBytes.load(std::memory_order_acquire); }

  // For one gathered send (sendmsg/writev): fills iov with the next bytes of the leading in-memory
  // items (shared memory, shared buffer, the staged piece of a stream item), stopping before a
  // marker or a file item, after a stream item that is not finished by its staged piece, at
  // MaxIov pieces or at MaxBytes in total. Gives the number of pieces (0 when the first item is a
  // marker or a file item, or the queue is empty). May throw as a stream item's ReadBuffer does.
  int GatherSendData(struct iovec* iov, int MaxIov, size_t MaxBytes);
  // Records Sent bytes across the leading items in order; items that are done move to FreeObjs
  // (freed at once without a list). Markers are never passed over.
  void ExtractSent(size_t Sent, TNetBufferFreeList* FreeObjs);

 private:
  TNetBufferItem* FFirst = nullptr;
  TNetBufferItem* FLast = nullptr;
  std::atomic<uint32_t> FCount{0};
  std::atomic<int64_t> FQueuedBytes{0};
};
