// zlib streams: round trips, and nothing at all (never a partial result) for a stream that is
// corrupt, truncated or past the cap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "runtime/base/PubFun.h"
#include "runtime/base/ZipStream.h"
#include "tests/support/TestEnv.h"

namespace {

// Compresses sample data and inflates it again, into a string or a file descriptor, and checks
// that damaged or oversized streams are refused. The sample bytes follow a fixed arithmetic
// pattern, so each run sees the same data and misplaced bytes show up in the comparison.
std::string Sample(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) % 251);
  return s;
}

TEST(ZipStream, RoundTripsAtEveryLevel) {
  // The sizes include nothing, a single byte and both sides of the 64 KiB mark, where a chunked
  // implementation is likely to slip.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
    for (int level : {-1, 1, 9}) {
      const std::string plain = Sample(size);
      const std::string packed = ZCompress(plain, level);
      // Even empty input gives some bytes, because a zlib stream has a header and a checksum.
      ASSERT_FALSE(packed.empty());
      std::optional<std::string> back = ZInflate(packed);
      ASSERT_TRUE(back.has_value()) << size << " level " << level;
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(ZipStream, BadStreamsGiveNothing) {
  const std::string plain = Sample(200000);
  const std::string packed = ZCompress(plain);
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t cap;
  };
  const Case cases[] = {
      {"truncated", packed.substr(0, packed.size() / 2), kDefaultMaxInflateSize},
      {"last byte missing", packed.substr(0, packed.size() - 1), kDefaultMaxInflateSize},
      {"garbage", "this is not a zlib stream at all", kDefaultMaxInflateSize},
      {"empty", "", kDefaultMaxInflateSize},
      {"one byte past the cap", packed, plain.size() - 1},
  };
  for (const Case& c : cases) {
    std::string why;
    // A refused stream must also explain itself through the third argument.
    EXPECT_FALSE(ZInflate(c.bytes, c.cap, &why).has_value()) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // The cap is inclusive: 200000 bytes pass with a cap of 200000 and fail with 199999.
  EXPECT_TRUE(ZInflate(packed, plain.size()).has_value()) << "exactly the cap is allowed";
}

// A small stream that inflates far past the cap stops at the cap (a zip bomb).
TEST(ZipStream, BombStopsAtTheCap) {
  const std::string bomb = ZCompress(std::string(64u << 20, 'a'), 9);
  // 64 MiB of one letter packs into less than 100000 bytes, so the size of the input says little
  // about the size of the output.
  ASSERT_LT(bomb.size(), 100000u);
  EXPECT_FALSE(ZInflate(bomb).has_value());
  EXPECT_FALSE(ZInflate(bomb, 1 << 20).has_value());
}

TEST(ZipStream, InflatesIntoADescriptor) {
  const std::string dir = testenv::MakeTempDir("zipstream");
  const std::string plain = Sample(300000);
  const std::string file = dir + "/out";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ZInflateToFd(ZCompress(plain), fd));
  ::close(fd);
  EXPECT_EQ(ReadFileBytes(file).value(), plain);

  fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // The data inflates to 300000 bytes, far beyond the cap of 1000, so the call must fail.
  EXPECT_FALSE(ZInflateToFd(ZCompress(plain), fd, 1000));
  EXPECT_FALSE(ZInflateToFd("garbage", fd));
  ::close(fd);
  // A descriptor that cannot be written fails the call.
  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(ZInflateToFd(ZCompress(plain), fd));
  ::close(fd);
}

}  // namespace
