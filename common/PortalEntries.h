// Portal entries as both deliverables read them: the company's list from table integrate, and the
// pictures under data/webimg. A picture name is one plain file name; every path to a picture is
// built here, so no request names a file outside the pictures folder.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/base/SuperObjectEx.h"

namespace portal {

// The picture of an entry without one of its own: never written or deleted.
inline constexpr std::string_view kDefaultPicture = "default.bmp";
// Pictures larger than this are not read back.
inline constexpr int64_t kMaxPictureBytes = 16 * 1024 * 1024;

// DataDir() + "webimg/", created when missing.
std::string PicturesDir();
// One plain component: not empty or blank, not "." or "..", and no "/", "\" or NUL.
bool IsPictureName(std::string_view Name);
// The picture's path inside PicturesDir(); nullopt for a name that is not a plain component or
// would resolve outside the folder.
std::optional<std::string> PicturePath(std::string_view Name);
// The bytes of a regular file in the pictures folder; nullopt when the name is refused or the
// file is missing, not regular or larger than kMaxPictureBytes.
std::optional<std::string> ReadPicture(std::string_view Name);

// The entries of company "eid" of the JSON text InteArg, ordered by tag, sortnumber, createtime:
// [{"guid","caption","url" (decoded from its Base64),"picname","display","tag","sortnumber",
// "messagestyleid"}]. Throws std::invalid_argument when InteArg is not a JSON object, and the
// database's errors.
TJson GetIntegragePicObj(std::string_view InteArg);
// The same list as compact escaped JSON text.
std::string GetIntegragePicAsJsonStr(std::string_view InteArg);

}  // namespace portal
