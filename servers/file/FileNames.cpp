/*
 * Turns ids and names sent by clients into paths, cutting them by UTF-8 character rather than by
 * byte. An id or stored name is checked for length and plainness, split into short folder levels
 * and joined under its base. A download name resolves its first component to an upload folder,
 * then joins the rest inside it.
 */
#include "servers/file/FileNames.h"

#include "runtime/base/PubFun.h"

namespace filenames {

size_t CharCount(std::string_view Text) {
  size_t n = 0;
  for (unsigned char c : Text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view CharRange(std::string_view Text, size_t From, size_t To) {
  size_t begin = std::string_view::npos, end = Text.size(), k = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) == 0x80) continue;
    ++k;
    if (k == From) begin = i;
    // The range ends where character To + 1 starts, so a last character of several bytes stays
    // whole.
    if (To != std::string_view::npos && k == To + 1) {
      end = i;
      break;
    }
  }
  return begin == std::string_view::npos ? std::string_view() : Text.substr(begin, end - begin);
}

bool IsPlainComponent(std::string_view Piece) {
  // CharRange returns an empty view when From lies past the end, so a missing piece is refused
  // here.
  if (Piece.empty() || Piece == "." || Piece == "..") return false;
  for (unsigned char c : Piece)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::optional<std::string> JoinPieces(const std::string& Base, std::initializer_list<std::string_view> Pieces) {
  std::string relative;
  for (std::string_view p : Pieces) {
    if (!IsPlainComponent(p)) return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative.append(p);
  }
  return SafeJoinPath(Base, relative);
}

std::optional<std::string> GetSaveFilePath(const std::string& Bag, std::string_view Id) {
  if (CharCount(Id) < kMinUploadIdChars || !IsPlainComponent(Id)) return std::nullopt;
  // "abcdefghij" becomes Bag/abcd/ef/gh/ij; ten characters leave at least two for the last piece.
  return JoinPieces(Bag, {CharRange(Id, 1, 4), CharRange(Id, 5, 6), CharRange(Id, 7, 8), CharRange(Id, 9)});
}

std::optional<std::string> GetDownloadFullPath(const std::string& Bag, std::string_view Name, bool Folder) {
  const size_t slash = Name.find('/');
  // Without a slash, substr(0, npos) takes the whole name as the id.
  std::optional<std::string> folder = GetSaveFilePath(Bag, Name.substr(0, slash));
  if (!folder || slash == std::string_view::npos) return folder;
  std::string_view rest = Name.substr(slash + 1);
  if (Folder && rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return folder;
  return SafeJoinPath(*folder, rest);
}

std::optional<std::string> GetFileSavePath(const std::string& Store, std::string_view Name) {
  if (CharCount(Name) < kMinStoredNameChars || !IsPlainComponent(Name)) return std::nullopt;
  return JoinPieces(Store, {CharRange(Name, 1, 4), CharRange(Name, 5, 6), CharRange(Name, 7, 8), Name});
}

}  // namespace filenames
