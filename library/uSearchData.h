// The generic request entry's handlers for searches and shared settings: users by name,
// department paths, companies, contact columns, the telephony account, the new page and the
// role rights.
#pragma once
#include "library/DbHandle.h"

namespace searchdata {

void BlurSearchUserInfo(const TJson& heads, TSharedMemory& data, char* context);
void SearchDeptRecursiveInfo(const TJson& heads, TSharedMemory& data, char* context);
void SearchCompanysInfo(const TJson& heads, TSharedMemory& data, char* context);
void SearchUserOperatCommonInfo(const TJson& heads, TSharedMemory& data, char* context);
void GetAddCodeAndSerialNumber(const TJson& heads, TSharedMemory& data, char* context);
void GetSystemNewPage(const TJson& heads, TSharedMemory& data, char* context);
void GetUserRoleAndRight(const TJson& heads, TSharedMemory& data, char* context);

}  // namespace searchdata
