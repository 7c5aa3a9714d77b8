/*
 * Received bytes are kept in a list of chunks drawn from a shared pool and handed out as lines,
 * stream writes or filled buffers. A reader installs one filter with GetLine, GetStream or
 * GetBuffer, which first runs over the bytes already held. The receiving side then alternates
 * GetReceiveRoom, or GetChunk, with Input, which counts the new bytes and runs the filter again. A
 * satisfied filter is removed before its callback runs, so the callback can install the next one.
 * The buffer's recursive lock is held throughout, callbacks included; the pool has a lock of its
 * own.
 */
#include "runtime/net/NetChunk.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"

namespace {

constexpr const char* kAddOverflow = "Chunk Add OverFlow Buf Size";
constexpr const char* kExtractOverflow = "Chunk Extract OverFlow Data Size";
constexpr const char* kFilterBusy = "ChunkedBuffer already in a Filter";
// Bound for one run of a stream filter that was given neither a count nor AnyMax.
constexpr int64_t kNoStreamLimit = INT32_MAX;

}  // namespace

// ---- TChunck ----

TChunck::TChunck(TChunkedBuffer* owner, bool pooled) : FPooled(pooled), FOwner(owner) { FchuckItem.chunk = this; }

// Counts bytes already written behind the old end; it copies nothing. Comparing with the room
// left, rather than adding first, keeps a huge count from wrapping around. The owner's FSize grows
// along, so it stays the sum of unread bytes over its chunks.
void TChunck::Add(uint32_t count) {
  if (count > FBufSize - FAvailabled) {
    SysLog().LogByTime(std::string("Exception.Create ERROR:") + kAddOverflow + " ");
    throw std::overflow_error(kAddOverflow);
  }
  FAvailabled += count;
  if (FOwner) FOwner->FSize += count;
}

// Moves the read mark on. Once everything is read, Reset may make the start of the block writable
// again, so a pointer from GetData must be used before this call, as the filters do.
void TChunck::Extract(uint32_t count) {
  if (count > FAvailabled - FReaded) {
    SysLog().LogByTime(std::string("Exception.Create ERROR:") + kExtractOverflow + " ");
    throw std::overflow_error(kExtractOverflow);
  }
  FReaded += count;
  if (FOwner) FOwner->FSize -= count;
  // Filled again from its start, unless bytes are being received behind the old end right now.
  if (FReaded == FAvailabled && !FReceiving) Reset();
}

// Leaves the owner's FSize and chunk list alone: the caller unlinks the chunk, and outside the
// destructor only chunks with no unread bytes come here.
void TChunck::Free() {
  FOwner = nullptr;
  FReceiving = false;
  if (FPooled)
    ChunkPool().Push(this);
  else
    delete this;
}

// ---- TChunkPool ----

TChunkPool::TChunkPool() = default;

// Reaches only the chunks waiting in the free list; those still held by a buffer are not linked
// here.
TChunkPool::~TChunkPool() {
  std::lock_guard<std::mutex> guard(FSection);
  TChunkPoolItem* item = FRoot.Next;
  while (item) {
    TChunkPoolItem* next = item->Next;
    delete item->chunk;
    item = next;
  }
  FRoot.Next = nullptr;
}

// Takes a waiting chunk first, then makes a pooled one while fewer than kChunkPoolMax exist.
// Beyond that the chunk is unpooled: it serves the same way, but Free deletes it. FChunkCount
// covers pooled chunks both in use and waiting.
TChunck* TChunkPool::GetChunk(TChunkedBuffer* owner) {
  TChunck* chunk = nullptr;
  {
    std::lock_guard<std::mutex> guard(FSection);
    if (TChunkPoolItem* item = FRoot.Next) {
      FRoot.Next = item->Next;
      item->Next = nullptr;
      --FFreeCount;
      chunk = item->chunk;
      chunk->FOwner = owner;
      chunk->Reset();
      return chunk;
    }
    if (FChunkCount < kChunkPoolMax) {
      ++FChunkCount;
      return new TChunck(owner, true);
    }
  }
  return new TChunck(owner, false);
}

