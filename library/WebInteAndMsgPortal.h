// The generic request entry's handlers for the portal entries, their pictures and the broadcast
// file.
#pragma once
#include "library/DbHandle.h"

namespace portal {

// The broadcast file under the program folder.
inline constexpr const char* kBroadcastFile = "root/Video/broadcast";

void WebAndMessagePortalConfig(const TJson& heads, TSharedMemory& data, char* context);
void WebAndMessagePortalPicture(const TJson& heads, TSharedMemory& data, char* context);
void GetBroadCastFile(const TJson& heads, TSharedMemory& data, char* context);

// The picture named by the JSON text's "picname" as a zlib stream; empty when there is no such
// regular file inside the pictures folder.
std::string DownWebAndMsgPortalPicture(const std::string& InteArg);

}  // namespace portal
