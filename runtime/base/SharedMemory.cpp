// Reference-counted carriers of bytes, the thread class and the text list item.
#include "runtime/base/SharedMemory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>

#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace {
constexpr size_t kMinCapacity = 256;
constexpr const char* kSharedMemoryNotRight =
    "TSharedMemory.BeforeDestruction RefCount<>0 when Destroy! You use TSharedMemory Not Right";
constexpr const char* kSharedBufferNotRight =
    "TSharedBuffer.BeforeDestruction RefCount<>0 when Destroy! You use TSharedBuffer Not Right";
}  // namespace

// ---------------------------------------------------------------- TSharedMemory

TSharedMemory::~TSharedMemory() { std::free(FData); }

TSharedMemory* TSharedMemory::AddRef() {
  // Relaxed order is enough because the caller already holds a reference, so the object can't be
  // destroyed while the count goes up.
  FRefCnt.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void TSharedMemory::Free() {
  // The release half publishes this thread's writes and the acquire half makes the other holders'
  // writes visible to the thread that drops the last reference, before it runs the destructor.
  int32_t before = FRefCnt.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    delete this;
  } else if (before <= 0) {
    // A release too many: keep the object (it is gone or going) and report the fault.
    FRefCnt.fetch_add(1, std::memory_order_relaxed);
    SysLog().LogByTime("TSharedMemory.Free: RefCount<=0, release ignored");
  }
}

void TSharedMemory::Destroy() {
  if (FRefCnt.load(std::memory_order_acquire) != 0) throw std::logic_error(kSharedMemoryNotRight);
  delete this;
}

void TSharedMemory::Grow(size_t need) {
  if (need <= FCapacity) return;
  // Growing by at least half keeps a series of small appends from reallocating each time. With a
  // capacity of 1000, a need of 1001 gives 1500; on an empty stream a need of 10 gives 256.
  size_t cap = std::max({need, FCapacity + FCapacity / 2, kMinCapacity});
  char* p = static_cast<char*>(std::realloc(FData, cap));
  // Tested before FData is assigned: a failed realloc leaves the old block valid, so the stream
  // keeps its content and capacity when this throws.
  if (!p) throw std::bad_alloc();
  FData = p;
  FCapacity = cap;
}

void TSharedMemory::Reserve(size_t capacity) { Grow(capacity); }

void TSharedMemory::SetPosition(int64_t pos) { FPosition = pos < 0 ? 0 : static_cast<size_t>(pos); }

int64_t TSharedMemory::Seek(int64_t offset, int origin) {
  // An origin other than SEEK_CUR or SEEK_END counts from 0. With a size of 10, Seek(-20,
  // SEEK_END) adds up to -10, which SetPosition turns into 0.
  int64_t base = origin == SEEK_CUR ? Position() : origin == SEEK_END ? Size() : 0;
  SetPosition(base + offset);
  return Position();
}

size_t TSharedMemory::Read(void* buffer, size_t n) {
  // The position may lie past the end, and then the unsigned subtraction below would wrap to a
  // huge count.
  if (FPosition >= FSize || n == 0) return 0;
  size_t count = std::min(n, FSize - FPosition);
  std::memcpy(buffer, FData + FPosition, count);
  FPosition += count;
  return count;
}

size_t TSharedMemory::Write(const void* buffer, size_t n) {
  if (n == 0) return 0;
  size_t end = FPosition + n;
  // An unsigned sum that wrapped comes out smaller than the position; without this test Grow would
  // see a small need and the copy would run past the block.
  if (end < FPosition) throw std::bad_alloc();
  Grow(end);
  // Fills the gap left by a position past the end, so old heap bytes never become content. With
  // size 4 and position 10, writing 2 bytes zeroes bytes 4 to 9 and gives size 12. FSize must
  // still hold the old value here.
  if (FPosition > FSize) std::memset(FData + FSize, 0, FPosition - FSize);
  std::memcpy(FData + FPosition, buffer, n);
  FPosition = end;
  FSize = std::max(FSize, end);
  return n;
}

void TSharedMemory::SetSize(int64_t size) {
  size_t s = size < 0 ? 0 : static_cast<size_t>(size);
  if (s > FSize) {
    Grow(s);
    // Shrinking leaves old bytes in the block, so they are zeroed on the way up again: after sizes
    // 10, 4 and 8, bytes 4 to 7 read as zero.
    std::memset(FData + FSize, 0, s - FSize);
  }
  FSize = s;
  FPosition = std::min(FPosition, FSize);
}

void TSharedMemory::Clear() {
  std::free(FData);
  // Unlike SetSize(0), Clear gives the block back. The null pointer lets a later Grow allocate
  // afresh through realloc and makes the destructor's free harmless.
  FData = nullptr;
  FSize = FCapacity = FPosition = 0;
}

void TSharedMemory::Assign(std::string_view bytes) {
  // Write only ever raises FSize, so it has to drop to 0 first or a shorter text would keep the
  // old tail. The block itself is kept and reused.
  FSize = 0;
  FPosition = 0;
  Write(bytes.data(), bytes.size());
  FPosition = 0;
}

void TSharedMemory::SwapBytes(TSharedMemory& other) noexcept {
  std::swap(FData, other.FData);
  std::swap(FSize, other.FSize);
  std::swap(FCapacity, other.FCapacity);
  std::swap(FPosition, other.FPosition);
}

