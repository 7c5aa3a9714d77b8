#include "library/WebInteAndMsgPortal.h"

#include "library/Employee.h"
#include "library/UserDataRequest.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/ZipStream.h"

namespace portal {

std::string DownWebAndMsgPortalPicture(const std::string& InteArg) {
  std::optional<TJson> arg = GetSuperObjectStrictObject(InteArg);
  if (!arg) return {};
  std::optional<std::string> path = SafeJoinPath(DataDir() + kPictureFolder, AsText(*arg, "picname"));
  if (!path) return {};
  std::optional<std::string> bytes = ReadRegularFile(*path);
  return bytes ? ZCompress(*bytes) : std::string();
}

void WebAndMessagePortalPicture(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  TJson answer = heads;
  answer["ResponseNo"] = 200;
  std::string picture = DownWebAndMsgPortalPicture(JsonToText(TJson{{"picname", AsText(heads, "requestvalue")}}));
  DoCallBack(answer, picture.empty() ? nullptr : picture.data(), static_cast<int32_t>(picture.size()), context);
}

void GetBroadCastFile(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  std::optional<std::string> bytes = ReadRegularFile(ExeDir() + kBroadcastFile);
  if (bytes && !bytes->empty() && BufferMd5(bytes->data(), bytes->size()) != AsText(heads, "requestvalue")) {
    DoCallBack(heads, bytes->data(), static_cast<int32_t>(bytes->size()), context);
    return;
  }
  DoCallBack(heads, nullptr, 0, context);
}

}  // namespace portal
