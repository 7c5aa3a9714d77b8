// zlib streams ("ZIP" bodies, cached answers, pictures, address books): one inflate loop with a
// hard output cap, so a small hostile stream can never make the process hold more than the cap.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Largest output an inflate may produce unless the process sets another limit (setting).
inline constexpr uint64_t kDefaultMaxInflateSize = 16ull * 1024 * 1024;
uint64_t GetMaxInflateSize();
void SetMaxInflateSize(uint64_t size);

// zlib stream of bytes; level as zlib's (-1 default, 1 fastest .. 9 best).
std::string ZCompress(std::string_view bytes, int level = -1);
// The inflated bytes, or nullopt for a corrupt or truncated stream or one that would pass
// maxBytes (never a partial result). error, when given, says why.
std::optional<std::string> ZInflate(std::string_view bytes, uint64_t maxBytes = GetMaxInflateSize(),
                                    std::string* error = nullptr);
// The same, appended to out (a body inflated straight into its memory, without a second copy);
// on failure out may hold part of the result: the caller discards it.
class TSharedMemory;
bool ZInflateTo(std::string_view bytes, TSharedMemory& out, uint64_t maxBytes = GetMaxInflateSize(),
                std::string* error = nullptr);
// The same, written to fd from its current offset. False (and some bytes may have been written:
// the caller owns and discards the file) on a bad stream, the cap, or a write error.
bool ZInflateToFd(std::string_view bytes, int fd, uint64_t maxBytes = GetMaxInflateSize(),
                  std::string* error = nullptr);
