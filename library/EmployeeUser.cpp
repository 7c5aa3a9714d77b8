// A user's own data: details, password (with the hand-over to the mail plug-in), face picture,
// the company's name map and the user's card.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/MsnAccountFile.h"
#include "common/common.h"
#include "library/Employee.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace {

// Erases a secret's bytes before its memory is given back.
template <class TText>
void Wipe(TText& text) {
  // OPENSSL_cleanse is used because a plain memset just before the memory is released may be
  // optimised away. The length is in bytes, so the UTF-16 texts need the factor of two that
  // value_type supplies.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(typename TText::value_type));
  text.clear();
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes to follow, and 9 marks a byte that
    // cannot start a character, such as 0x80, 0xC0 or 0xF5.
    std::size_t follow = c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xDF) ? 1 : (c >> 4) == 0xE ? 2 : (c >= 0xF0 && c <= 0xF4) ? 3 : 9;
    // The comparison keeps text[i + k] in range. For the bytes C3 A9, follow is 1 and 2 bytes
    // remain, which passes; a lone C3 leaves 1 and is refused.
    if (follow == 9 || follow >= text.size() - i) return false;
    for (std::size_t k = 1; k <= follow; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += follow + 1;
  }
  return true;
}

void AppendXmlEscaped(std::string& out, std::string_view text) {
  // Each input character is handled once, so the "&" of an inserted entity is not escaped again.
  // Bytes of multi-byte UTF-8 characters take the default branch unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
}

// Only value is escaped; name goes in as it stands and must already be a valid element name.
void AppendXmlElement(std::string& out, std::string_view name, std::string_view value) {
  out.append("<").append(name).append(">");
  AppendXmlEscaped(out, value);
  out.append("</").append(name).append(">");
}

// Exact comparison that takes the same time wherever the texts differ.
bool SameSecret(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The face name a client's extension gives: GUID text + the extension, ".jpg" when it is not an
// optional "." followed by 1-10 ASCII letters or digits.
std::string FaceSuffix(std::string_view sufix) {
  std::string_view letters = sufix;
  if (!letters.empty() && letters.front() == '.') letters.remove_prefix(1);
  if (letters.empty() || letters.size() > kMaxFaceSuffixLetters) return kDefaultFaceSuffix;
  for (char c : letters)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return kDefaultFaceSuffix;
  // The text is returned as given: ".PNG" keeps its dot and case, and "png" gets no dot added.
  // Since a "/" or a second dot leads to the default, the suffix cannot change the folder of the
  // file name.
  return std::string(sufix);
}

void WriteJsonInto(TSharedMemory& stream, const TJson& value) {
  stream.Clear();
  stream.Write(JsonToText(value));
}

}  // namespace

std::string FaceFolder() { return DataDir() + "face/"; }

std::optional<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes) {
  // The type and size are taken from the opened descriptor, not from the path, so the checks and
  // the reading concern the same file even if the path is replaced meanwhile. O_NOFOLLOW makes the
  // open fail when the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The size is tested before the buffer is allocated; a file of exactly maxBytes is still read.
    if (st.st_size > maxBytes) {
      SysLog().LogByTime("file not served, larger than " + std::to_string(maxBytes) + " bytes: " +
                         LogText(path, std::string::npos));
    } else {
      std::string content(static_cast<std::size_t>(st.st_size), '\0');
      std::size_t done = 0;
      // read may deliver less than asked for, so it is repeated until the size seen by fstat is
      // reached. An interrupted call is tried again.
      while (done < content.size()) {
        ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // If the file became shorter after fstat, the unused zero bytes are cut off here.
      content.resize(done);
      bytes = std::move(content);
    }
  }
  ::close(fd);
  return bytes;
}

std::string UserDeptCaptions(TDbQuery& query, int32_t userid) {
  // This replaces the statement and result of the caller's query, so the caller must have taken
  // what it needs from its own row before. The join uses deptid together with companyid, because
  // the same deptid may occur in several companies.
  query.SetSQL(
      "select d.caption from deptemp m join dept d on d.deptid = m.deptid and d.companyid = m.companyid"
      " where m.userid = :userid");
  query.ParamByName("userid").SetInteger(userid);
  std::string captions;
  for (query.Open(); !query.Eof(); query.Next()) {
    if (!captions.empty()) captions.push_back(';');
    captions += query.Fields(0).AsString();
  }
  return captions;
}

