#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetChunk.h"
#include "tests/support/TestEnv.h"

namespace {

// Receives bytes the way a connection does: into the room the buffer hands out, then Input.
// Gives the worst state seen (failed over pending over available).
TNetChunkGetState Feed(TChunkedBuffer& buf, std::string_view bytes) {
  TNetChunkGetState worst = ncgsAvailable;
  while (!bytes.empty()) {
    char* room = nullptr;
    uint32_t size = 0;
    if (!buf.GetReceiveRoom(room, size)) throw std::runtime_error("no receive room");
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, bytes.size()));
    std::memcpy(room, bytes.data(), n);
    bytes.remove_prefix(n);
    TNetChunkGetState s = buf.Input(n);
    if (s == ncgsFailed || (s == ncgsPending && worst == ncgsAvailable)) worst = s;
  }
  return worst;
}

// Reads lines one after another: every delivered line installs the next line filter.
struct LineReader {
  TChunkedBuffer buf;
  std::vector<std::string> lines;
  uint32_t maxLength;
  bool withEof;

  LineReader(uint32_t max, bool eof) : maxLength(max), withEof(eof) {}
  TNetChunkGetState Start() {
    return buf.GetLine([this](TChunkedBuffer*, const std::string& line) {
      lines.push_back(line);
      Start();
    }, maxLength, withEof);
  }
};

struct LineCase {
  const char* name;
  std::vector<std::string> segments;
  uint32_t maxLength;
  bool withEof;
  std::vector<std::string> lines;
  bool fails;
};

TEST(NetChunkLine, FilterTable) {
  const std::string full(4095, 'x');
  const std::vector<LineCase> cases = {
      {"one byte at a time", {"a", "b", "\r", "\n"}, 100, false, {"ab"}, false},
      {"one byte at a time with eof", {"a", "b", "\r", "\n"}, 100, true, {"ab\r\n"}, false},
      {"pending before the LF", {"a", "b", "\r"}, 100, false, {}, false},
      {"LF alone does not end a line", {"a\nb\r\n"}, 100, false, {"a\nb"}, false},
      {"CR alone does not end a line", {"a\rb\r\n"}, 100, false, {"a\rb"}, false},
      {"CR CR LF", {"\r\r\n"}, 100, false, {"\r"}, false},
      {"empty line", {"\r\n"}, 100, false, {""}, false},
      {"two lines in one segment", {"one\r\ntwo\r\nthr"}, 100, false, {"one", "two"}, false},
      {"max length counts CR LF: fits", {"ab\r\n"}, 4, false, {"ab"}, false},
      {"max length counts CR LF: too long", {"abc\r\n"}, 4, false, {}, true},
      {"over-long without a line end", {"abcdefghijk"}, 10, false, {}, true},
      {"short line then over-long", {"ok\r\n0123456789"}, 8, false, {"ok"}, true},
      // The first chunk is filled exactly, so the CR ends one chunk and the LF starts the next.
      {"CR and LF in different chunks", {full + "\r", "\nz"}, 5000, false, {full}, false},
      {"CR and LF in different chunks, LF alone after", {full + "\n", "\r\n"}, 5000, false, {full + "\n"},
       false},
  };
  for (const LineCase& c : cases) {
    LineReader r(c.maxLength, c.withEof);
    TNetChunkGetState state = r.Start();
    for (const std::string& seg : c.segments) state = Feed(r.buf, seg);
    EXPECT_EQ(r.lines, c.lines) << c.name;
    // The reader installs its next filter at once, so a good run ends pending.
    EXPECT_EQ(state, c.fails ? ncgsFailed : ncgsPending) << c.name;
  }
}

