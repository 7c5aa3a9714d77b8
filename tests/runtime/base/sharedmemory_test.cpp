// Reference-counted memory and buffers, single-threaded behaviour.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

// Checks on one thread how shared memory behaves as a growable byte stream, how shared buffers
// keep their length and count in front of the data, and how thread objects run a function and
// contain its exceptions. Objects start with a count of 1 and go away on the last release, so the
// tests stop using a pointer after that. Destroying one directly while it is referenced must raise
// and leave it intact.
TEST(SharedMemory, StreamOperations) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  EXPECT_EQ(m->Size(), 0);
  EXPECT_EQ(m->Write("hello", 5), 5u);
  EXPECT_EQ(m->Position(), 5);
  m->SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(m->Read(buf, 8), 4u);
  EXPECT_STREQ(buf, "ello");
  EXPECT_EQ(m->Read(buf, 8), 0u);
  // Two back from the end of 5 bytes is position 3, so the next write replaces "lo" and grows the
  // content to 6 bytes.
  EXPECT_EQ(m->Seek(-2, SEEK_END), 3);
  m->Write("LO!", 3);
  EXPECT_EQ(m->View(), "helLO!");
  m->SetPosition(8);  // past the end: the gap is zero-filled
  m->Write("x", 1);
  // The gap covers offsets 6 and 7 and "x" lands at 8, which makes 9 bytes. The length is given
  // because the literal contains NUL bytes.
  EXPECT_EQ(m->View(), std::string("helLO!\0\0x", 9));
  m->SetSize(2);
  // Shrinking also pulls the position back, here from 9 to 2, so it does not stay past the end.
  EXPECT_EQ(m->Position(), 2);
  EXPECT_EQ(m->AsString(), "he");
  m->Clear();
  EXPECT_EQ(m->Size(), 0);
  EXPECT_EQ(m->Read(buf, 1), 0u);
}

TEST(SharedMemory, DestroyedOnTheLastRelease) {
  TSharedMemory* m = new TSharedMemory();
  EXPECT_EQ(m->RefCount(), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m->AddRef(), m);
  for (int i = 0; i < 3; ++i) m->Free();
  EXPECT_EQ(m->RefCount(), 1);
  m->Release();  // the fourth release destroys it (checked under the sanitizers)
  EXPECT_EQ(TSharedMemory::AddRef(nullptr), nullptr);
  TSharedMemory::Free(nullptr);
}

TEST(SharedMemory, DirectDestroyWhileReferencedRaises) {
  TSharedMemory* m = new TSharedMemory();
  try {
    m->Destroy();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "TSharedMemory.BeforeDestruction RefCount<>0 when Destroy! You use TSharedMemory Not Right");
  }
  EXPECT_EQ(m->RefCount(), 1);  // still alive and usable
  m->Free();
}

TEST(SharedBuffer, HeaderAndCounts) {
  char* p = GetSharedBuffer(4096);
  ASSERT_NE(p, nullptr);
  TSharedBuffer* owner = TSharedBuffer::GetObj(p);
  EXPECT_EQ(owner->GetDataBuffer(), p);
  EXPECT_EQ(GetSharedBufferLength(p), 4096);
  int32_t stored = 0;
  // The length is kept as a 32-bit integer that starts 8 bytes before the data pointer.
  std::memcpy(&stored, p - 8, 4);
  EXPECT_EQ(stored, 4096);
  p[4095] = 'x';  // the whole length is usable
  UseSharedBuffer(p);
  EXPECT_EQ(owner->RefCount(), 2);
  try {
    owner->Destroy();
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "TSharedBuffer.BeforeDestruction RefCount<>0 when Destroy! You use TSharedBuffer Not Right");
  }
  FreeSharedBuffer(p);
  EXPECT_EQ(owner->RefCount(), 1);
  // This drops the last reference, so neither p nor owner may be used from here on.
  FreeSharedBuffer(p);
  UseSharedBuffer(nullptr);
  FreeSharedBuffer(nullptr);
  EXPECT_EQ(GetSharedBufferLength(nullptr), 0);
  EXPECT_EQ(TSharedBuffer::GetObj(nullptr), nullptr);
  EXPECT_THROW(GetSharedBuffer(-1), std::invalid_argument);
  char* empty = GetSharedBuffer(0);
  EXPECT_EQ(GetSharedBufferLength(empty), 0);
  FreeSharedBuffer(empty);
}

TEST(SysThread, RunsTheFunctionAndSurvivesItsException) {
  std::atomic<int> runs{0};
  TSysThread* t = TSysThread::Run([&] { ++runs; }, false);
  t->WaitFor();
  delete t;
  EXPECT_EQ(runs.load(), 1);
  TStringObject s("text");
  EXPECT_EQ(s.Str, "text");
}

// Whatever the function throws is caught and logged on its thread; the process goes on.
TEST(SysThread, LogsWhatItsFunctionThrows) {
  // A folder of its own keeps the searches below from matching lines logged by other tests.
  SysLog().SetBaseDir(testenv::MakeTempDir("systhread-log") + "/");
  SysLog().SetConsoleEcho(false);
  delete TSysThread::Run([] { throw std::runtime_error("boom"); }, false);  // deleting waits
  delete TSysThread::Run([] { throw 42; }, false);
  // Lines may still be queued when the threads are gone, so the file is read only after a flush.
  SysLog().Flush();
  std::string log = ReadStringFromFile(SysLog().TodayFileName());
  EXPECT_NE(log.find("TSysThread.Execute Exception: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("TSysThread.Execute Exception: unknown"), std::string::npos) << log;
}

}  // namespace
