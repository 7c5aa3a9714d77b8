// Names from clients to paths of the file servers: whatever the bytes, a path is either refused or
// strictly inside its base folder, made of plain pieces, with the shape the server expects. The
// first input byte picks the routine (upload folder, download file or folder, stored file).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/file/FileNames.h"

namespace {

// Not created: the routines only read the file system.
const std::string kBase = "/nonexistent-kelvra-fuzz/data/OfflineFileBag";

// Base + "/" + at least Min pieces (at most Max): the first four plain names (the id's pieces), the
// rest relative names (not empty, "." or "..", no backslash or NUL).
bool InsideWithPieces(const std::string& Path, size_t Min, size_t Max) {
  if (Path.size() <= kBase.size() + 1 || Path.compare(0, kBase.size() + 1, kBase + "/") != 0) return false;
  std::string_view rest = std::string_view(Path).substr(kBase.size() + 1);
  size_t pieces = 0;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (pieces < 4 ? !filenames::IsPlainComponent(piece)
                   : piece.empty() || piece == "." || piece == ".." ||
                         piece.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
      return false;
    ++pieces;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return pieces >= Min && pieces <= Max;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto p = filenames::GetSaveFilePath(kBase, name); p && !InsideWithPieces(*p, 4, 4)) __builtin_trap();
      break;
    case 1:
    case 2:
      if (auto p = filenames::GetDownloadFullPath(kBase, name, data[0] % 4 == 2); p && !InsideWithPieces(*p, 4, SIZE_MAX))
        __builtin_trap();
      break;
    default:
      if (auto p = filenames::GetFileSavePath(kBase, name);
          p && (!InsideWithPieces(*p, 4, 4) || !std::string_view(*p).ends_with("/" + std::string(name))))
        __builtin_trap();
      break;
  }
  return 0;
}