TEST(NetChunkLine, HeldLinesAreDeliveredWhenTheFilterIsInstalled) {
  TChunkedBuffer buf;
  EXPECT_EQ(Feed(buf, "first\r\nsecond\r\n"), ncgsAvailable);  // no filter: stored
  EXPECT_EQ(buf.GetSize(), 15u);
  std::vector<std::string> got;
  EXPECT_EQ(buf.GetLine([&](TChunkedBuffer*, const std::string& l) { got.push_back(l); }, 100, false),
            ncgsAvailable);
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  EXPECT_EQ(buf.GetSize(), 8u);
  EXPECT_EQ(buf.CurrentFilter(), cfNone);
}

// A peer sending a flood of empty lines must not nest one callback per line on the stack.
TEST(NetChunkLine, ManyHeldLinesDoNotNestCallbacks) {
  constexpr int kLines = 200000;
  LineReader r(100, false);
  r.buf.SetHaltSize(UINT32_MAX);
  std::string flood;
  for (int i = 0; i < kLines; ++i) flood += "\r\n";
  Feed(r.buf, flood);
  EXPECT_EQ(r.Start(), ncgsPending);
  EXPECT_EQ(r.lines.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(r.buf.GetSize(), 0u);
  EXPECT_LE(r.buf.ChunkCount(), 1u);
}

TEST(NetChunkFilter, InstallingWhileBusyRaises) {
  TChunkedBuffer buf;
  EXPECT_EQ(buf.GetLine([](TChunkedBuffer*, const std::string&) {}, 10, false), ncgsPending);
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  try {
    buf.GetStream([](TChunkedBuffer*, TSharedMemory*) {}, s.get(), 4, 0);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "ChunkedBuffer already in a Filter");
  }
  EXPECT_EQ(buf.CurrentFilter(), cfLine);
}

TEST(NetChunkStream, ExactCountLeavesTheRestHeld) {
  TChunkedBuffer buf;
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  s->Write("pre", 3);
  int delivered = 0;
  EXPECT_EQ(buf.GetStream([&](TChunkedBuffer*, TSharedMemory* m) {
    EXPECT_EQ(m, s.get());
    ++delivered;
  }, s.get(), 10, 0), ncgsPending);
  EXPECT_EQ(Feed(buf, "0123"), ncgsPending);
  EXPECT_EQ(buf.GetReadingStreamSize(), 7);
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(Feed(buf, "456789abc"), ncgsAvailable);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(s->AsString(), "pre0123456789");
  EXPECT_EQ(buf.GetSize(), 3u);
  EXPECT_EQ(buf.CurrentFilter(), cfNone);
}

TEST(NetChunkStream, AnyAmountUpToMax) {
  TChunkedBuffer buf;
  Feed(buf, "12345678");
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  int delivered = 0;
  EXPECT_EQ(buf.GetStream([&](TChunkedBuffer*, TSharedMemory*) { ++delivered; }, s.get(), 0, 5), ncgsAvailable);
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(s->AsString(), "12345");
  EXPECT_EQ(buf.GetSize(), 3u);

  // Nothing held: pending until at least one byte arrives.
  TChunkedBuffer empty;
  TSharedMemoryPtr t = TSharedMemoryPtr::New();
  EXPECT_EQ(empty.GetStream([&](TChunkedBuffer*, TSharedMemory*) { ++delivered; }, t.get(), 0, 0), ncgsPending);
  EXPECT_EQ(Feed(empty, "z"), ncgsAvailable);
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(t->AsString(), "z");
}

TEST(NetChunkStream, LargeCountAcrossManyChunks) {
  TChunkedBuffer buf;
  std::string body;
  for (int i = 0; i < 50000; ++i) body += static_cast<char>('a' + i % 26);
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  bool done = false;
  buf.GetStream([&](TChunkedBuffer*, TSharedMemory*) { done = true; }, s.get(), body.size(), 0);
  Feed(buf, body + "tail");
  EXPECT_TRUE(done);
  EXPECT_EQ(s->AsString(), body);
  EXPECT_EQ(buf.GetSize(), 4u);
  EXPECT_EQ(buf.ChunkCount(), 1u);  // consumed chunks went back to the pool
}