TEmployee::~TEmployee() {
  // FMailUser points into this library and is unusable from here on. Copying is deleted, so two
  // objects cannot close the same handle.
  if (FWinMailHandle) ::dlclose(FWinMailHandle);
}

// ---- details

void TEmployee::Requetuserinfo(int32_t userid, int32_t itype, TJson& obj, TSharedMemory* astream,
                               const std::string& exField) {
  auto q = DbQryPool().Pop();
  // With another itype, obj and astream stay as they were.
  if (itype == 1)
    RequestBaseInfo(userid, obj, *q, astream);
  else if (itype == 2)
    RequestFaceFileInfo(userid, obj, *q, exField);
}

void TEmployee::RequestBaseInfo(int32_t userid, TJson& obj, TDbQuery& query, TSharedMemory* astream) {
  obj = EmptySuperObject();
  query.SetSQL(
      "select realname, sex, age, duty, country, province, city, bloodtype, birthday, url, description as descs,"
      " telphone, mobile, fax, mail, linkaddress, zipcode from employee where userid = :userid");
  query.ParamByName("userid").SetInteger(userid);
  query.Open();
  // The employee columns must reach obj before UserDeptCaptions runs, since that puts a new
  // statement into the same query.
  Tcommon::getQryInfoToObjAttr(query, obj);
  obj["dept"] = UserDeptCaptions(query, userid);
  // Written before the result mark is added, so the stream holds the details alone while obj also
  // carries "GetUserInfo_Result".
  if (astream) WriteJsonInto(*astream, obj);
  obj["GetUserInfo_Result"] = "1";
}

void TEmployee::RequestFaceFileInfo(int32_t userid, TJson& obj, TDbQuery& query, const std::string& exField) {
  query.SetSQL("select faceid from employee where userid = :userid");
  query.ParamByName("userid").SetInteger(userid);
  query.Open();
  // An unknown user and an outdated name give the same answer, an empty file name.
  bool current = !query.Eof() && query.Fields(0).AsString() == exField;
  obj["GetUserInfo_FileName"] = current ? exField : std::string();
}

bool TEmployee::Modifyuserinfo(int32_t userid, const TJson& obj, int32_t itype, TSharedMemory* astream) {
  if (itype == 1) return GetModifyBaseInfoSql(userid, astream);
  if (itype == 2) return GetModifyPassWordInfoSql(userid, obj);
  return false;
}

bool TEmployee::GetModifyBaseInfoSql(int32_t userid, TSharedMemory* astream) {
  if (!astream || astream->Size() == 0) return false;
  // Anything but a JSON object would blank the user's details: nothing is changed.
  std::optional<TJson> details = GetSuperObjectStrictObject(astream->View());
  if (!details) return false;
  static constexpr const char* kSql =
      "update employee set realname = :realname, sex = :sex, age = :age, duty = :duty, telphone = :telphone,"
      " mobile = :mobile, fax = :fax, mail = :mail, linkaddress = :linkaddress, zipcode = :zipcode,"
      " country = :country, province = :province, city = :city, bloodtype = :bloodtype, birthday = :birthday,"
      " url = :url, description = :descs where userid = :userid";
  try {
    DbTransaction([&](TDbQuery& q) {
      q.SetSQL(kSql);
      // The statement sets the whole list of columns, so the object must carry all the details and
      // not just the changed ones.
      for (const char* text : {"realname", "sex", "duty", "telphone", "mobile", "fax", "mail", "linkaddress",
                               "zipcode", "country", "province", "city", "bloodtype", "url", "descs"})
        q.ParamByName(text).SetString(AsText(*details, text));
      std::string birthday = AsText(*details, "birthday");
      // An empty birthday is stored as kDefaultBirthday. Below, age is trimmed and parsed: " 42 "
      // gives 42, while text that is no number or exceeds 32 bits gives 0.
      q.ParamByName("birthday").SetString(birthday.empty() ? kDefaultBirthday : birthday);
      std::optional<int64_t> age = TextToInt64(TrimText(AsText(*details, "age")));
      q.ParamByName("age").SetInteger(age && *age >= INT32_MIN && *age <= INT32_MAX ? static_cast<int32_t>(*age) : 0);
      q.ParamByName("userid").SetInteger(userid);
      q.ExecSQL();
    });
    // The log gets the statement with its parameter names, so the user's values do not appear in
    // this line.
    SysLog().LogByTime(std::string("TEmployee.GetModifyBaseInfoSql:") + kSql);
    return true;
  } catch (const std::exception& e) {
    // Database errors end here as a logged false. The password path has no such handler, and its
    // errors reach the caller.
    SysLog().LogByTime(std::string(e.what()) + "," + kSql);
    return false;
  }
}

