/*
 * Compresses byte strings to zlib streams and inflates them into a string, a TSharedMemory or a
 * file descriptor. The three inflate entry points share one loop, InflateEach, which decodes into
 * a fixed stack buffer and hands each piece to a sink supplied by the entry point. The loop counts
 * the output and stops before a piece that would pass the cap reaches the sink, so the three
 * targets obey the same limit. The process-wide default cap is an atomic that callers read through
 * GetMaxInflateSize when they pass no limit.
 */
#include "runtime/base/ZipStream.h"

#include "runtime/base/SharedMemory.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

namespace {

// Relaxed access is enough because the number stands alone: no other data is published through it.
std::atomic<uint64_t> gMaxInflateSize{kDefaultMaxInflateSize};

constexpr size_t kInflatePiece = 64 * 1024;

// Inflates `in` piece by piece into sink; stops with false on a bad or truncated stream, past
// maxBytes, or when sink refuses a piece.
bool InflateEach(std::string_view in, uint64_t maxBytes, const std::function<bool(const char*, size_t)>& sink,
                 std::string* error) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    if (error) *error = "inflateInit failed";
    return false;
  }
  char piece[kInflatePiece];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t inLeft = in.size();
  uint64_t produced = 0;
  int rc = Z_OK;
  bool ok = true;
  for (;;) {
    // avail_in is a uInt, so input larger than that type holds is fed in chunks; next_in needs no
    // reset because inflate advances it.
    if (zs.avail_in == 0 && inLeft > 0) {
      uInt chunk = static_cast<uInt>(std::min<size_t>(inLeft, std::numeric_limits<uInt>::max()));
      zs.avail_in = chunk;
      inLeft -= chunk;
    }
    zs.next_out = reinterpret_cast<Bytef*>(piece);
    zs.avail_out = sizeof piece;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof piece - zs.avail_out;
    produced += got;
    // Tested before the sink call. With a cap of 100000, the first full piece (65536) passes and a
    // second full one (131072 in total) is refused whole.
    if (produced > maxBytes) {
      if (error) *error = "inflated size exceeds " + std::to_string(maxBytes) + " bytes";
      ok = false;
      break;
    }
    if (got > 0 && !sink(piece, got)) {
      if (error) *error = "cannot store inflated bytes";
      ok = false;
      break;
    }
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with all input used up means the stream ended early; empty input ends here too.
    // With input still left it only means no progress this round, so the loop goes on.
    if ((rc == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0) || (rc != Z_OK && rc != Z_BUF_ERROR)) {
      if (error) *error = "zlib error " + std::to_string(rc) + (zs.msg ? std::string(": ") + zs.msg : "");
      ok = false;
      break;
    }
  }
  inflateEnd(&zs);
  return ok;
}

}  // namespace

uint64_t GetMaxInflateSize() { return gMaxInflateSize.load(std::memory_order_relaxed); }
void SetMaxInflateSize(uint64_t size) { gMaxInflateSize.store(size, std::memory_order_relaxed); }

std::string ZCompress(std::string_view bytes, int level) {
  uLongf bound = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(bytes.data()),
                static_cast<uLong>(bytes.size()), level) != Z_OK)
    return {};
  // compress2 has replaced the upper bound in bound with the real length.
  out.resize(bound);
  return out;
}

std::optional<std::string> ZInflate(std::string_view bytes, uint64_t maxBytes, std::string* error) {
  std::string out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(bytes.size() * 4, 4096), maxBytes)));
  if (!InflateEach(bytes, maxBytes, [&out](const char* p, size_t n) { out.append(p, n); return true; }, error))
    return std::nullopt;
  return out;
}

bool ZInflateTo(std::string_view bytes, TSharedMemory& out, uint64_t maxBytes, std::string* error) {
  out.Reserve(static_cast<size_t>(out.Size()) +
              static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(bytes.size() * 4, 4096), maxBytes)));
  out.SetPosition(out.Size());
  return InflateEach(bytes, maxBytes, [&out](const char* p, size_t n) { out.Write(p, n); return true; }, error);
}

bool ZInflateToFd(std::string_view bytes, int fd, uint64_t maxBytes, std::string* error) {
  return InflateEach(bytes, maxBytes,
                     [fd](const char* p, size_t n) {
                       while (n > 0) {
                         ssize_t w = ::write(fd, p, n);
                         // A signal may interrupt the write before any byte is taken, so the same
                         // range is tried again.
                         if (w < 0 && errno == EINTR) continue;
                         if (w <= 0) return false;
                         // write may accept only part of the piece; the loop carries on with the
                         // rest.
                         p += w;
                         n -= static_cast<size_t>(w);
                       }
                       return true;
                     },
                     error);
}