bool TSharedMemory::LoadFromFile(const std::string& fileName) {
  // The file is read in full before Assign, so a failed read leaves the present content alone.
  auto bytes = ReadFileBytes(fileName);
  if (!bytes) return false;
  Assign(*bytes);
  return true;
}

bool TSharedMemory::SaveToFile(const std::string& fileName) const {
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const char* p = FData;
  size_t left = FSize;
  bool ok = true;
  // A single write may take only part of the bytes, so the loop goes on from where it stopped; a
  // call interrupted by a signal is repeated. An empty stream skips the loop and yields an empty
  // file.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// ---------------------------------------------------------------- TSharedBuffer

TSharedBuffer::TSharedBuffer(int32_t size) {
  if (size < 0) throw std::invalid_argument("TSharedBuffer.Create: negative size");
  FBuffer = static_cast<char*>(std::malloc(static_cast<size_t>(size) + kHeaderSize));
  if (!FBuffer) throw std::bad_alloc();
  TSharedBuffer* self = this;
  // The header holds the owner at offset 0 and the size at offset 8, with bytes 12 to 15 zeroed;
  // the data starts at 16. GetObj depends on the owner being first.
  std::memcpy(FBuffer, &self, sizeof self);
  std::memcpy(FBuffer + 8, &size, sizeof size);
  std::memset(FBuffer + 12, 0, 4);
  FbufferLen = size;
}

TSharedBuffer::~TSharedBuffer() { std::free(FBuffer); }

TSharedBuffer* TSharedBuffer::AddRef() {
  FRefCnt.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void TSharedBuffer::Release() {
  int32_t before = FRefCnt.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    delete this;
  } else if (before <= 0) {
    FRefCnt.fetch_add(1, std::memory_order_relaxed);
    SysLog().LogByTime("TSharedBuffer.Release: RefCount<=0, release ignored");
  }
}

void TSharedBuffer::Destroy() {
  if (FRefCnt.load(std::memory_order_acquire) != 0) throw std::logic_error(kSharedBufferNotRight);
  delete this;
}

TSharedBuffer* TSharedBuffer::GetObj(const void* buffer) {
  if (!buffer) return nullptr;
  TSharedBuffer* owner = nullptr;
  // Works only for the exact pointer GetDataBuffer gives. A pointer into the middle of the data
  // would have payload bytes read as the owner.
  std::memcpy(&owner, static_cast<const char*>(buffer) - kHeaderSize, sizeof owner);
  return owner;
}

// The new object's single reference passes to the caller, who holds just the data pointer and
// gives it back through FreeSharedBuffer.
char* TSharedBuffer::GetSharedBuffer(int32_t count) { return (new TSharedBuffer(count))->GetDataBuffer(); }

void TSharedBuffer::UseSharedBuffer(const void* buffer) {
  if (TSharedBuffer* o = GetObj(buffer)) o->AddRef();
}

void TSharedBuffer::FreeSharedBuffer(const void* buffer) {
  if (TSharedBuffer* o = GetObj(buffer)) o->Release();
}

int32_t TSharedBuffer::GetSharedBufferLength(const void* buffer) {
  TSharedBuffer* o = GetObj(buffer);
  return o ? o->FbufferLen : 0;
}

char* GetSharedBuffer(int32_t count) { return TSharedBuffer::GetSharedBuffer(count); }
void UseSharedBuffer(const void* buffer) { TSharedBuffer::UseSharedBuffer(buffer); }
void FreeSharedBuffer(const void* buffer) { TSharedBuffer::FreeSharedBuffer(buffer); }
int32_t GetSharedBufferLength(const void* buffer) { return TSharedBuffer::GetSharedBufferLength(buffer); }

// ---------------------------------------------------------------- TSysThread

TSysThread* TSysThread::Run(TWorkPro workPro, bool freeOnTerminate) {
  auto* t = new TSysThread();
  t->FWorkPro = std::move(workPro);
  t->FFreeOnTerminate = freeOnTerminate;
  if (!freeOnTerminate) {
    t->FThread = std::thread([t] { t->Execute(); });
    t->FId = t->FThread.get_id();
    return t;
  }
  // The thread must not delete itself before it is detached here.
  std::promise<void> started;
  // The lambda keeps its own copy of the future, so the shared state outlives this function's
  // locals.
  std::shared_future<void> gate = started.get_future().share();
  t->FThread = std::thread([t, gate] {
    gate.wait();
    t->Execute();
    delete t;
  });
  // Taken before detach, which resets the thread's id, and before the gate opens, after which t
  // may already be deleted.
  t->FId = t->FThread.get_id();
  t->FThread.detach();
  started.set_value();
  return t;
}

TSysThread::~TSysThread() {
  if (FThread.joinable()) {
    // A thread can't join itself, and destroying a std::thread that is still joinable ends the
    // program, so on its own thread the handle is detached. Elsewhere this blocks until the
    // function returns; FTerminated isn't set here, so a function that watches it must be told
    // beforehand.
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else FThread.join();
  }
}

void TSysThread::WaitFor() {
  // A repeated call returns at once, since a joined thread is no longer joinable; so does a call
  // from the thread itself.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TSysThread::Execute() {
  if (!FWorkPro) return;
  // An exception leaving a thread's function would end the program. Catching it here also lets the
  // self-deleting thread reach its delete.
  try {
    FWorkPro();
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("TSysThread.Execute Exception: ") + e.what());
  } catch (...) {
    SysLog().LogByTime("TSysThread.Execute Exception: unknown");
  }
}
