// The offline store's record reader on any bytes (the first byte picks the file mode). Whatever
// it accepts must be safe to store: an id that fits the column and, with files, names one file
// inside the folder; recipients that are user ids; a date the column holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/OfflineMessage.h"
#include "runtime/base/PubFun.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool toFile = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  offline::TStoreRecord rec;
  if (offline::ParseStoreRecord(text, toFile, rec)) return 0;
  Check(!rec.MsgId.empty() && rec.MsgId.size() <= offline::kMaxMsgIdBytes);
  if (toFile) Check(SafeJoinPath("/nonexistent-offline-fuzz", rec.MsgId) == "/nonexistent-offline-fuzz/" + rec.MsgId);
  for (int64_t id : rec.Recipients) Check(id > 0 && id <= INT32_MAX);
  Check(rec.CreateTime.Year >= 1000 && rec.CreateTime.Year <= 9999);
  Check(rec.OrderId >= INT32_MIN && rec.OrderId <= INT32_MAX);
  return 0;
}
