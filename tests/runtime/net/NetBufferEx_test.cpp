/*
 * Checks a connection's send queue: items of shared memory, shared blocks, own bytes, files,
 * streams and user markers are queued and must come out as one byte stream in order. Drain plays
 * the sender over a non-blocking socket pair: it looks at the first item, sends a piece, then
 * tells the item or the queue how much went out. Getting data does not advance anything; Extract
 * or ExtractSent does, so the two must be paired. Other tests drive single items directly, for
 * their ranges, partial sends and errors.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/net/NetBufferEx.h"
#include "runtime/base/SharedMemory.h"
#include "tests/support/TestEnv.h"

namespace {

// Steps of 7 through 26 letters visit each letter before repeating (a, h, o, v, c, ...), so a
// piece that is lost, doubled or moved shows, unless the shift is a multiple of 26.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// The caller gets the first reference and hands it to TSharedMemoryPtr::Adopt, which releases it.
TSharedMemory* NewMem(std::string_view bytes) {
  auto* m = new TSharedMemory();
  m->Write(bytes);
  return m;
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A socket pair whose writing end never blocks; what was sent is collected from the other end.
class SocketPair {
 public:
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) throw std::runtime_error("socketpair");
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds_[1], F_SETFL, ::fcntl(fds_[1], F_GETFL) | O_NONBLOCK);
  }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int Writer() const { return fds_[0]; }
  // Appends what has arrived and stops once nothing is waiting; the reading end must not block for
  // that, or the loop would hang.
  void Pull(std::string& out) {
    char block[65536];
    ssize_t n;
    while ((n = ::read(fds_[1], block, sizeof(block))) > 0) out.append(block, static_cast<size_t>(n));
  }

 private:
  int fds_[2];
};

// Sends the queue the way a connection's send pass does, pulling the peer's side whenever the
// socket is full; a marker is written into the output when its turn comes.
std::string Drain(TNetBuffersEx& q, SocketPair& pair) {
  std::string out;
  // Removed items are handed to this list and go with it when Drain returns, so a caller can then
  // check that their references are released.
  TNetBufferFreeList freed;
  while (TNetBufferBase* item = q.First()) {
    if (item->BufferType() == nbtUserTag) {
      // Bytes sent before the marker may still be in the socket; they must reach the output ahead
      // of its text.
      pair.Pull(out);
      out += "<" + std::to_string(static_cast<TNetBufferUserTag*>(item)->FUserTag) + ">";
      q.RemoveFirst(&freed);
      continue;
    }
    ssize_t r;
    if (item->BufferType() == nbtFile) {
      auto* file = static_cast<TNetBufferFile*>(item);
      // SendTo reports what the socket took but leaves the item where it was; Extract below moves
      // it on, and the item is removed once its range is done.
      r = file->SendTo(pair.Writer(), kNetMaxSendPiece);
      if (r > 0) {
        file->Extract(static_cast<uint32_t>(r));
        if (file->IsDone()) q.RemoveFirst(&freed);
      }
    } else {
      iovec iov[8];
      int n = q.GatherSendData(iov, 8, kNetMaxSendPiece);
      // The first item has no bytes left to give. Without removing it the loop would meet it again
      // forever.
      if (n == 0) {
        q.RemoveFirst(&freed);
        continue;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      r = ::sendmsg(pair.Writer(), &msg, MSG_NOSIGNAL);
      // A send may cover several items or stop inside one; ExtractSent handles both and removes
      // those that are finished.
      if (r > 0) q.ExtractSent(static_cast<size_t>(r), &freed);
    }
    // EAGAIN just means a full socket, and pulling the other end makes room for the next round.
    if (r < 0 && errno != EAGAIN) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    if (r < 0) pair.Pull(out);
  }
  pair.Pull(out);
  return out;
}

TEST(NetBuffersEx, ItemsGoOutInOrderWithFileAndUserTags) {
  std::string dir = testenv::MakeTempDir("netbuffers");
  std::string file = WriteFile(dir, "range.bin", "0123456789");
  // One MiB is more than a socket pair takes at once by default on Linux, so this item goes out in
  // parts with full sockets in between.
  std::string big = Pattern(1 << 20);
  std::string streamed = Pattern(10000);

  TNetBuffersEx q;
  TSharedMemoryPtr bigMem = TSharedMemoryPtr::Adopt(NewMem(big));
  q.AddBuffer(std::make_unique<TNetBufferShareMem>(bigMem.get(), 0));
  q.AddBuffer(std::make_unique<TNetBufferUserTag>(7));
  TSharedMemoryPtr alpha = TSharedMemoryPtr::Adopt(NewMem("alpha"));
  q.AddBuffer(std::make_unique<TNetBufferShareMem>(alpha.get(), 0));
  // Start, then count: 5 bytes from offset 2 are "23456". The later item with start 7 and count 0
  // runs to the end of the file: "789".
  q.AddBuffer(std::make_unique<TNetBufferFile>(file, 2, 5));
  char* shared = GetSharedBuffer(16);
  std::memcpy(shared, "..shared-buffer.", 16);
  // Here the count comes before the start: 6 bytes from offset 2 are "shared".
  q.AddBuffer(std::make_unique<TNetBufferSharedBuffer>(shared, 6, 2));
  FreeSharedBuffer(shared);  // the item holds its own use
  q.AddBuffer(std::make_unique<TNetBufferFile>(file, 7, 0));
  q.AddBuffer(std::make_unique<TNetBufferStream>(std::make_unique<TNetBytesStream>(streamed), 0, 0));
  q.AddBuffer(std::make_unique<TNetBufferUserTag>(8));
  EXPECT_EQ(q.BufferCount(), 8u);
  // Only bytes held in memory count; files and streams are read as they go.
  EXPECT_EQ(q.QueuedBytes(), static_cast<int64_t>(big.size() + 5 + 6));

  SocketPair pair;
  std::string out = Drain(q, pair);
  EXPECT_EQ(out, big + "<7>alpha23456shared789" + streamed + "<8>");
  EXPECT_EQ(q.BufferCount(), 0u);
  EXPECT_EQ(q.QueuedBytes(), 0);
  EXPECT_EQ(alpha->RefCount(), 1);  // the item's reference went with it
}

TEST(NetBuffersEx, SharedMemoryCountAndPosition) {
  struct Case {
    int64_t count;
    int64_t expected;
  };
  // A count of 0, below 0 or beyond the end means the whole memory; 2 gives "ab". Sending starts
  // at the first byte although the memory's position is at its end.
  for (const Case& c : std::vector<Case>{{0, 3}, {-1, 3}, {5, 3}, {2, 2}}) {
    TSharedMemoryPtr m = TSharedMemoryPtr::Adopt(NewMem("abc"));  // position is at the end
    TNetBufferShareMem item(m.get(), c.count);
    EXPECT_EQ(item.GetBufferSize(), c.expected) << c.count;
    uint32_t cnt = 0;
    const char* data = item.GetSendData(kNetMaxSendPiece, cnt);
    EXPECT_EQ(std::string(data, cnt), std::string("abc", c.expected)) << c.count;
  }
}

TEST(NetBuffersEx, SharedBufferContinuesAfterPartialSend) {
  char* buf = GetSharedBuffer(300);
  for (int i = 0; i < 300; ++i) buf[i] = static_cast<char>(i);
  TNetBufferSharedBuffer item(buf, 200, 10);
  FreeSharedBuffer(buf);
  item.Extract(100);
  uint32_t cnt = 0;
  const char* data = item.GetSendData(kNetMaxSendPiece, cnt);
  // 10 to start with plus 100 already sent is offset 110, and 200 - 100 bytes remain. buf may
  // still be compared and read because the item keeps the block in use.
  EXPECT_EQ(data, buf + 110);
  EXPECT_EQ(cnt, 100u);
  // A count past the end of the block is cut to the block.
  char* small = GetSharedBuffer(8);
  TNetBufferSharedBuffer cut(small, 100, 5);
  FreeSharedBuffer(small);
  // 100 bytes were asked for, but from offset 5 an 8-byte block has 3.
  EXPECT_EQ(cut.GetBufferSize(), 3);
}

TEST(NetBuffersEx, StreamItemIsStagedInBlocks) {
  TNetBufferStream item(std::make_unique<TNetBytesStream>(Pattern(10000)), 0, 0);
  std::vector<uint32_t> pieces;
  while (item.GetBufferSize() > 0) {
    uint32_t cnt = 0;
    // Gives the current block without using it up; the loop ends because Extract lowers the
    // remaining size. 10000 bytes make two blocks of 4096 and one of 1808.
    item.ReadBuffer(cnt);
    pieces.push_back(cnt);
    item.Extract(cnt);
  }
  EXPECT_EQ(pieces, (std::vector<uint32_t>{4096, 4096, 1808}));

  // A partly sent piece is offered again from where the socket stopped.
  TNetBufferStream partial(std::make_unique<TNetBytesStream>("0123456789"), 2, 0);
  uint32_t cnt = 0;
  const char* first = partial.ReadBuffer(cnt);
  EXPECT_EQ(std::string(first, cnt), "23456789");
  // 3 of the 8 staged bytes are gone, so the next read returns the other 5 before anything new is
  // taken from the stream.
  partial.Extract(3);
  const char* rest = partial.ReadBuffer(cnt);
  EXPECT_EQ(std::string(rest, cnt), "56789");
}

TEST(NetBuffersEx, StreamItemRefusalsAndEof) {
  TSharedMemoryPtr m = TSharedMemoryPtr::Adopt(NewMem("abc"));
  try {
    TNetBufferStream refused(m.get(), 0, 0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TNetBufferStream can not be TSharedMemory");
  }
  // Five bytes are announced but the stream has three. The first read still succeeds; the next one
  // owes two more and raises.
  TNetBufferStream shortStream(std::make_unique<TNetBytesStream>("abc"), 0, 5);
  uint32_t cnt = 0;
  shortStream.ReadBuffer(cnt);
  shortStream.Extract(cnt);
  try {
    shortStream.ReadBuffer(cnt);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TNetBufferStream.ReadBuffer File Eof");
  }
}

// A file item that cannot supply its announced range raises in the send.
TEST(NetBuffersEx, FileItemThatCannotSupplyItsRangeRaises) {
  std::string dir = testenv::MakeTempDir("netbuffers-file");
  SocketPair pair;

  TNetBufferFile missing(dir + "/missing.bin", 0, 0);
  EXPECT_FALSE(missing.IsOpen());
  // The constructor does not raise for a missing file. The size stays above zero, so the item is
  // not mistaken for a finished one and the error comes up in SendTo.
  EXPECT_GT(missing.GetBufferSize(), 0);
  EXPECT_THROW(missing.SendTo(pair.Writer(), kNetMaxSendPiece), std::runtime_error);

  TNetBufferFile shorter(WriteFile(dir, "short.bin", "0123456789"), 4, 20);
  ssize_t r = shorter.SendTo(pair.Writer(), kNetMaxSendPiece);
  // From offset 4 the file has 6 of the 20 announced bytes. They go out first, and the 14 that are
  // missing raise on the next call.
  ASSERT_EQ(r, 6);
  shorter.Extract(static_cast<uint32_t>(r));
  EXPECT_THROW(shorter.SendTo(pair.Writer(), kNetMaxSendPiece), std::runtime_error);
  std::string out;
  pair.Pull(out);
  EXPECT_EQ(out, "456789");
}

TEST(NetBuffersEx, GatherStopsAtMarkersAndFilesAndExtractSpansItems) {
  std::string dir = testenv::MakeTempDir("netbuffers-gather");
  TNetBuffersEx q;
  TSharedMemoryPtr a = TSharedMemoryPtr::Adopt(NewMem("aaaa"));
  TSharedMemoryPtr b = TSharedMemoryPtr::Adopt(NewMem("bbbbbb"));
  q.AddBuffer(std::make_unique<TNetBufferShareMem>(a.get(), 0));
  q.AddBuffer(std::make_unique<TNetBufferShareMem>(b.get(), 0));
  q.AddBuffer(std::make_unique<TNetBufferUserTag>(1));
  q.AddBuffer(std::make_unique<TNetBufferShareMem>(a.get(), 0));

  iovec iov[8];
  // Stops at the marker, so the shared memory queued behind it is left out.
  ASSERT_EQ(q.GatherSendData(iov, 8, kNetMaxSendPiece), 2);
  EXPECT_EQ(iov[0].iov_len + iov[1].iov_len, 10u);
  EXPECT_EQ(q.GatherSendData(iov, 8, 6), 2);  // the byte limit cuts the second piece
  // All 4 bytes of a and 2 of b make up the limit of 6.
  EXPECT_EQ(iov[1].iov_len, 2u);

  TNetBufferFreeList freed;
  // Both gathers left the queue as it was: 4 + 6 + 4 bytes, and the marker counts for none.
  EXPECT_EQ(q.QueuedBytes(), 14);
  q.ExtractSent(7, &freed);  // all of a, 3 of b
  EXPECT_EQ(freed.size(), 1u);
  EXPECT_EQ(q.QueuedBytes(), 7);
  // Left are the rest of b, the marker and the second use of a: 3 + 4 = 7 bytes.
  EXPECT_EQ(q.BufferCount(), 3u);
  ASSERT_EQ(q.GatherSendData(iov, 8, kNetMaxSendPiece), 1);
  EXPECT_EQ(std::string(static_cast<char*>(iov[0].iov_base), iov[0].iov_len), "bbb");
  q.ExtractSent(3, &freed);
  EXPECT_EQ(q.First()->BufferType(), nbtUserTag);
  // A marker at the front yields no pieces, so the sender has to look at the item's type first, as
  // Drain does.
  EXPECT_EQ(q.GatherSendData(iov, 8, kNetMaxSendPiece), 0);

  q.RemoveFirst(&freed);
  q.AddBuffer(std::make_unique<TNetBufferFile>(WriteFile(dir, "f.bin", "ff"), 0, 0));
  ASSERT_EQ(q.GatherSendData(iov, 8, kNetMaxSendPiece), 1);  // a's copy, then the file stops it
}

TEST(NetBuffersEx, BytesItemsGrowInPlaceAndCountAsQueued) {
  SocketPair pair;
  TNetBuffersEx q;
  auto block = TNetBufferBytes::Make(3);
  EXPECT_GE(block->Room() + sizeof(TNetBufferBytes), kNetBytesBlockSize);  // a whole block's room
  // Append makes room for that many bytes at the end and returns where they go; the caller must
  // fill them.
  std::memcpy(block->Append(3), "one", 3);
  // The queue takes over ownership below. This pointer stays valid only as long as the item is in
  // the queue, so ExtractSent must not use it up before the append.
  TNetBufferBytes* first = block.get();
  q.AddBuffer(std::move(block));
  EXPECT_EQ(q.QueuedBytes(), 3);
  // Appended behind what is queued, also after part of it went out.
  iovec iov[8];
  ASSERT_EQ(q.GatherSendData(iov, 8, 2), 1);
  TNetBufferFreeList freed;
  q.ExtractSent(2, &freed);
  std::memcpy(first->Append(4), " two", 4);
  // The queue does not see what is appended to an item it already holds and has to be told: 3 - 2
  // + 4 = 5 bytes.
  q.Grew(first, 4);
  EXPECT_EQ(q.QueuedBytes(), 5);
  TSharedMemoryPtr big = TSharedMemoryPtr::Adopt(NewMem(" three"));
  q.AddBuffer(std::make_unique<TNetBufferShareMem>(big.get(), 0));
  auto large = TNetBufferBytes::Make(kNetBytesBlockSize * 3);
  EXPECT_GE(large->Room(), kNetBytesBlockSize * 3);
  std::memcpy(large->Append(5), " four", 5);
  q.AddBuffer(std::move(large));
  // 5 left in the first item, 6 of " three" and 5 of " four"; unused room in the large block does
  // not count.
  EXPECT_EQ(q.QueuedBytes(), 16);
  EXPECT_EQ(Drain(q, pair), "e two three four");
  EXPECT_EQ(q.QueuedBytes(), 0);
  EXPECT_EQ(q.BufferCount(), 0u);
}

}  // namespace