// The link lives inside the chunk, so returning one allocates nothing. A surplus chunk leaves the
// count under the lock but is deleted after it is released, keeping heap work out of the locked
// part.
void TChunkPool::Push(TChunck* chunk) {
  if (!chunk || !chunk->FPooled) return;
  {
    std::lock_guard<std::mutex> guard(FSection);
    if (FFreeCount < kChunkPoolMaxFree) {
      chunk->FchuckItem.Next = FRoot.Next;
      FRoot.Next = &chunk->FchuckItem;
      ++FFreeCount;
      return;
    }
    // Enough are waiting: what a wave of connections took goes back to the heap.
    --FChunkCount;
  }
  delete chunk;
}

uint32_t TChunkPool::ChunkCount() {
  std::lock_guard<std::mutex> guard(FSection);
  return FChunkCount;
}

uint32_t TChunkPool::FreeCount() {
  std::lock_guard<std::mutex> guard(FSection);
  return FFreeCount;
}

TChunkPool& ChunkPool() {
  // Allocated once and never deleted, so buffers destroyed late in program exit can still return
  // their chunks.
  static TChunkPool* pool = new TChunkPool();
  return *pool;
}

// ---- TChunkedBuffer ----

namespace {

// Marks a callback in progress for as long as it runs, also when it throws.
class TDeliveryScope {
 public:
  // A depth rather than a flag, since a callback may feed the buffer and cause a nested delivery.
  explicit TDeliveryScope(int& depth) : FDepth(depth) { ++FDepth; }
  ~TDeliveryScope() { --FDepth; }
  TDeliveryScope(const TDeliveryScope&) = delete;
  TDeliveryScope& operator=(const TDeliveryScope&) = delete;

 private:
  int& FDepth;
};

}  // namespace

TChunkedBuffer::~TChunkedBuffer() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (TChunck* chunk : FChunks) chunk->Free();
  FChunks.clear();
}

// Gives the chunk for the next receive, which is the last in the list so that bytes stay in order.
// An empty last chunk is rewound to regain its full room; one with kChunkMinFreeRoom or less left
// is followed by a new chunk. FReceiving keeps Extract and DisposeChunks from rewinding or freeing
// it until Input.
TChunck* TChunkedBuffer::GetChunk() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FRecvChunk) FRecvChunk->FReceiving = false;
  TChunck* last = LastChunk();
  if (last && last->GetDataSize() == 0) last->Reset();
  if (!last || last->GetBufSize() <= kChunkMinFreeRoom) {
    last = ChunkPool().GetChunk(this);
    FChunks.push_back(last);
  }
  last->FReceiving = true;
  FRecvChunk = last;
  FRecvTarget = rtChunk;
  return last;
}

// Chooses where the next receive writes and notes it in FRecvTarget for Input. False means nothing
// should be received now.
bool TChunkedBuffer::GetReceiveRoom(char*& Buf, uint32_t& Size) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  Buf = nullptr;
  Size = 0;
  if (FCurrentFilter == cfBuffer) {
    TNetBufferPreparedContext& ctx = BufferContext();
    if (ctx.Completed >= ctx.BufferMax || !ctx.Buffer) return false;
    // Straight into the caller's buffer only when it wants at least a chunk: that saves a copy of
    // a large body, while small reads (frame headers, short heads) would cost a receive call each.
    if (ctx.BufferMax - ctx.Completed >= kDirectReceiveMin) {
      if (FRecvChunk) FRecvChunk->FReceiving = false;
      FRecvChunk = nullptr;
      // Order is kept although the chunks are bypassed, because running the filter has already
      // moved the held bytes into this buffer.
      Buf = ctx.Buffer + ctx.Completed;
      Size = ctx.BufferMax - ctx.Completed;
      FRecvTarget = rtBuffer;
      return true;
    }
  }
  // The halt size applies only while no filter waits. An installed filter may need more bytes than
  // that to finish, and refusing room would leave it pending for good.
  if (FCurrentFilter == cfNone && FSize >= FHaltSize) return false;
  TChunck* chunk = GetChunk();
  Buf = chunk->GetBuf();
  Size = chunk->GetBufSize();
  return Buf != nullptr && Size > 0;
}