TEST(NetChunkStream, MissingStreamFailsWithTheWriteErrorLine) {
  SysLog().SetBaseDir(testenv::MakeTempDir("netchunk-log") + "/");
  SysLog().SetConsoleEcho(false);
  TChunkedBuffer buf;
  Feed(buf, "abc");
  EXPECT_EQ(buf.GetStream([](TChunkedBuffer*, TSharedMemory*) {}, nullptr, 3, 0), ncgsFailed);
  // The line ends with the fixed text (and the log's own two blanks): no detail is appended.
  SysLog().Flush();
  std::string log = ReadStringFromFile(SysLog().TodayFileName());
  EXPECT_NE(log.find("  Exception.Create ERROR:StreamWriteError   \n"), std::string::npos) << log;
}

TEST(NetChunkBuffer, LargeExactCountReceivesStraightIntoTheCallersBuffer) {
  TChunkedBuffer buf;
  Feed(buf, "abc");
  const uint32_t want = kDirectReceiveMin + 7;
  std::string target(want, '\0');
  uint32_t got = 0;
  EXPECT_EQ(buf.GetBuffer([&](TChunkedBuffer*, char* b, uint32_t n) {
    EXPECT_EQ(b, target.data());
    got = n;
  }, target.data(), want, 0), ncgsPending);
  EXPECT_TRUE(buf.IsBufferFilter());
  EXPECT_EQ(buf.GetSize(), 0u);  // held bytes copied over
  char* room = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(buf.GetReceiveRoom(room, size));
  EXPECT_EQ(room, target.data() + 3);
  EXPECT_EQ(size, want - 3);
  std::memset(room, 'x', size - 3);
  EXPECT_EQ(buf.Input(size - 3), ncgsPending);
  EXPECT_EQ(got, 0u);
  // Less than a chunk left to go: the rest comes through a chunk, and what follows stays held.
  ASSERT_TRUE(buf.GetReceiveRoom(room, size));
  EXPECT_NE(room, target.data() + want - 3);
  EXPECT_EQ(Feed(buf, "hijNEXT"), ncgsAvailable);
  EXPECT_EQ(got, want);
  EXPECT_EQ(target.substr(0, 3), "abc");
  EXPECT_EQ(target.substr(want - 3), "hij");
  EXPECT_FALSE(buf.IsBufferFilter());
  EXPECT_EQ(buf.GetSize(), 4u);
}

