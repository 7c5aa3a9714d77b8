// Reference-counted carriers of bytes, the thread class and the text list item.
// A count starts at 1 (the creator's); AddRef/Free are atomic and the call that brings the count
// to 0 destroys the object, exactly once, on whatever thread drops the last reference.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// A growable memory stream with an intrusive count. Create with `new TSharedMemory()` (count 1);
// let go with Free()/Release(); `delete` is not available.
class TSharedMemory {
 public:
  TSharedMemory() = default;
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;

  TSharedMemory* AddRef();
  // On nullptr these do nothing and give nullptr.
  static TSharedMemory* AddRef(TSharedMemory* m) { return m ? m->AddRef() : nullptr; }
  void Free();
  void Release() { Free(); }
  static void Free(TSharedMemory* m) {
    if (m) m->Free();
  }
  static void Release(TSharedMemory* m) { Free(m); }
  int32_t RefCount() const { return FRefCnt.load(std::memory_order_acquire); }
  // Direct destruction: throws std::logic_error ("TSharedMemory.BeforeDestruction RefCount<>0
  // when Destroy! You use TSharedMemory Not Right") unless the count is 0, and then frees nothing.
  void Destroy();

  // Stream operations.
  int64_t Size() const { return static_cast<int64_t>(FSize); }
  int64_t Position() const { return static_cast<int64_t>(FPosition); }
  void SetPosition(int64_t pos);  // clamped at 0; may lie past the end
  // origin: SEEK_SET, SEEK_CUR or SEEK_END; gives the new position.
  int64_t Seek(int64_t offset, int origin = SEEK_SET);
  // Copies up to n bytes from the position; gives the number copied.
  size_t Read(void* buffer, size_t n);
  // Writes n bytes at the position (growing the stream); gives n.
  size_t Write(const void* buffer, size_t n);
  size_t Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }
  char* Memory() { return FData; }
  const char* Memory() const { return FData; }
  // The whole content as bytes (valid until the next change).
  std::string_view View() const { return {FData ? FData : "", FSize}; }
  std::string AsString() const { return std::string(View()); }
  // New size; new bytes are zero; the position is kept (clamped to the new size).
  void SetSize(int64_t size);
  void Clear();
  // Reserve room without changing the size.
  void Reserve(size_t capacity);
  // Bytes held, whatever the size.
  size_t Capacity() const { return FCapacity; }
  bool LoadFromFile(const std::string& fileName);
  bool SaveToFile(const std::string& fileName) const;
  // Replaces the content with the bytes; position 0.
  void Assign(std::string_view bytes);
  // Exchanges the bytes (content, size, room and position) with other's; counts and tags stay.
  void SwapBytes(TSharedMemory& other) noexcept;

  int32_t Tag() const { return FTag; }
  void SetTag(int32_t tag) { FTag = tag; }
  const std::string& StrTag() const { return FStrTag; }
  void SetStrTag(std::string tag) { FStrTag = std::move(tag); }

 private:
  ~TSharedMemory();
  void Grow(size_t need);

  std::atomic<int32_t> FRefCnt{1};
  int32_t FTag = 0;
  std::string FStrTag;
  char* FData = nullptr;
  size_t FSize = 0;
  size_t FCapacity = 0;
  size_t FPosition = 0;
};