bool TEmployee::GetModifyPassWordInfoSql(int32_t userid, const TJson& obj) {
  // Declared outside the transaction because the mail plug-in needs them after it. If the
  // transaction is run again, they are simply overwritten.
  std::string realName, userName;
  {
    // Read, compare in code and write under one row lock: the database's comparison would ignore
    // letter case and trailing blanks.
    // Tried again whole on a write conflict or a lost database node; nothing is written when the
    // old password does not match.
    const bool found = DbTransaction([&](TDbQuery& q) {
      q.SetSQL("select password, realname, username from employee where userid = :userid for update");
      q.ParamByName("userid").SetInteger(userid);
      q.Open();
      std::string stored = q.Eof() ? std::string() : q.Fields(0).AsString();
      // A missing user and a wrong old password both end in false, so the caller cannot tell them
      // apart.
      bool match = !q.Eof() && SameSecret(stored, AsText(obj, "oldps"));
      // The stored password is erased right after the comparison, ahead of both ways out.
      Wipe(stored);
      if (!match) return false;
      // Both names must be read before the next SetSQL replaces the selected row.
      realName = q.Fields(1).AsString();
      userName = q.Fields(2).AsString();
      q.SetSQL("update employee set password = :ps, createtime = :createtime where userid = :userid");
      q.ParamByName("ps").SetString(AsText(obj, "ps"));
      q.ParamByName("createtime").SetDateTime(TDbDateTime::Now());
      q.ParamByName("userid").SetInteger(userid);
      q.ExecSQL();
      return true;
    });
    if (!found) return false;
  }
  // The plug-in is told after the transaction has succeeded, so a rolled-back change is not passed
  // on. A missing or undecodable "orgps" gives an empty text, and the hand-over is skipped; the
  // password change still counts and the result is true.
  std::string plain = TryBase64Decode(AsText(obj, "orgps")).value_or(std::string());
  // The password becomes part of a document declared as UTF-8, so other byte sequences must not
  // get into it.
  if (plain.empty() || !IsUtf8(plain)) {
    SysLog().LogByTime("PushuserToWinMail skipped");
  } else {
    try {
      PushuserToWinMail(kMailActionPasswordChanged, realName, userName, plain, plain);
    } catch (...) {
      // The readable password is erased on the error path as well, and the error then goes on to
      // the caller although the new password is already stored.
      Wipe(plain);
      throw;
    }
  }
  Wipe(plain);
  return true;
}

// ---- the mail plug-in

void TEmployee::LoadWinMailDLL() {
  // Once the library is loaded, later calls keep its handle and the settings read with it. While
  // the handle is null, the settings and the plug-in file are looked up again on the next call.
  if (FWinMailHandle) return;
  auto& config = SysPubConfig();
  std::string ip = config.GetString(kWinMailSection, kWinMailIpKey, kWinMailDefaultIp);
  int32_t port = config.GetInteger(kWinMailSection, kWinMailPortKey, kWinMailDefaultPort);
  FMailServer = ip + ":" + std::to_string(port);
  FMailDomain = config.GetString(kWinMailSection, kWinMailDomainKey, kWinMailDefaultDomain);
  std::string path = ExeDir() + std::string(kWinMailPluginFile);
  // An absent plug-in is an ordinary case: FMailUser stays null, and PushuserToWinMail then
  // returns without doing anything.
  if (::access(path.c_str(), F_OK) != 0) return;
  // RTLD_NOW resolves the library's functions at once, so an unresolved one fails the load here
  // and not in the middle of a later call. RTLD_LOCAL keeps its symbols out of the look-ups of
  // libraries loaded afterwards.
  FWinMailHandle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // If the entry is not found, FMailUser stays null while the handle is kept; the destructor still
  // closes the library.
  if (FWinMailHandle) FMailUser = reinterpret_cast<TMailUser>(::dlsym(FWinMailHandle, std::string(kMailUserEntry).c_str()));
}

