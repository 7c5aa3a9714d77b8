/*
 * Answers portal requests through DoCallBack, reading the head "requestvalue" either as the MD5 of
 * the copy the caller holds or as a picture name. The entry list and the broadcast file are sent
 * only when their MD5 differs from that value. Pictures are looked up by name and compressed, with
 * no such comparison.
 */
#include "library/WebInteAndMsgPortal.h"

#include "common/PortalEntries.h"
#include "library/Employee.h"
#include "library/UserDataRequest.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/ZipStream.h"

namespace portal {

std::string DownWebAndMsgPortalPicture(const std::string& InteArg) {
  std::optional<TJson> arg = GetSuperObjectStrictObject(InteArg);
  if (!arg) return {};
  std::optional<std::string> bytes = ReadPicture(AsText(*arg, "picname"));
  return bytes ? ZCompress(*bytes) : std::string();
}

void WebAndMessagePortalConfig(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  std::string list = GetIntegragePicAsJsonStr(JsonToText(TJson{{"eid", 0}, {"deptid", ""}}));
  if (StringMd5(list) == AsText(heads, "requestvalue")) {
    DoCallBack(TJson{{"ResponseNo", 304}}, nullptr, 0, context);
    return;
  }
  DoCallBack(TJson{{"ResponseNo", 200}}, list.data(), static_cast<int32_t>(list.size()), context);
}

void WebAndMessagePortalPicture(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  TJson answer = heads;
  // The status stays 200 when no picture was found; only the null body of size 0 shows it.
  answer["ResponseNo"] = 200;
  std::string picture = DownWebAndMsgPortalPicture(JsonToText(TJson{{"picname", AsText(heads, "requestvalue")}}));
  DoCallBack(answer, picture.empty() ? nullptr : picture.data(), static_cast<int32_t>(picture.size()), context);
}

void GetBroadCastFile(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  std::optional<std::string> bytes = ReadRegularFile(ExeDir() + kBroadcastFile);
  // A missing, an empty and an unchanged file all fall through to the same answer without a body,
  // the request's heads echoed.
  if (bytes && !bytes->empty() && BufferMd5(bytes->data(), bytes->size()) != AsText(heads, "requestvalue")) {
    DoCallBack(heads, bytes->data(), static_cast<int32_t>(bytes->size()), context);
    return;
  }
  DoCallBack(heads, nullptr, 0, context);
}

}  // namespace portal
