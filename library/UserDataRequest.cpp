/*
 * Serves user-data requests: address books, contacts, vCards, profiles, pictures and message
 * records. A handler takes its arguments from the JSON heads or the data block, leaves the work to
 * TUserBusiness, TEmployee, TMsn or the address-book files, and replies through DoCallBack with
 * the context it was given. Some refused requests are dropped without a reply, and exceptions are
 * left to the caller. Address books on disk are shared between calls and processes, so they are
 * read and written under a file lock.
 */
#include "library/UserDataRequest.h"

#include <climits>
#include <stdexcept>

#include "library/Employee.h"
#include "library/MsnSave.h"
#include "library/UserBusiness.h"
#include "runtime/base/DataFileLock.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/ZipStream.h"

namespace handlehelp {

// A value outside 32 bits becomes 0 instead of losing its high bits: 4294967297 would otherwise
// turn into 1 and name a different user or company.
int32_t HeadInteger(const TJson& heads, std::string_view key) {
  int64_t value = AsInteger(heads, key, 0);
  return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int32_t>(value) : 0;
}

// Accepts the argument as an object or as text that holds one. Everything else gives an empty
// object, so callers can read members without testing first.
TJson RequestArg(const TJson& heads) {
  const TJson* arg = FindMember(heads, "requestarg");
  if (arg && arg->is_object()) return *arg;
  if (arg && arg->is_string())
    if (std::optional<TJson> parsed = GetSuperObjectStrictObject(arg->get_ref<const std::string&>())) return *parsed;
  return EmptySuperObject();
}

// An empty stream goes out as a null pointer with length 0. The block still belongs to the stream,
// which must live until DoCallBack returns.
void AnswerWith(const TJson& answer, TSharedMemory& stream, char* context) {
  DoCallBack(answer, stream.Size() > 0 ? stream.Memory() : nullptr, static_cast<int32_t>(stream.Size()), context);
}

}  // namespace handlehelp