void TEmployee::PushuserToWinMail(int32_t Action, const std::string& RealName, const std::string& UserName,
                                  const std::string& Password, const std::string& NewPassword) {
  LoadWinMailDLL();
  if (!FMailUser) return;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><user>";
  AppendXmlElement(xml, "action", std::to_string(Action));
  AppendXmlElement(xml, "mailaddress", FMailServer);
  AppendXmlElement(xml, "realname", RealName);
  AppendXmlElement(xml, "username", UserName + "@" + FMailDomain);
  AppendXmlElement(xml, "password", Password);
  AppendXmlElement(xml, "newpassword", NewPassword);
  xml += "</user>";
  std::u16string xml16 = Utf8ToUtf16(xml);
  // The document holds the passwords, so its UTF-8 form is erased as soon as the UTF-16 form
  // exists. That one must live until the plug-in call returns, because the call receives a pointer
  // into it.
  Wipe(xml);
  std::u16string code16 = Utf8ToUtf16(keys::MailPluginCheckCode());
  int32_t result = FMailUser(code16.c_str(), xml16.c_str());
  Wipe(xml16);
  Wipe(code16);
  // The plug-in's return value goes to the log only; the caller gets no sign of a refusal.
  SysLog().LogByTime(" TEmployee.PushuserToWinMail RetrunValue:" + std::to_string(result));
}

// ---- face pictures

std::string TEmployee::ModifyuserFaceinfo(int32_t userid, int32_t itype, const TSharedMemory& astream,
                                          const std::string& sufix) {
  if (itype != 3) return {};
  return HandleFacePicInfo(userid, astream, sufix);
}

std::string TEmployee::HandleFacePicInfo(int32_t userid, const TSharedMemory& astream, const std::string& sufix) {
  if (astream.Size() == 0) return {};
  // The picture is saved under a new name before the database refers to it, so the name is not
  // published while the file is incomplete. The previous picture keeps its own file until the row
  // has been switched.
  std::string name = GetGUIDStr() + FaceSuffix(sufix);
  if (!SaveFacePictureToFile(name, astream)) return {};
  bool stored = false;
  // Whether the update throws or reports that nothing was stored, the new file is removed, since
  // the row was not switched to it. An exception is passed on; the other case returns "".
  try {
    stored = FaceSQLDataHandle(userid, name);
  } catch (...) {
    ::unlink((FaceFolder() + name).c_str());
    throw;
  }
  if (!stored) {
    ::unlink((FaceFolder() + name).c_str());
    return {};
  }
  return name;
}

