// The generic request entry's handlers for a user's own data: address book, contact records,
// the company's name map, cards, details and face picture, message records and the message
// account. Each answers at most once through DoCallBack; a thrown error means no answer.
#pragma once
#include "library/DbHandle.h"

namespace userdata {

// Folder of the address books under DataDir().
inline constexpr const char* kAddressBookFolder = "AddressBook";

void UserAddressListBase(const TJson& heads, TSharedMemory& data, char* context);
void GetFriendsBase(const TJson& heads, TSharedMemory& data, char* context);
void GetUserIDAndRealName(const TJson& heads, TSharedMemory& data, char* context);
void GetUserVCard(const TJson& heads, TSharedMemory& data, char* context);
void GetUserInfo(const TJson& heads, TSharedMemory& data, char* context);
void SetUserInfo(const TJson& heads, TSharedMemory& data, char* context);
void SetMsnMessage(const TJson& heads, TSharedMemory& data, char* context);
void MonitorMessageRecord(const TJson& heads, TSharedMemory& data, char* context);
void GetUserMsnNumber(const TJson& heads, TSharedMemory& data, char* context);

}  // namespace userdata

// What the handlers of every request family read from the heads.
namespace handlehelp {
// An integer head as a 32-bit value; 0 when missing, not a number or out of range.
int32_t HeadInteger(const TJson& heads, std::string_view key);
// The "requestarg" object (a JSON text holding one is parsed); an empty object otherwise.
TJson RequestArg(const TJson& heads);
// Answers with the stream's bytes (none when it is empty); the request's own data for an echo.
void AnswerWith(const TJson& answer, TSharedMemory& stream, char* context);
}  // namespace handlehelp