namespace userdata {

using handlehelp::AnswerWith;
using handlehelp::HeadInteger;
using handlehelp::RequestArg;

namespace {

// Password members a password change carries: never sent back.
constexpr const char* kPasswordArgs[] = {"oldps", "ps", "orgps"};

}  // namespace

namespace {

// Answers from the stored book, or stores an upload ("SynRsp"); false when an upload does not
// inflate (nothing changes, no answer). The caller holds the book's lock.
bool ExchangeAddressBook(const TJson& heads, const TSharedMemory& data, const std::string& uid,
                         const std::string& folder, TJson& answer, TSharedMemory& book) {
  const std::string bookPath = folder + "/" + uid;
  const std::string md5Path = folder + "/md5_" + uid;
  TJson stored = GetSuperObjectFromFile(md5Path);
  // A digest file that names another user counts as no digest, so a comparing client is asked to
  // upload.
  const std::string storedMd5 = AsText(stored, "userid") == uid ? AsText(stored, "md5") : std::string();

  // Tag 0, also the fallback for a missing tag, fetches the stored book. Any other tag compares
  // digests, and SynRqt asks the client for its book when none is stored or they differ; equal
  // digests leave requestarg unset.
  if (AsInteger(heads, "requesttag", 0) == 0) {
    if (std::optional<std::string> bytes = ReadRegularFile(bookPath)) {
      std::optional<TJson> json = GetSuperObject(*bytes);
      book.Write(json ? JsonToText(*json) : *bytes);  // a book that is not JSON goes out as stored
      answer["requestarg"] = "Refresh";
    }
  } else if (storedMd5.empty() || AsText(heads, "MD5") != storedMd5) {
    answer["requestarg"] = "SynRqt";
  }

  // Runs after either branch above and overrides its result: the reply then carries the uploaded
  // book and an empty requestarg.
  if (AsText(heads, "requestarg") == "SynRsp") {
    // Inflated first: a bad upload changes nothing.
    std::string error;
    std::optional<std::string> uploaded = ZInflate(data.View(), GetMaxInflateSize(), &error);
    if (!uploaded) {
      SysLog().LogByTime("UserAddressListBase save Error:" + error);
      return false;
    }
    // The digest is taken over the inflated bytes, so a client must hash the uncompressed book to
    // match it. The || stops at a failed book write, so no digest is written for a book that was
    // not stored.
    if (!WriteFileAtomic(bookPath, *uploaded) ||
        !WriteFileAtomic(md5Path, JsonToText(TJson{{"md5", BufferMd5(uploaded->data(), uploaded->size())},
                                                    {"userid", uid}})))
      throw std::runtime_error("UserAddressListBase save Error: the book could not be written");
    answer["requestarg"] = "";
    book.Clear();
    book.Write(*uploaded);
  }
  return true;
}

}  // namespace

void UserAddressListBase(const TJson& heads, TSharedMemory& data, char* context) {
  const std::string uid = AsText(heads, "userid");
  // uid becomes part of file paths, so it is checked before any folder or file is touched.
  std::optional<std::string> folder =
      IsCanonicalUserId(uid) ? SafeJoinPath(DataDir() + kAddressBookFolder, uid) : std::nullopt;
  if (!folder) {
    SysLog().LogByTime("UserAddressListBase: userid is not a user id, no answer");
    return;
  }
  if (!ForceDirectories(*folder)) throw std::runtime_error("UserAddressListBase: cannot create the book folder");
  TJson answer = {{"ResponseNo", 200}};
  TSharedMemoryPtr book = TSharedMemoryPtr::New();
  {
    // The book and its digest change together, and the library of another process shares them.
    TDataFileLock lock(DataDir() + kAddressBookFolder, uid);
    if (!lock.Held()) throw std::runtime_error("UserAddressListBase: the book cannot be locked");
    if (!ExchangeAddressBook(heads, data, uid, *folder, answer, *book)) return;
  }
  // Sent after the block above has released the lock, so a slow callback does not hold up others
  // waiting for the book.
  AnswerWith(answer, *book, context);
}

// An empty list gets no reply, and a malformed one throws in GetFriendBase before the callback is
// reached.
void GetFriendsBase(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  const std::string list = AsText(heads, "useridlist");
  if (list.empty()) return;
  TUserBusiness business;
  std::string contacts = business.GetFriendBase(list);
  DoCallBack(TJson{{"ResponseNo", 200}}, contacts.data(), static_cast<int32_t>(contacts.size()), context);
}

// The company id is echoed after conversion, so one that does not fit 32 bits comes back as 0.
void GetUserIDAndRealName(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  const int32_t companyid = HeadInteger(heads, "companyid");
  TJson answer = {{"requestvalue", companyid}, {"ResponseNo", 200}};
  TSharedMemoryPtr names = TSharedMemoryPtr::New();
  TEmployee().RequestUserIDRealName(companyid, AsText(heads, "MD5"), *names);
  AnswerWith(answer, *names, context);
}

// Here requestvalue is read as text and echoed as text; "abc" or a number beyond 32 bits is looked
// up and answered as "0".
void GetUserVCard(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  std::optional<int64_t> id = TextToInt64(AsText(heads, "requestvalue"));
  const int32_t userid = id && *id >= INT32_MIN && *id <= INT32_MAX ? static_cast<int32_t>(*id) : 0;
  TJson answer = {{"requestvalue", std::to_string(userid)}, {"ResponseNo", 200}};
  TSharedMemoryPtr card = TSharedMemoryPtr::New();
  TEmployee().RequestUserVCardInfo(userid, *card);
  AnswerWith(answer, *card, context);
}

void GetUserInfo(const TJson& heads, TSharedMemory& data, char* context) {
  const std::string fun = AsText(heads, "requestfun");
  const int32_t userid = HeadInteger(heads, "userid");
  TEmployee employee;
  if (fun == "GetUserFaceInfo") {
    TJson answer = heads;
    const std::string held = AsText(RequestArg(heads), "GetUserInfo_FileName");
    if (!held.empty()) {
      // The answer is compared afterwards: if it now names the file the client holds, no picture
      // is loaded.
      employee.Requetuserinfo(userid, 2, answer, nullptr, held);
      if (AsText(answer, "GetUserInfo_FileName") == held) {  // the client's picture is current
        AnswerWith(answer, data, context);
        return;
      }
    }
    TSharedMemoryPtr picture = TSharedMemoryPtr::New();
    answer["GetUserInfo_Result"] = employee.RequestFaceInfo(userid, *picture);
    // Clears any name the check above left in the answer, so a reply with a picture cannot look
    // like the one for a current picture.
    answer["GetUserInfo_FileName"] = "";
    AnswerWith(answer, *picture, context);
  } else if (fun == "GetUserBaseInfo") {
    TJson details;
    TSharedMemoryPtr stream = TSharedMemoryPtr::New();
    employee.Requetuserinfo(userid, 1, details, stream.get(), {});
    AnswerWith(details, *stream, context);
  } else {
    // An unknown requestfun still gets a reply: its own heads, without data.
    DoCallBack(heads, nullptr, 0, context);
  }
}

void SetUserInfo(const TJson& heads, TSharedMemory& data, char* context) {
  const std::string fun = AsText(heads, "requestfun");
  const int32_t userid = HeadInteger(heads, "userid");
  const TJson arg = RequestArg(heads);
  TEmployee employee;
  // Stands unless a branch replaces it, so an unknown requestfun is answered with "0".
  std::string result = "0";
  TJson answer = heads;
  if (fun == "SetUserBaseInfo") {
    result = employee.Modifyuserinfo(userid, arg, 1, &data) ? "1" : "0";
  } else if (fun == "SetUserPassWordInfo") {
    result = employee.Modifyuserinfo(userid, arg, 2, nullptr) ? "1" : "0";
    // The answer began as a copy of heads, passwords included; replacing requestarg with this
    // stripped copy keeps them out of the reply.
    TJson sent = arg;
    for (const char* key : kPasswordArgs) sent.erase(key);
    answer["requestarg"] = std::move(sent);
  } else if (fun == "SetUserFaceInfo") {
    result = employee.ModifyuserFaceinfo(userid, 3, data, AsText(arg, "subfix"));
  }
  answer["SetUserInfo_Result"] = result;
  AnswerWith(answer, data, context);
}

void SetMsnMessage(const TJson& /*heads*/, TSharedMemory& data, char* context) {
  std::string result = TMsn().PushMsnRecord(&data);
  AnswerWith(TJson{{"SetMsnMessage", result}}, data, context);
}

// Stores from the heads alone; the data block is only sent back. The result member has the same
// name as in SetMsnMessage.
void MonitorMessageRecord(const TJson& heads, TSharedMemory& data, char* context) {
  std::string result = TMsn().StoreMessageRecord(heads);
  AnswerWith(TJson{{"SetMsnMessage", result}}, data, context);
}

void GetUserMsnNumber(const TJson& heads, TSharedMemory& data, char* context) {
  if (!IsCanonicalUserId(AsText(heads, "userid"))) {
    SysLog().LogByTime("GetUserMsnNumber: userid is not a user id, no answer");
    return;
  }
  std::optional<TJson> record = GetSuperObjectStrictObject(TEmployee::GetMsn(heads));
  TJson answer = record ? *record : EmptySuperObject();
  // The digest covers the record before ResponseNo is added, so the client must hash it without
  // that member. On a match only 304 is returned, in the sense of HTTP's Not Modified.
  if (StringMd5(JsonToText(answer)) == AsText(heads, "md5"))
    answer = TJson{{"ResponseNo", 304}};
  else
    answer["ResponseNo"] = 200;
  AnswerWith(answer, data, context);
}

}  // namespace userdata