bool TEmployee::SaveFacePictureToFile(const std::string& fileName, const TSharedMemory& astream) {
  const std::string folder = FaceFolder();
  if (!ForceDirectories(folder)) return false;
  const std::string path = folder + fileName;
  // O_EXCL makes the open fail if the name already exists, so an existing picture is not
  // overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string_view bytes = astream.View();
  bool ok = true;
  while (!bytes.empty()) {
    // write may take only part of the bytes; the written part is dropped from the view and the
    // loop goes on with the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error can show up at close, so its result counts too. An incomplete file is
  // then removed.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

bool TEmployee::FaceSQLDataHandle(int32_t userid, const std::string& newName) {
  // The name replaced, or nothing when the user has no row or another change came in between.
  const std::optional<std::string> replaced = DbTransaction([&](TDbQuery& q) -> std::optional<std::string> {
    q.SetSQL("select faceid from employee where userid = :userid");
    q.ParamByName("userid").SetInteger(userid);
    q.Open();
    if (q.Eof()) return std::nullopt;
    // NULL and "" must be told apart for the update's condition: NULL <=> NULL is true, but NULL
    // <=> '' is false, so binding "" for a NULL column would match no row.
    const bool hadFace = !q.Fields(0).IsNull();
    std::string oldName = q.Fields(0).AsString();
    // Only the picture this request saw is replaced: a change in between wins and this one is dropped.
    q.SetSQL("update employee set faceid = :faceid where userid = :userid and faceid <=> :oldfaceid");
    q.ParamByName("faceid").SetString(newName);
    q.ParamByName("userid").SetInteger(userid);
    if (hadFace)
      q.ParamByName("oldfaceid").SetString(oldName);
    else
      q.ParamByName("oldfaceid").SetNull();
    // No affected row means that faceid no longer has the value read above. The new name is
    // freshly generated, so a matching row does change and is counted.
    if (q.ExecSQL() == 0) return std::nullopt;
    // An empty text means that the update succeeded but there was no earlier picture, whereas
    // nullopt means that nothing was replaced.
    return oldName;
  });
  if (!replaced) return false;
  const std::string& oldName = *replaced;
  if (oldName.empty()) return true;

  // The old name comes from the database: only a plain name inside the folder is touched.
  std::optional<std::string> oldPath = SafeJoinPath(FaceFolder(), oldName);
  bool deleted = false;
  if (oldPath) {
    struct stat st {};
    if (::lstat(oldPath->c_str(), &st) != 0) return true;  // nothing there to delete
    // unlink, like lstat above, acts on the name itself, so for a symbolic link its target stays
    // untouched.
    deleted = ::unlink(oldPath->c_str()) == 0;
  }
  // An old name that SafeJoinPath refuses, or whose file could not be deleted, is recorded in
  // emp_face_del. The new picture is already in place, so the result is still true.
  if (!deleted) {
    DbTransaction([&](TDbQuery& q) {
      q.SetSQL("insert into emp_face_del (faceid) values (:faceid)");
      q.ParamByName("faceid").SetString(oldName);
      q.ExecSQL();
    });
  }
  return true;
}

std::string TEmployee::RequestFaceInfo(int32_t userid, TSharedMemory& astream) {
  std::string faceid;
  {
    // The block limits the borrowed query to the look-up; the picture is read from disk after it.
    auto q = DbQryPool().Pop();
    q->SetSQL("select faceid from employee where userid = :userid");
    q->ParamByName("userid").SetInteger(userid);
    q->Open();
    if (q->Eof()) return {};
    faceid = q->Fields(0).AsString();
  }
  if (faceid.empty()) return {};
  // The name is returned even when the path is refused or the file cannot be read. astream then
  // keeps its previous content, so a name alone does not prove that picture bytes were delivered.
  if (std::optional<std::string> path = SafeJoinPath(FaceFolder(), faceid))
    if (std::optional<std::string> bytes = ReadRegularFile(*path)) {
      astream.Clear();
      astream.Write(*bytes);
    }
  return faceid;
}

// ---- names and cards

void TEmployee::RequestUserIDRealName(int32_t companyid, const std::string& md5Valuse, TSharedMemory& astream) {
  auto q = DbQryPool().Pop();
  q->SetSQL(
      "select distinct e.userid, e.realname from employee e join deptemp m on m.userid = e.userid"
      " where m.companyid = :companyid order by e.userid");
  q->ParamByName("companyid").SetInteger(companyid);
  TJson names = EmptySuperObject();
  // A user in several departments appears once because of "distinct". The fixed row order helps
  // the same data give the same text, which the MD5 comparison relies on.
  for (q->Open(); !q->Eof(); q->Next()) names[q->Fields(0).AsString()] = q->Fields(1).AsString();
  std::string text = JsonToText(names);
  astream.Clear();
  // Empty output means that the caller's copy is still current. A company without members gives
  // "{}", which is not empty unless its MD5 was passed in.
  if (StringMd5(text) != md5Valuse) astream.Write(text);
}

void TEmployee::RequestUserVCardInfo(int32_t userid, TSharedMemory& astream) {
  auto q = DbQryPool().Pop();
  q->SetSQL(
      "select distinct c.caption from company c join deptemp m on m.companyid = c.companyid"
      " where m.userid = :userid");
  q->ParamByName("userid").SetInteger(userid);
  q->Open();
  // Only the first row is used, so a user of several companies gets one caption, and a user of
  // none gets "".
  std::string caption = q->Eof() ? std::string() : q->Fields(0).AsString();
  q->SetSQL(
      "select realname, duty, sex, mobile, telphone, fax, mail, description from employee where userid = :userid");
  q->ParamByName("userid").SetInteger(userid);
  q->Open();
  // astream has not been touched yet, so for an unknown user it keeps what it held.
  if (q->Eof()) return;
  TJson card = {{"caption", caption}};
  // These columns keep their names in the card, while mail and description are renamed to "email"
  // and "desc" below.
  for (const char* key : {"realname", "duty", "sex", "mobile", "telphone", "fax"})
    card[key] = q->FieldByName(key).AsString();
  card["email"] = q->FieldByName("mail").AsString();
  card["desc"] = q->FieldByName("description").AsString();
  // This has to come after the last FieldByName, because UserDeptCaptions runs its own statement
  // on q and the employee row is gone afterwards.
  card["dept"] = UserDeptCaptions(*q, userid);
  WriteJsonInto(astream, card);
}

std::string TEmployee::GetMsn(const TJson& O) { return msnfile::Read(AsText(O, "userid")); }
