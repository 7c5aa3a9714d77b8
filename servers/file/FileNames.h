// Names from clients to paths under the file servers' folders: pieces counted in characters
// (UTF-8 code points) as clients count them, every piece a plain name, every result strictly inside
// its base folder.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace filenames {

// Shortest upload id and shortest stored name.
inline constexpr size_t kMinUploadIdChars = 10;
inline constexpr size_t kMinStoredNameChars = 9;

// Characters in Text.
size_t CharCount(std::string_view Text);
// Characters From (counted from 1) to To (inclusive; npos: to the end).
std::string_view CharRange(std::string_view Text, size_t From, size_t To = std::string_view::npos);
// One plain path component: not empty, not "." or "..", no "/", "\", NUL or other control byte.
bool IsPlainComponent(std::string_view Piece);
// Base + the pieces joined by "/", when every piece is a plain component and the result lies
// strictly inside Base (SafeJoinPath); nullopt otherwise.
std::optional<std::string> JoinPieces(const std::string& Base, std::initializer_list<std::string_view> Pieces);

// Upload folder of an id: Bag/<1-4>/<5-6>/<7-8>/<9->, for a plain id of at least 10 characters
// whose pieces are plain names (so no id names the bag itself).
std::optional<std::string> GetSaveFilePath(const std::string& Bag, std::string_view Id);
// A download name: the upload id, "/" and a path relative to that upload's folder (none: the
// folder itself). Folder: the name may end in one "/".
std::optional<std::string> GetDownloadFullPath(const std::string& Bag, std::string_view Name, bool Folder);
// Stored file of a name: Store/<1-4>/<5-6>/<7-8>/<name>, for a plain name of at least 9 characters.
std::optional<std::string> GetFileSavePath(const std::string& Store, std::string_view Name);

}  // namespace filenames
