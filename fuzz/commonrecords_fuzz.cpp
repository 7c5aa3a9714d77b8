// The back office's user id runs and whole-separator split on any bytes: ids read from whole
// records only and written back the same; the split's pieces and separators give the text back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/common.h"
#include "runtime/base/PubFun.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<int32_t> ids = UserIdRecsFromBytes(bytes);
  Check(ids.size() == size / sizeof(TUserIDRec));
  Check(UserIdRecsFromBytes(UserIdRecsToBytes(ids)) == ids);

  // First byte: separator length (0-3), then the separator, then the text.
  if (size == 0) return 0;
  std::size_t sepLength = std::min<std::size_t>(data[0] & 3, size - 1);
  std::string_view sep = bytes.substr(1, sepLength), text = bytes.substr(1 + sepLength);
  std::vector<std::string> items = Tcommon::StringToStrings(sep, text);
  Check(!items.empty());
  std::string joined;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) joined.append(items[i]).append(sep);
  Check(text.substr(0, joined.size()) == joined);
  Check(TrimText(text.substr(joined.size())) == items.back());
  return 0;
}
