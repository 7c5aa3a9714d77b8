// The receive buffer of a connection: fixed-size chunks from a process-wide pool into which the
// socket is read, and one read filter at a time that takes what its reader asked for: a line
// ending in CR LF, a number of bytes copied into a stream, or a number of bytes copied into (or
// received straight into) a caller's buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

class TSharedMemory;
class TChunkedBuffer;
class TChunck;

inline constexpr uint32_t kChunkSize = 4096;
// A chunk with no more free room than this is not received into; a new one is taken.
inline constexpr uint32_t kChunkMinFreeRoom = 511;
// A buffer read wanting at least this many more bytes receives straight into the caller's buffer.
inline constexpr uint32_t kDirectReceiveMin = kChunkSize;
// Pooled chunks the process creates at most; further chunks are allocated and freed per use.
inline constexpr uint32_t kChunkPoolMax = 10240;
// Free chunks the pool keeps for reuse; one given back beyond them is freed, so a wave of
// connections that has left does not hold its chunks for the rest of the run.
inline constexpr uint32_t kChunkPoolMaxFree = 128;
// Room of the last line a receive buffer keeps while idle; a longer line's is given back.
inline constexpr size_t kLineRoomKept = 1024;
// Unread bytes a receive buffer holds while no filter is installed (its owner is busy) before
// the connection stops reading from the peer until a filter takes them.
inline constexpr uint32_t kChunkedBufferHaltSize = 256 * 1024;

struct TChunkPoolItem {
  TChunck* chunk = nullptr;
  TChunkPoolItem* Next = nullptr;
};

class TChunck {
 public:
  TChunck(TChunkedBuffer* owner, bool pooled);
  TChunck(const TChunck&) = delete;
  TChunck& operator=(const TChunck&) = delete;

  // Where the next received bytes go; nullptr when full.
  char* GetBuf() { return FAvailabled < FBufSize ? FBuf + FAvailabled : nullptr; }
  uint32_t GetBufSize() const { return FBufSize - FAvailabled; }
  // The first unread byte; nullptr when nothing is unread.
  char* GetData() { return FReaded < FAvailabled ? FBuf + FReaded : nullptr; }
  uint32_t GetDataSize() const { return FAvailabled - FReaded; }
  // Throws std::overflow_error ("Chunk Add OverFlow Buf Size") past the block.
  void Add(uint32_t count);
  // Throws std::overflow_error ("Chunk Extract OverFlow Data Size") past the unread bytes.
  void Extract(uint32_t count);
  void Reset() {
    FAvailabled = 0;
    FReaded = 0;
  }
  // A pooled chunk goes back to the pool; another is destroyed.
  void Free();
  bool Pooled() const { return FPooled; }

  uint32_t FAvailabled = 0;
  uint32_t FReaded = 0;
  bool FPooled;
  TChunkedBuffer* FOwner;
  TChunkPoolItem FchuckItem;
  // Set while the connection receives into this chunk: it is not reset under the receive.
  bool FReceiving = false;
  static constexpr uint32_t FBufSize = kChunkSize;
  char FBuf[kChunkSize];

 private:
  friend class TChunkPool;
  ~TChunck() = default;
};

class TChunkPool {
 public:
  TChunkPool();
  ~TChunkPool();
  TChunkPool(const TChunkPool&) = delete;
  TChunkPool& operator=(const TChunkPool&) = delete;

  TChunck* GetChunk(TChunkedBuffer* owner);
  // A pooled chunk returns to the free list, or is destroyed when kChunkPoolMaxFree chunks are
  // free already; an unpooled one is ignored (its caller destroys it).
  void Push(TChunck* chunk);
  uint32_t ChunkCount();
  uint32_t FreeCount();

 private:
  uint32_t FChunkCount = 0;
  uint32_t FFreeCount = 0;
  TChunkPoolItem FRoot;
  std::mutex FSection;
};

// The process-wide pool (never destroyed, so late users at exit stay safe).
TChunkPool& ChunkPool();

enum TNetChunkGetState { ncgsPending = 0, ncgsAvailable = 1, ncgsFailed = 2 };
enum TBufferFilter { cfNone, cfLine, cfStream, cfBuffer };

using TNetLinePrepared = std::function<void(TChunkedBuffer* sender, const std::string& Line)>;
using TNetStreamPrepared = std::function<void(TChunkedBuffer* sender, TSharedMemory* stream)>;
using TNetBufferPrepared = std::function<void(TChunkedBuffer* sender, char* Buffer, uint32_t count)>;

struct TNetLinePreparedContext {
  TNetLinePrepared Notify;
  uint32_t MaxLength = 0;
  bool WithEof = false;
  uint32_t CheckedLen = 0;
  bool LastWasCR = false;
};

struct TNetStreamPreparedContext {
  TNetStreamPrepared Notify;
  TSharedMemory* stream = nullptr;
  int64_t count = 0;
  uint32_t AnyMax = 0;
  int64_t Completed = 0;
};

struct TNetBufferPreparedContext {
  TNetBufferPrepared Notify;
  char* Buffer = nullptr;
  uint32_t count = 0;
  uint32_t AnyMax = 0;
  uint32_t BufferMax = 0;
  uint32_t Completed = 0;
  TSharedMemory* SharedStream = nullptr;
  TNetStreamPrepared StreamNotify;
};