// Reports count bytes received into the room last given out. The target is used once; without one,
// the bytes are taken as lying behind the end of the last chunk.
TNetChunkGetState TChunkedBuffer::Input(uint32_t count) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TRecvTarget target = FRecvTarget;
  FRecvTarget = rtNone;
  if (target == rtBuffer) {
    // The buffer filter the room belonged to is gone, so the bytes have no place to be counted.
    if (FCurrentFilter != cfBuffer) return ncgsFailed;
    TNetBufferPreparedContext& ctx = BufferContext();
    ctx.Completed += std::min(count, ctx.BufferMax - ctx.Completed);
    return RunInstalled(CheckBufferContext());
  }
  TChunck* chunk = target == rtChunk ? FRecvChunk : LastChunk();
  FRecvChunk = nullptr;
  if (!chunk) {
    if (count == 0) return FCurrentFilter == cfNone ? ncgsAvailable : ncgsPending;
    SysLog().LogByTime(std::string("Exception.Create ERROR:") + kAddOverflow + " ");
    throw std::overflow_error(kAddOverflow);
  }
  chunk->FReceiving = false;
  chunk->Add(count);
  if (FCurrentFilter == cfNone) return ncgsAvailable;
  return RunInstalled(RunFilter(count));
}

// Only one filter can wait at a time. Callbacks pass this check because their filter was cleared
// before they were called.
void TChunkedBuffer::CheckFilterBusy() {
  if (FCurrentFilter != cfNone) {
    SysLog().LogByTime(std::string("Exception.Create ERROR:") + kFilterBusy + " ");
    throw std::logic_error(kFilterBusy);
  }
}

TNetChunkGetState TChunkedBuffer::GetLine(TNetLinePrepared OnPrepared, uint32_t MaxLength, bool WithEof) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  CheckFilterBusy();
  TNetLinePreparedContext& ctx = FContext.emplace<TNetLinePreparedContext>();
  ctx.Notify = std::move(OnPrepared);
  ctx.MaxLength = MaxLength;
  ctx.WithEof = WithEof;
  FCurrentFilter = cfLine;
  FFilterFirestCheck = true;
  return StartInstalled();
}

TNetChunkGetState TChunkedBuffer::GetStream(TNetStreamPrepared OnPrepared, TSharedMemory* stream, int64_t count,
                                            uint32_t AnyMax) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  CheckFilterBusy();
  TNetStreamPreparedContext& ctx = FContext.emplace<TNetStreamPreparedContext>();
  ctx.Notify = std::move(OnPrepared);
  ctx.stream = stream;
  ctx.count = count;
  ctx.AnyMax = AnyMax;
  // Starts from what the stream already holds, so the figure is its total: 100 bytes present and
  // 30 written give 130.
  FViewStreamSize = stream ? stream->Size() : 0;
  FCurrentFilter = cfStream;
  FFilterFirestCheck = true;
  return StartInstalled();
}

TNetChunkGetState TChunkedBuffer::GetBuffer(TNetBufferPrepared OnPrepared, char* Buffer, uint32_t count,
                                            uint32_t AnyMax, TSharedMemory* SharedStream,
                                            TNetStreamPrepared OnStream) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  CheckFilterBusy();
  TNetBufferPreparedContext& ctx = FContext.emplace<TNetBufferPreparedContext>();
  ctx.Notify = std::move(OnPrepared);
  ctx.Buffer = Buffer;
  ctx.count = count;
  ctx.AnyMax = AnyMax;
  // An exact count wins as the size limit. With count 0 and AnyMax 100, up to 100 bytes fit, and
  // 20 arriving first are delivered as 20.
  ctx.BufferMax = count != 0 ? count : AnyMax;
  ctx.Completed = 0;
  ctx.SharedStream = SharedStream;
  ctx.StreamNotify = std::move(OnStream);
  FCurrentFilter = cfBuffer;
  FFilterFirestCheck = true;
  return StartInstalled();
}