TEST(NetChunkBuffer, SmallReadsShareOneReceive) {
  // Three frame-sized reads served by one receive into a chunk.
  TChunkedBuffer buf;
  std::vector<std::string> parts;
  char target[4];
  std::function<void(TChunkedBuffer*, char*, uint32_t)> next = [&](TChunkedBuffer* b, char* p, uint32_t n) {
    parts.emplace_back(p, n);
    if (parts.size() < 3) b->GetBuffer(next, target, 4, 0);
  };
  EXPECT_EQ(buf.GetBuffer(next, target, 4, 0), ncgsPending);
  char* room = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(buf.GetReceiveRoom(room, size));
  EXPECT_GE(size, 12u);
  std::memcpy(room, "aaaabbbbcccc", 12);
  buf.Input(12);
  EXPECT_EQ(parts, (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
}

TEST(NetChunkBuffer, AnyMaxDeliversWhatIsThere) {
  TChunkedBuffer buf;
  Feed(buf, "xyz");
  char target[100];
  uint32_t got = 0;
  EXPECT_EQ(buf.GetBuffer([&](TChunkedBuffer*, char*, uint32_t n) { got = n; }, target, 0, 100), ncgsAvailable);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(target, 3), "xyz");
}

TEST(NetChunkBuffer, SharedStreamGoesToTheStreamCallback) {
  TChunkedBuffer buf;
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  s->SetSize(6);
  TSharedMemory* delivered = nullptr;
  bool bufferCallback = false;
  buf.GetBuffer([&](TChunkedBuffer*, char*, uint32_t) { bufferCallback = true; }, s->Memory(), 6, 0, s.get(),
                [&](TChunkedBuffer*, TSharedMemory* m) { delivered = m; });
  Feed(buf, "shared");
  EXPECT_EQ(delivered, s.get());
  EXPECT_FALSE(bufferCallback);
  EXPECT_EQ(s->AsString(), "shared");
}

// With no filter installed the buffer stops offering room once the halt size is held, and offers
// it again when a filter has taken the bytes.
TEST(NetChunkHalt, UnhandledInputIsCapped) {
  TChunkedBuffer buf;
  buf.SetHaltSize(8192);
  Feed(buf, std::string(8192, 'q'));
  char* room = nullptr;
  uint32_t size = 0;
  EXPECT_FALSE(buf.GetReceiveRoom(room, size));
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  buf.GetStream([](TChunkedBuffer*, TSharedMemory*) {}, s.get(), 0, 0);
  EXPECT_EQ(s->Size(), 8192);
  EXPECT_TRUE(buf.GetReceiveRoom(room, size));
  EXPECT_GT(size, 0u);

  // A pending line filter is bounded by its own limit, not halted.
  TChunkedBuffer lines;
  lines.SetHaltSize(16);
  lines.GetLine([](TChunkedBuffer*, const std::string&) {}, 1000, false);
  EXPECT_EQ(Feed(lines, std::string(64, 'a')), ncgsPending);
  EXPECT_EQ(Feed(lines, std::string(1000, 'a')), ncgsFailed);
}

TEST(NetChunk, ChunkCountersRefuseOverflow) {
  TChunkedBuffer buf;
  TChunck* c = buf.GetChunk();
  EXPECT_THROW(c->Add(kChunkSize + 1), std::overflow_error);
  c->Add(10);
  EXPECT_EQ(buf.GetSize(), 10u);
  EXPECT_THROW(c->Extract(11), std::overflow_error);
  c->Extract(10);
  EXPECT_EQ(buf.GetSize(), 0u);
}

TEST(NetChunk, ChunksReturnToThePool) {
  uint32_t freeBefore;
  {
    TChunkedBuffer buf;
    Feed(buf, std::string(3 * kChunkSize, 'p'));
    EXPECT_EQ(buf.ChunkCount(), 3u);
    freeBefore = ChunkPool().FreeCount();
    TSharedMemoryPtr s = TSharedMemoryPtr::New();
    buf.GetStream([](TChunkedBuffer*, TSharedMemory*) {}, s.get(), 3 * kChunkSize, 0);
    EXPECT_EQ(buf.ChunkCount(), 1u);
    EXPECT_EQ(ChunkPool().FreeCount(), freeBefore + 2);
    buf.ReleaseEmptyChunks();
    EXPECT_EQ(buf.ChunkCount(), 0u);
  }
  EXPECT_EQ(ChunkPool().FreeCount(), freeBefore + 3);
}

// What a wave of connections took goes back to the heap once it has passed: the pool keeps only
// kChunkPoolMaxFree free chunks.
TEST(NetChunk, PoolKeepsABoundedNumberOfFreeChunks) {
  const uint32_t inUseBefore = ChunkPool().ChunkCount() - ChunkPool().FreeCount();
  std::vector<TChunck*> taken;
  for (uint32_t i = 0; i < kChunkPoolMaxFree + 100; ++i) taken.push_back(ChunkPool().GetChunk(nullptr));
  EXPECT_EQ(ChunkPool().FreeCount(), 0u);
  for (TChunck* c : taken) c->Free();
  EXPECT_EQ(ChunkPool().FreeCount(), kChunkPoolMaxFree);
  EXPECT_EQ(ChunkPool().ChunkCount(), inUseBefore + kChunkPoolMaxFree);
  // Taken again from the free ones first.
  TChunck* again = ChunkPool().GetChunk(nullptr);
  EXPECT_EQ(ChunkPool().FreeCount(), kChunkPoolMaxFree - 1);
  again->Free();
}

}  // namespace