// A connection's receive buffer. Thread-safe: FLock (recursive) guards the chunks and filter
// runs; a delivering filter's callback runs inside it, on the thread that called Input or the
// installer, and may install the next filter. A filter installed from inside a callback runs once
// that callback has returned (so a peer's many short lines never nest callbacks deeply); its
// installer then answers ncgsPending.
class TChunkedBuffer {
 public:
  TChunkedBuffer() = default;
  ~TChunkedBuffer();
  TChunkedBuffer(const TChunkedBuffer&) = delete;
  TChunkedBuffer& operator=(const TChunkedBuffer&) = delete;

  // The chunk to receive into: the last when it has more than kChunkMinFreeRoom bytes free, else
  // a new one from the pool. Receive at GetBuf() for at most GetBufSize() bytes, then Input.
  TChunck* GetChunk();
  // Where the connection receives next: the buffer filter's rest of the caller's buffer, else the
  // free part of the current chunk. False (nothing to receive into) when the buffer filter's
  // buffer is full, or when no filter is installed and kChunkedBufferHaltSize (SetHaltSize)
  // unread bytes are held: the connection halts reading until a filter takes them.
  bool GetReceiveRoom(char*& Buf, uint32_t& Size);
  // The connection received count bytes into the room it was last given (GetReceiveRoom,
  // GetChunk or BufferFilter_Buffer); runs the current filter and gives its state (ncgsAvailable
  // when none is installed: the bytes wait for the next filter).
  TNetChunkGetState Input(uint32_t count);

  // Each throws std::logic_error ("ChunkedBuffer already in a Filter") while another filter is
  // installed, installs its filter and runs it at once on the bytes already held.
  // A line of at most MaxLength bytes counting its CR LF; WithEof keeps the CR LF.
  TNetChunkGetState GetLine(TNetLinePrepared OnPrepared, uint32_t MaxLength, bool WithEof);
  // count > 0: exactly count bytes; else whatever arrives (at least one byte), at most AnyMax
  // bytes when AnyMax > 0. Written at the stream's position.
  TNetChunkGetState GetStream(TNetStreamPrepared OnPrepared, TSharedMemory* stream, int64_t count,
                              uint32_t AnyMax);
  // count != 0: exactly count bytes (AnyMax 0) or any amount up to count (AnyMax > 0); count 0:
  // any amount up to AnyMax. Delivered to OnStream(SharedStream) when SharedStream is given,
  // else to OnPrepared(Buffer, received).
  TNetChunkGetState GetBuffer(TNetBufferPrepared OnPrepared, char* Buffer, uint32_t count,
                              uint32_t AnyMax, TSharedMemory* SharedStream = nullptr,
                              TNetStreamPrepared OnStream = nullptr);

  bool IsBufferFilter();
  char* BufferFilter_Buffer();
  uint32_t BufferFilter_BufferSize();
  int64_t GetReadingStreamSize();
  void ResetReadingStreamSize();

  TBufferFilter CurrentFilter();
  // Unread bytes held in the chunks.
  uint32_t GetSize();
  uint32_t ChunkCount();
  // 0: nothing is received while no filter is installed (the owner reads only on demand).
  void SetHaltSize(uint32_t size);
  uint32_t HaltSize();
  // Gives every empty chunk back to the pool, the last one too (an idle connection holds none).
  void ReleaseEmptyChunks();
  // Gives back the room of the last line (kept for the next while lines keep coming), unless a
  // line is being delivered, and the room of the chunk list when it holds none.
  void ReleaseLineRoom();

 private:
  friend class TChunck;
  enum TRecvTarget { rtNone, rtChunk, rtBuffer };

  void CheckFilterBusy();
  TNetChunkGetState StartInstalled();
  TNetChunkGetState RunInstalled(TNetChunkGetState state);
  TNetChunkGetState RunFilter(uint32_t added);
  TNetChunkGetState PrepareLine(uint32_t added);
  TNetChunkGetState PrepareStream();
  TNetChunkGetState CheckBufferContext();
  void CpyDataFromChunkToBuffer();
  void DisposeChunks();
  TChunck* LastChunk() { return FChunks.empty() ? nullptr : FChunks.back(); }

  std::recursive_mutex FLock;
  bool FFilterFirestCheck = false;
  uint32_t FSize = 0;
  std::vector<TChunck*> FChunks;  // oldest first
  // Only one filter is installed at a time: its context alone takes room (every idle connection
  // carries one). Reset before a filter's callback runs, so the callback may install the next.
  std::variant<std::monostate, TNetLinePreparedContext, TNetStreamPreparedContext, TNetBufferPreparedContext>
      FContext;
  TNetLinePreparedContext& LineContext() { return std::get<TNetLinePreparedContext>(FContext); }
  TNetStreamPreparedContext& StreamContext() { return std::get<TNetStreamPreparedContext>(FContext); }
  TNetBufferPreparedContext& BufferContext() { return std::get<TNetBufferPreparedContext>(FContext); }
  // Size of the stream being read, kept after its delivery until the next stream filter.
  int64_t FViewStreamSize = 0;
  TBufferFilter FCurrentFilter = cfNone;
  uint32_t FHaltSize = kChunkedBufferHaltSize;
  TRecvTarget FRecvTarget = rtNone;
  TChunck* FRecvChunk = nullptr;
  int FDelivering = 0;
  bool FInstalledInCallback = false;
  std::string FLine;  // the line being delivered
};