TNetChunkGetState TChunkedBuffer::StartInstalled() {
  // Installed from inside a callback: the delivering run takes it up once the callback returns.
  if (FDelivering > 0) {
    FInstalledInCallback = true;
    return ncgsPending;
  }
  return RunInstalled(RunFilter(0));
}

// Runs filters installed by callbacks one after another in a loop, so a long series of short lines
// already held does not deepen the stack. A nested call leaves the work to the outermost run,
// where FDelivering is back at 0.
TNetChunkGetState TChunkedBuffer::RunInstalled(TNetChunkGetState state) {
  while (state != ncgsFailed && FInstalledInCallback && FDelivering == 0) {
    FInstalledInCallback = false;
    state = RunFilter(0);
  }
  return state;
}

TNetChunkGetState TChunkedBuffer::RunFilter(uint32_t added) {
  switch (FCurrentFilter) {
    case cfLine:
      return PrepareLine(added);
    case cfStream:
      return PrepareStream();
    case cfBuffer:
      FFilterFirestCheck = false;
      CpyDataFromChunkToBuffer();
      return CheckBufferContext();
    case cfNone:
      break;
  }
  return ncgsAvailable;
}

// Looks for CR LF, remembering across calls how far it got, so each received byte is scanned once.
// MaxLength includes the CR LF. A line that is too long leaves its bytes and the filter in place,
// and later calls fail again.
TNetChunkGetState TChunkedBuffer::PrepareLine(uint32_t added) {
  TNetLinePreparedContext& ctx = LineContext();
  bool found = false;
  // Scans n bytes; stops at the first CR LF or once the line is too long.
  auto scan = [&](const char* p, uint32_t n) {
    while (n > 0 && !found && ctx.CheckedLen <= ctx.MaxLength) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
      if (!lf) {
        ctx.CheckedLen += n;
        ctx.LastWasCR = p[n - 1] == '\r';
        return;
      }
      uint32_t k = static_cast<uint32_t>(lf - p);
      // The pair may be split between receives: after "GET /" and CR, CheckedLen is 6 and
      // LastWasCR is set; a lone LF next has k 0, still counts as the end and makes 7. An LF
      // without CR before it is part of the line.
      bool crBefore = k > 0 ? p[k - 1] == '\r' : ctx.LastWasCR;
      ctx.CheckedLen += k + 1;
      ctx.LastWasCR = false;
      if (crBefore) found = true;
      p += k + 1;
      n -= k + 1;
    }
  };
  if (ctx.CheckedLen > ctx.MaxLength && !FFilterFirestCheck) return ncgsFailed;
  if (FFilterFirestCheck) {
    FFilterFirestCheck = false;
    ctx.CheckedLen = 0;
    ctx.LastWasCR = false;
    for (TChunck* chunk : FChunks) {
      if (found || ctx.CheckedLen > ctx.MaxLength) break;
      if (chunk->GetDataSize() > 0) scan(chunk->GetData(), chunk->GetDataSize());
    }
  } else if (added > 0) {
    TChunck* last = LastChunk();
    // New bytes sit at the end of the last chunk, so the scan starts added bytes before
    // FAvailabled.
    if (last && last->GetDataSize() >= added) scan(last->FBuf + last->FAvailabled - added, added);
  }
  if (ctx.MaxLength < ctx.CheckedLen) return ncgsFailed;
  if (!found) return ncgsPending;

  uint32_t total = ctx.CheckedLen;
  // total is what leaves the chunks, keep what reaches the caller. For that 7-byte line without
  // its end, chunks of 6 and 1 give 5 bytes from the first and none from the second, yet both are
  // emptied.
  uint32_t keep = ctx.WithEof ? total : total - 2;
  // The buffer's own line keeps its room from line to line; the callback gets it by reference
  // and the next line is taken only after the callback has returned.
  std::string& line = FLine;
  line.clear();
  line.reserve(keep);
  for (TChunck* chunk : FChunks) {
    if (total == 0) break;
    uint32_t size = chunk->GetDataSize();
    if (size == 0) continue;
    uint32_t take = std::min(size, total);
    if (keep > 0) {
      uint32_t part = std::min(take, keep);
      line.append(chunk->GetData(), part);
      keep -= part;
    }
    chunk->Extract(take);
    total -= take;
  }
  DisposeChunks();
  // The callback is moved out before the context is replaced, which destroys what ctx refers to.
  // With the filter cleared too, the callback can install another.
  TNetLinePrepared notify = std::move(ctx.Notify);
  FContext.emplace<std::monostate>();
  FCurrentFilter = cfNone;
  if (notify) {
    TDeliveryScope scope(FDelivering);
    notify(this, line);
  }
  return ncgsAvailable;
}

