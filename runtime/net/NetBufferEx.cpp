/*
 * Queues data of different kinds (memory blocks, streams, files, tags) for a socket and keeps
 * track of how much of each has gone out. The sender collects the unsent bytes at the front with
 * GatherSendData, writes them, and reports the number written to ExtractSent, which advances the
 * items and removes the finished ones. Files are not gathered but go out through SendTo, and tags
 * carry no bytes; both end a gathered piece, so the order of the queue is kept. The queue owns its
 * items and chains them through a link inside each one.
 */
#include "runtime/net/NetBufferEx.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "runtime/base/SharedMemory.h"

namespace {

int64_t FileSizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// sendfile has no MSG_NOSIGNAL: unless the process ignores SIGPIPE, block it on this thread for
// the call and swallow the one a broken connection raised, so the send fails with EPIPE instead.
ssize_t SendFileNoSignal(int socket, int file, off_t* offset, size_t count) {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
    return ::sendfile(socket, file, offset, count);
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  // A SIGPIPE that was already pending does not come from this send, so it is left in place for
  // whoever is to handle it.
  bool wasPending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  ssize_t r = ::sendfile(socket, file, offset, count);
  int err = errno;
  if (r < 0 && err == EPIPE && !wasPending) {
    const struct timespec zero {};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  // The calls above may have changed errno, and SendTo reads it to tell an interrupted send from
  // other failures.
  errno = err;
  return r;
}

}  // namespace

// ---- streams ----

void TNetBytesStream::SetPosition(int64_t pos) {
  FPosition = pos < 0 ? 0 : static_cast<size_t>(pos);
}

size_t TNetBytesStream::Read(void* buffer, size_t n) {
  if (FPosition >= FBytes.size()) return 0;
  size_t take = std::min(n, FBytes.size() - FPosition);
  std::memcpy(buffer, FBytes.data() + FPosition, take);
  FPosition += take;
  return take;
}

TNetFileStream::TNetFileStream(const std::string& fileName) {
  FHandle = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (FHandle < 0) throw std::runtime_error("Cannot open file " + fileName);
}

TNetFileStream::~TNetFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

int64_t TNetFileStream::Size() { return FileSizeOf(FHandle); }

size_t TNetFileStream::Read(void* buffer, size_t n) {
  ssize_t r;
  do {
    // pread works at FPosition and leaves the descriptor's own offset alone. A read error gives 0
    // below just as the end of the file does, so the result does not tell them apart.
    r = ::pread(FHandle, buffer, n, FPosition);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return 0;
  FPosition += r;
  return static_cast<size_t>(r);
}

// ---- items ----

TNetBufferBase::TNetBufferBase(TNetBufferType type) : FBufferType(type) { BufferItem.Buffer = this; }

const char* TNetBufferBase::GetSendData(uint32_t, uint32_t& Cnt) {
  Cnt = 0;
  return nullptr;
}

TNetBufferShareMem::TNetBufferShareMem(TSharedMemory* StreamBuf, int64_t count)
    : TNetBufferBase(nbtShareMem), FStream(TSharedMemory::AddRef(StreamBuf)) {
  int64_t size = FStream ? FStream->Size() : 0;
  // With 1000 bytes in the memory, count 300 sends 300, while 0, a negative count or 5000 sends
  // all 1000.
  FCount = (count < 1 || count > size) ? size : count;
}

TNetBufferShareMem::~TNetBufferShareMem() { TSharedMemory::Free(FStream); }

const char* TNetBufferShareMem::GetSendData(uint32_t MaxSize, uint32_t& Cnt) {
  Cnt = 0;
  if (!FStream) return nullptr;
  // Always from the start of the memory, whatever the stream's position; a stream cut shorter
  // after it was queued sends what is left of it.
  int64_t end = std::min(FCount, FStream->Size());
  if (end <= FSended || !FStream->Memory()) return nullptr;
  Cnt = static_cast<uint32_t>(std::min<int64_t>(end - FSended, MaxSize));
  return FStream->Memory() + FSended;
}

TNetBufferSharedBuffer::TNetBufferSharedBuffer(const void* SharedBuffer, uint32_t Count, uint32_t Offset)
    : TNetBufferBase(nbtSharedBuffer), FBuffer(static_cast<const char*>(SharedBuffer)), FOffset(Offset), FCount(Count) {
  if (FBuffer) {
    UseSharedBuffer(FBuffer);
    // Never past the end of the block.
    uint32_t length = static_cast<uint32_t>(std::max<int32_t>(GetSharedBufferLength(FBuffer), 0));
    // The offset is cut first so that length - FOffset cannot wrap below zero. In a block of 100
    // bytes, offset 80 with count 50 leaves 20 to send, and offset 150 leaves none.
    if (FOffset > length) FOffset = length;
    FCount = std::min(FCount, length - FOffset);
  } else {
    FCount = 0;
  }
}

TNetBufferSharedBuffer::~TNetBufferSharedBuffer() {
  if (FBuffer) FreeSharedBuffer(FBuffer);
}

const char* TNetBufferSharedBuffer::GetSendData(uint32_t MaxSize, uint32_t& Cnt) {
  Cnt = 0;
  if (!FBuffer || FSended >= FCount) return nullptr;
  Cnt = std::min(FCount - FSended, MaxSize);
  return FBuffer + FOffset + FSended;
}

TNetBufferStream::TNetBufferStream(std::unique_ptr<TNetStream> AStream, int64_t AOffset, int64_t ACount)
    : TNetBufferBase(nbtStream), FStream(std::move(AStream)), FOffset(AOffset), FCount(ACount) {
  if (!FStream) throw std::invalid_argument("TNetBufferStream stream is nil");
  // Count 0 means everything from AOffset on: a stream of 1000 bytes with offset 200 gives 800.
  if (FCount == 0) FCount = std::max<int64_t>(FStream->Size() - AOffset, 0);
  FStream->SetPosition(AOffset);
  FBuffer = std::make_unique<char[]>(kNetStreamStageSize);
}

TNetBufferStream::TNetBufferStream(TSharedMemory*, int64_t, int64_t) : TNetBufferBase(nbtStream), FOffset(0), FCount(0) {
  throw std::invalid_argument("TNetBufferStream can not be TSharedMemory");
}

TNetBufferStream::~TNetBufferStream() = default;

// Both counters must move together: FCompleted follows the whole item, the other one the position
// within the stage, from which ReadBuffer finds the unsent tail.
void TNetBufferStream::Extract(uint32_t Count) {
  FCompleted += Count;
  FCntExtractFromLastReadBuffer += Count;
}

// After a short send the rest of the stage is answered again: with 4096 bytes read and 1000
// extracted, Cnt is 3096 and the pointer starts at byte 1000. FBuffer is refilled once the stage
// is used up, so a pointer handed out stays good until its bytes are extracted.
const char* TNetBufferStream::ReadBuffer(uint32_t& Cnt) {
  if (FLastReadBuffer) {
    if (FCntExtractFromLastReadBuffer < FLastReadBufferCnt) {
      Cnt = FLastReadBufferCnt - FCntExtractFromLastReadBuffer;
      return FLastReadBuffer + FCntExtractFromLastReadBuffer;
    }
    FLastReadBuffer = nullptr;
  }
  int64_t want = std::min<int64_t>(GetBufferSize(), kNetStreamStageSize);
  size_t got = want > 0 ? FStream->Read(FBuffer.get(), static_cast<size_t>(want)) : 0;
  // The item still has bytes to send but the stream gives none, because it ended early or could
  // not be read.
  if (got < 1) throw std::runtime_error("TNetBufferStream.ReadBuffer File Eof");
  FLastReadBuffer = FBuffer.get();
  FLastReadBufferCnt = static_cast<uint32_t>(got);
  FCntExtractFromLastReadBuffer = 0;
  Cnt = FLastReadBufferCnt;
  return FLastReadBuffer;
}

const char* TNetBufferStream::GetSendData(uint32_t MaxSize, uint32_t& Cnt) {
  Cnt = 0;
  if (GetBufferSize() <= 0) return nullptr;
  const char* data = ReadBuffer(Cnt);
  Cnt = std::min(Cnt, MaxSize);
  return data;
}

TNetBufferFile::TNetBufferFile(const std::string& F, int64_t _Offset, int64_t _Count)
    : TNetBufferBase(nbtFile), FFileName(F), FOffset(_Offset < 0 ? 0 : _Offset), FCount(_Count) {
  FhFile = ::open(F.c_str(), O_RDONLY | O_CLOEXEC);
  if (FhFile < 0) {
    FOpenError = errno;
    // Something must remain to go, so that the send reports the missing file.
    if (FCount < 1) FCount = 1;
    return;
  }
  if (FCount == 0) FCount = std::max<int64_t>(FileSizeOf(FhFile) - FOffset, 0);
}

// Takes over the descriptor, which the destructor closes. _Count is used as given; the file's size
// is not asked for here.
TNetBufferFile::TNetBufferFile(int OwnedFd, int64_t _Offset, int64_t _Count, std::string Name)
    : TNetBufferBase(nbtFile), FFileName(std::move(Name)), FOffset(_Offset < 0 ? 0 : _Offset), FCount(_Count),
      FhFile(OwnedFd) {}

TNetBufferFile::~TNetBufferFile() {
  if (FhFile >= 0) ::close(FhFile);
}

ssize_t TNetBufferFile::SendTo(int Socket, uint32_t MaxSize) {
  if (FhFile < 0)
    throw std::runtime_error("TNetBufferFile can not open file " + FFileName + ": " + std::strerror(FOpenError));
  int64_t rest = GetBufferSize();
  if (rest <= 0) return 0;
  // sendfile advances this local copy, not the descriptor's own offset and not FSended. The caller
  // has to report the bytes sent, or the next call sends the same ones again.
  off_t offset = static_cast<off_t>(FOffset + FSended);
  size_t count = static_cast<size_t>(std::min<int64_t>(rest, MaxSize));
  ssize_t r;
  do {
    r = SendFileNoSignal(Socket, FhFile, &offset, count);
  } while (r < 0 && errno == EINTR);
  if (r == 0) throw std::runtime_error("TNetBufferFile.SendTo File Eof: " + FFileName);
  return r;
}

std::unique_ptr<TNetBufferBytes> TNetBufferBytes::Make(size_t Capacity) {
  // Small requests are rounded up so that object and bytes together fill one block: with a block
  // of 1024 and an object of 64, Capacity 100 gives 960 and Capacity 2000 stays 2000. The inner
  // min keeps the unsigned subtraction from wrapping.
  size_t room = std::max(Capacity, kNetBytesBlockSize - std::min(kNetBytesBlockSize, sizeof(TNetBufferBytes)));
  return std::unique_ptr<TNetBufferBytes>(new (TRoom{room}) TNetBufferBytes(room));
}

const char* TNetBufferBytes::GetSendData(uint32_t MaxSize, uint32_t& Cnt) {
  Cnt = 0;
  if (FSended >= FCount) return nullptr;
  Cnt = static_cast<uint32_t>(std::min<size_t>(FCount - FSended, MaxSize));
  return Data() + FSended;
}

TNetBufferUserTag::TNetBufferUserTag(uint32_t Tag) : TNetBufferBase(nbtUserTag), FUserTag(Tag) {}

// ---- freed items ----

void TNetBufferFreeList::Add(std::unique_ptr<TNetBufferBase> Item) {
  if (!Item) return;
  TNetBufferBase* item = Item.release();
  item->BufferItem.Next = FFirst;
  FFirst = &item->BufferItem;
  ++FCount;
}

std::unique_ptr<TNetBufferBase> TNetBufferFreeList::TakeFirst() {
  TNetBufferItem* link = FFirst;
  if (!link) return nullptr;
  FFirst = link->Next;
  link->Next = nullptr;
  --FCount;
  return std::unique_ptr<TNetBufferBase>(link->Buffer);
}

void TNetBufferFreeList::clear() {
  while (TNetBufferItem* link = FFirst) {
    // The link lies inside the item, so Next has to be read before the item is deleted.
    FFirst = link->Next;
    delete link->Buffer;
  }
  FCount = 0;
}

// ---- the queue ----

TNetBuffersEx::~TNetBuffersEx() {
  while (FFirst) RemoveFirst(nullptr);
}

// Appends the item and answers the new length, so 1 means the queue was empty before; for null it
// answers the unchanged length. The counters are atomic but the links are not: calls that change
// or walk the queue must not overlap.
uint32_t TNetBuffersEx::AddBuffer(std::unique_ptr<TNetBufferBase> Buffer) {
  if (!Buffer) return BufferCount();
  TNetBufferBase* item = Buffer.release();
  bool inMemory =
      item->FBufferType == nbtShareMem || item->FBufferType == nbtSharedBuffer || item->FBufferType == nbtBytes;
  // Streams and files count as 0 because their data is not held in memory. The figure is kept in
  // the item, so that later subtractions match what was added here.
  item->FQueuedSize = inMemory ? std::max<int64_t>(item->GetBufferSize(), 0) : 0;
  item->BufferItem.Buffer = item;
  item->BufferItem.Next = nullptr;
  if (FLast)
    FLast->Next = &item->BufferItem;
  else
    FFirst = &item->BufferItem;
  FLast = &item->BufferItem;
  FQueuedBytes.fetch_add(item->FQueuedSize, std::memory_order_acq_rel);
  return FCount.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::unique_ptr<TNetBufferBase> TNetBuffersEx::TakeFirst() {
  TNetBufferItem* link = FFirst;
  if (!link) return nullptr;
  FFirst = link->Next;
  // Without this FLast would still point into the removed item, and the next AddBuffer would write
  // to it.
  if (!FFirst) FLast = nullptr;
  link->Next = nullptr;
  FCount.fetch_sub(1, std::memory_order_acq_rel);
  FQueuedBytes.fetch_sub(link->Buffer->FQueuedSize, std::memory_order_acq_rel);
  return std::unique_ptr<TNetBufferBase>(link->Buffer);
}

// For bytes appended to an item that is already queued: raises the item's figure and the total
// together, so that removal subtracts the right amount.
void TNetBuffersEx::Grew(TNetBufferBase* Item, int64_t n) {
  if (!Item || n <= 0) return;
  Item->FQueuedSize += n;
  FQueuedBytes.fetch_add(n, std::memory_order_acq_rel);
}

// Without FreeObjs the item is destroyed here; with it the destruction is put off until the caller
// empties that list.
void TNetBuffersEx::RemoveFirst(TNetBufferFreeList* FreeObjs) {
  std::unique_ptr<TNetBufferBase> item = TakeFirst();
  if (item && FreeObjs) FreeObjs->Add(std::move(item));
}

// Fills iov without consuming anything; the pointers stay good until the items are extracted or
// removed. With items of 300 and 500 bytes and MaxBytes 600 it fills two entries of 300. It
// answers 0 when a tag or a file is in front, which the caller has to deal with separately.
int TNetBuffersEx::GatherSendData(struct iovec* iov, int MaxIov, size_t MaxBytes) {
  int n = 0;
  size_t total = 0;
  for (TNetBufferItem* link = FFirst; link && n < MaxIov && total < MaxBytes; link = link->Next) {
    TNetBufferBase* item = link->Buffer;
    if (item->FBufferType == nbtUserTag || item->FBufferType == nbtFile) break;
    size_t room = MaxBytes - total;
    uint32_t cnt = 0;
    const char* data = item->GetSendData(static_cast<uint32_t>(std::min<size_t>(room, UINT32_MAX)), cnt);
    if (!data || cnt == 0) break;
    iov[n].iov_base = const_cast<char*>(data);
    iov[n].iov_len = cnt;
    ++n;
    total += cnt;
    // The item's later bytes are not in this piece (a stream's next stage, or the limit).
    if (static_cast<int64_t>(cnt) < item->GetBufferSize()) break;
  }
  return n;
}

// Spreads the bytes written over the items from the front: with items of 300 and 500 bytes, Sent
// 600 removes the first and leaves 200 of the second.
void TNetBuffersEx::ExtractSent(size_t Sent, TNetBufferFreeList* FreeObjs) {
  while (Sent > 0 && FFirst) {
    TNetBufferBase* item = FFirst->Buffer;
    if (item->FBufferType == nbtUserTag) break;
    int64_t rest = item->GetBufferSize();
    if (rest <= 0) break;
    size_t take = static_cast<size_t>(std::min<int64_t>(rest, static_cast<int64_t>(Sent)));
    size_t left = take;
    // Extract takes a 32-bit count, so a larger amount is reported in parts.
    while (left > 0) {
      uint32_t part = static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX));
      item->Extract(part);
      left -= part;
    }
    Sent -= take;
    // Bounded by the item's own figure, so the total does not fall for streams and files, which
    // were queued as 0.
    int64_t counted = std::min<int64_t>(static_cast<int64_t>(take), item->FQueuedSize);
    item->FQueuedSize -= counted;
    FQueuedBytes.fetch_sub(counted, std::memory_order_acq_rel);
    if (item->GetBufferSize() <= 0) RemoveFirst(FreeObjs);
  }
}