// Holds one reference; copy adds one, destruction releases one.
class TSharedMemoryPtr {
 public:
  TSharedMemoryPtr() = default;
  // Adopts the caller's reference.
  static TSharedMemoryPtr Adopt(TSharedMemory* m) { return TSharedMemoryPtr(m); }
  // Takes a reference of its own.
  static TSharedMemoryPtr Share(TSharedMemory* m) { return TSharedMemoryPtr(TSharedMemory::AddRef(m)); }
  static TSharedMemoryPtr New() { return TSharedMemoryPtr(new TSharedMemory()); }
  TSharedMemoryPtr(const TSharedMemoryPtr& o) : FPtr(TSharedMemory::AddRef(o.FPtr)) {}
  TSharedMemoryPtr(TSharedMemoryPtr&& o) noexcept : FPtr(o.FPtr) { o.FPtr = nullptr; }
  TSharedMemoryPtr& operator=(TSharedMemoryPtr o) noexcept {
    std::swap(FPtr, o.FPtr);
    return *this;
  }
  ~TSharedMemoryPtr() { TSharedMemory::Free(FPtr); }
  TSharedMemory* get() const { return FPtr; }
  TSharedMemory* operator->() const { return FPtr; }
  TSharedMemory& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }
  // Gives up the reference to the caller.
  TSharedMemory* release() {
    TSharedMemory* p = FPtr;
    FPtr = nullptr;
    return p;
  }

 private:
  explicit TSharedMemoryPtr(TSharedMemory* m) : FPtr(m) {}
  TSharedMemory* FPtr = nullptr;
};

// A fixed-size raw block whose owner is reachable from the data pointer: the block starts with a
// 16-byte header (owner pointer, int32 size, 4 unused bytes) and the data follows.
class TSharedBuffer {
 public:
  static constexpr size_t kHeaderSize = 16;
  // Throws std::invalid_argument for a negative size, std::bad_alloc when out of memory.
  explicit TSharedBuffer(int32_t size);
  TSharedBuffer(const TSharedBuffer&) = delete;
  TSharedBuffer& operator=(const TSharedBuffer&) = delete;

  TSharedBuffer* AddRef();
  void Release();
  void Free() { Release(); }
  static void Release(TSharedBuffer* b) {
    if (b) b->Release();
  }
  int32_t RefCount() const { return FRefCnt.load(std::memory_order_acquire); }
  // Throws std::logic_error ("TSharedBuffer.BeforeDestruction RefCount<>0 when Destroy! You use
  // TSharedBuffer Not Right") unless the count is 0.
  void Destroy();

  char* GetDataBuffer() const { return FBuffer + kHeaderSize; }
  int32_t BufferLen() const { return FbufferLen; }
  // The owner recorded in front of a data pointer; nullptr for nullptr.
  static TSharedBuffer* GetObj(const void* buffer);

  static char* GetSharedBuffer(int32_t count);
  static void UseSharedBuffer(const void* buffer);
  static void FreeSharedBuffer(const void* buffer);
  static int32_t GetSharedBufferLength(const void* buffer);

  int32_t FTag = 0;
  std::string FStrTag;

 private:
  ~TSharedBuffer();
  std::atomic<int32_t> FRefCnt{1};
  char* FBuffer = nullptr;
  int32_t FbufferLen = 0;
};

// Unit routines forwarding to the class operations.
char* GetSharedBuffer(int32_t count);
void UseSharedBuffer(const void* buffer);
void FreeSharedBuffer(const void* buffer);
int32_t GetSharedBufferLength(const void* buffer);

// Runs one function on a thread of its own. An exception leaving the function is logged.
class TSysThread {
 public:
  using TWorkPro = std::function<void()>;
  // Starts the thread. With freeOnTerminate the object deletes itself when the function returns
  // and the returned pointer must not be used afterwards; otherwise the owner calls WaitFor()
  // (or just deletes it, which waits) when the function has been told to return.
  static TSysThread* Run(TWorkPro workPro, bool freeOnTerminate);
  ~TSysThread();
  TSysThread(const TSysThread&) = delete;
  TSysThread& operator=(const TSysThread&) = delete;

  void WaitFor();
  // A flag the function may watch.
  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  std::thread::id ThreadId() const { return FId; }

 private:
  TSysThread() = default;
  void Execute();

  TWorkPro FWorkPro;
  bool FFreeOnTerminate = false;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
  std::thread::id FId;
};

// A list item holding one text.
class TStringObject {
 public:
  explicit TStringObject(std::string value) : Str(std::move(value)) {}
  std::string Str;
};