TNetChunkGetState TChunkedBuffer::PrepareStream() {
  TNetStreamPreparedContext& ctx = StreamContext();
  FFilterFirestCheck = false;
  // With count 10 and 4 bytes written, want is 6; a chunk holding 8 gives 6 and keeps 2 for the
  // next filter.
  int64_t want = ctx.count > 0 ? ctx.count - ctx.Completed : (ctx.AnyMax > 0 ? ctx.AnyMax : kNoStreamLimit);
  for (TChunck* chunk : FChunks) {
    if (want <= 0) break;
    uint32_t size = chunk->GetDataSize();
    if (size == 0) continue;
    uint32_t n = static_cast<uint32_t>(std::min<int64_t>(size, want));
    try {
      if (!ctx.stream) throw std::invalid_argument("no stream");
      ctx.stream->Write(chunk->GetData(), n);
    } catch (const std::exception&) {
      // The chunk that failed keeps its bytes, since Extract comes after the write. Chunks written
      // before it are already consumed, and the filter stays installed.
      SysLog().LogByTime("Exception.Create ERROR:StreamWriteError ");
      DisposeChunks();
      return ncgsFailed;
    }
    chunk->Extract(n);
    ctx.Completed += n;
    FViewStreamSize += n;
    want -= n;
  }
  DisposeChunks();
  // An exact count waits until it is complete; otherwise the first bytes written are enough.
  bool delivered = ctx.count > 0 ? ctx.Completed >= ctx.count : ctx.Completed > 0;
  if (!delivered) return ncgsPending;
  TNetStreamPrepared notify = std::move(ctx.Notify);
  TSharedMemory* stream = ctx.stream;
  // The reading stream's size (FViewStreamSize) stays readable after delivery.
  FContext.emplace<std::monostate>();
  FCurrentFilter = cfNone;
  if (notify) {
    TDeliveryScope scope(FDelivering);
    notify(this, stream);
  }
  return ncgsAvailable;
}

void TChunkedBuffer::CpyDataFromChunkToBuffer() {
  TNetBufferPreparedContext& ctx = BufferContext();
  if (FSize == 0 || !ctx.Buffer) return;
  for (TChunck* chunk : FChunks) {
    if (ctx.Completed >= ctx.BufferMax) break;
    uint32_t size = chunk->GetDataSize();
    if (size == 0) continue;
    // Bytes beyond BufferMax stay in the chunk for whichever filter comes next.
    uint32_t n = std::min(size, ctx.BufferMax - ctx.Completed);
    std::memcpy(ctx.Buffer + ctx.Completed, chunk->GetData(), n);
    chunk->Extract(n);
    ctx.Completed += n;
  }
  DisposeChunks();
}

// Delivers once the buffer filter has enough: any byte when AnyMax is set, otherwise the full
// count. With a SharedStream only StreamNotify is called, and Notify is passed over.
TNetChunkGetState TChunkedBuffer::CheckBufferContext() {
  TNetBufferPreparedContext& ctx = BufferContext();
  if (ctx.Completed < 1) return ncgsPending;
  if (ctx.AnyMax == 0 && ctx.Completed < ctx.count) return ncgsPending;
  TNetBufferPreparedContext done = std::move(ctx);
  FContext.emplace<std::monostate>();
  FCurrentFilter = cfNone;
  TDeliveryScope scope(FDelivering);
  if (done.SharedStream) {
    if (done.StreamNotify) done.StreamNotify(this, done.SharedStream);
  } else if (done.Notify) {
    done.Notify(this, done.Buffer, done.Completed);
  }
  return ncgsAvailable;
}

// Frees the leading chunks that are read out, stopping at one with data or a receive under way,
// and keeps the last even when empty so the next receive can reuse it. Sizes 0, 0, 5 leave one
// chunk. It erases from FChunks, so it must not be called while looping over the list.
void TChunkedBuffer::DisposeChunks() {
  if (FChunks.size() < 2) return;
  size_t keepFrom = 0;
  while (keepFrom + 1 < FChunks.size() && FChunks[keepFrom]->GetDataSize() == 0 && !FChunks[keepFrom]->FReceiving)
    ++keepFrom;
  if (keepFrom == 0) return;
  for (size_t i = 0; i < keepFrom; ++i) FChunks[i]->Free();
  FChunks.erase(FChunks.begin(), FChunks.begin() + static_cast<std::ptrdiff_t>(keepFrom));
}

bool TChunkedBuffer::IsBufferFilter() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FCurrentFilter == cfBuffer;
}

// Giving out this pointer also directs the next Input to the buffer. The caller may write at most
// BufferFilter_BufferSize bytes there.
char* TChunkedBuffer::BufferFilter_Buffer() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FCurrentFilter != cfBuffer || !BufferContext().Buffer) return nullptr;
  if (FRecvChunk) FRecvChunk->FReceiving = false;
  FRecvChunk = nullptr;
  FRecvTarget = rtBuffer;
  return BufferContext().Buffer + BufferContext().Completed;
}

uint32_t TChunkedBuffer::BufferFilter_BufferSize() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FCurrentFilter != cfBuffer) return 0;
  return BufferContext().BufferMax - BufferContext().Completed;
}

int64_t TChunkedBuffer::GetReadingStreamSize() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FViewStreamSize;
}

void TChunkedBuffer::ResetReadingStreamSize() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FViewStreamSize = 0;
}

TBufferFilter TChunkedBuffer::CurrentFilter() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FCurrentFilter;
}

uint32_t TChunkedBuffer::GetSize() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FSize;
}

uint32_t TChunkedBuffer::ChunkCount() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return static_cast<uint32_t>(FChunks.size());
}

// Takes effect at the next GetReceiveRoom; bytes already held above the new size are kept.
void TChunkedBuffer::SetHaltSize(uint32_t size) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  FHaltSize = size;
}

void TChunkedBuffer::ReleaseLineRoom() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Left alone during a callback, which may still be reading the line by reference. Swapping with
  // an empty string gives up the storage, which clear would keep.
  if (FDelivering == 0) std::string().swap(FLine);
  // The chunk list keeps its room between reads; idle with nothing held it goes too.
  if (FChunks.empty()) std::vector<TChunck*>().swap(FChunks);
}

uint32_t TChunkedBuffer::HaltSize() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return FHaltSize;
}

// Unlike DisposeChunks, this frees empty chunks anywhere in the list, the last included. No
// receive into a chunk may be under way, because the chunk handed out for it can be freed here.
void TChunkedBuffer::ReleaseEmptyChunks() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FRecvChunk) FRecvChunk->FReceiving = false;
  FRecvChunk = nullptr;
  if (FRecvTarget == rtChunk) FRecvTarget = rtNone;
  // Compacted in place: the list keeps its room.
  size_t kept = 0;
  // Sizes 0, 5, 0, 3 become 5, 3 in the same order. kept never passes the chunk being looked at,
  // so no entry is overwritten before it is read.
  for (TChunck* chunk : FChunks) {
    if (chunk->GetDataSize() == 0)
      chunk->Free();
    else
      FChunks[kept++] = chunk;
  }
  FChunks.resize(kept);
  // An idle connection keeps no long line's room.
  if (FLine.capacity() > kLineRoomKept) std::string().swap(FLine);
}
