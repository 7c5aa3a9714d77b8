// Searches, contact columns, the telephony account, the new page, role rights, portal pictures
// and the broadcast file through the built library's generic request entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/ZipStream.h"
#include "tests/library/DbHandleRecorder.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace fs = std::filesystem;

namespace {

// Sends JSON requests to the library and compares each answer's Heads and Data with what the test
// prepared beforehand. Rows go in through db_ and files are written under Data() or lib_->Dir(),
// then rec_ passes the request on. Tests use rec_->One where one answer is expected and
// rec_->Call(...).empty() where the request must bring no answer, which is a different result from
// an answer with empty Data. Several tests change a row or file between two requests, so the order
// of those steps is part of what they check.
struct SearchDataName {
  static constexpr const char* kName = "searchdata";
};

class SearchDataTest : public TLibraryRequestTest<SearchDataName> {
 protected:
  // The answer's data parsed as JSON (null when it is not JSON).
  TJson DataJson(const TDbAnswer& a) const { return GetSuperObject(a.Data).value_or(TJson()); }
};

// ---------------------------------------------------------------- searches

TEST_F(SearchDataTest, UsersByNameFindTextLiterally) {
  // These two names hold the SQL LIKE wildcards % and _, so a search that passed them on as
  // wildcards would return far more rows than the one expected.
  db_->ExecScript(
      "insert into employee (userid, username, realname) values (20001, 'p', '50% off'), (20002, 'u', 'a_b');"
      "insert into deptemp (userid, deptid, companyid) values (20001, '3', 1), (20002, '3', 1)");
  auto search = [&](const std::string& realname) {
    auto a = rec_->One({{"requesttype", "BlurSearchUserInfo"}, {"BlurSearchUserInfo", {{"realname", realname}, {"tag", 0}}}});
    EXPECT_EQ(a.Heads, TJson::object());
    // A multiset keeps repeated ids, because a user comes back once per department membership:
    // 10002 is expected twice in the full list. A plain set would hide a lost or doubled row.
    std::multiset<int64_t> ids;
    for (const TJson& row : DataJson(a)) ids.insert(AsInteger(row, "userid"));
    return ids;
  };
  EXPECT_EQ(search(""), (std::multiset<int64_t>{10001, 10002, 10002, 10003, 10004, 20001, 20002}))
      << "every membership";
  EXPECT_EQ(search("%"), (std::multiset<int64_t>{20001}));
  EXPECT_EQ(search("_"), (std::multiset<int64_t>{20002}));
  // A lone backslash is ordinary text as well: no name contains one, so the result is an empty
  // list in a normal answer.
  EXPECT_EQ(search("\\"), (std::multiset<int64_t>{}));
  EXPECT_EQ(search("卡"), (std::multiset<int64_t>{10003}));

  // The tag is left out here and the search still answers. "lice" is found inside "Alice", so a
  // match need not begin at the start of the name.
  auto alice = rec_->One({{"requesttype", "BlurSearchUserInfo"}, {"BlurSearchUserInfo", {{"realname", "lice"}}}});
  EXPECT_EQ(DataJson(alice), TJson::parse(R"([{"eid":1,"deptid":"2","userid":10001,"realname":"Alice Archer"}])"));

  // With tag 1, or without the BlurSearchUserInfo object, no answer comes at all, not even an
  // empty list.
  EXPECT_TRUE(rec_->Call({{"requesttype", "BlurSearchUserInfo"}, {"BlurSearchUserInfo", {{"realname", ""}, {"tag", 1}}}})
                  .empty());
  EXPECT_TRUE(rec_->Call({{"requesttype", "BlurSearchUserInfo"}}).empty());
}

TEST_F(SearchDataTest, DepartmentPathsAndCompanies) {
  // Department 4 yields its whole path from the company down, joined with slashes, while 9 yields
  // the company name alone. The data sent along ("ignored") is replaced by the list.
  auto paths = rec_->One({{"requesttype", "SearchDeptRecursiveInfo"},
                          {"SearchDeptRecursiveInfo", TJson::parse(R"([{"eid":1,"deptid":"4"},{"eid":1,"deptid":"9"}])")}},
                         "ignored");
  EXPECT_EQ(paths.Heads, TJson::object());
  EXPECT_EQ(DataJson(paths), TJson::parse(R"([{"eid":1,"deptid":"4","deptname":"Kelvra Test Co/Head Office/Development/Backend"},
                                                {"eid":1,"deptid":"9","deptname":"Kelvra Test Co"}])"));
  EXPECT_TRUE(rec_->Call({{"requesttype", "SearchDeptRecursiveInfo"}}).empty());

  db_->ExecScript("insert into company (companyid, caption) values (2, 'Zweite GmbH')");
  auto companies = rec_->One({{"requesttype", "SearchCompanysInfo"}});
  EXPECT_EQ(companies.Heads, TJson::object());
  EXPECT_EQ(DataJson(companies), TJson::parse(R"([{"id":1,"caption":"Kelvra Test Co"},{"id":2,"caption":"Zweite GmbH"}])"));
}

TEST_F(SearchDataTest, ContactColumnsByType) {
  // The value depends on both fields: type 0 gives 13800000001 with IsMobile set and 010-0001
  // without it, while type 5 gives the mail address either way. Type 9 without IsMobile answers
  // like type 0 without it.
  struct Case {
    int Type;
    bool IsMobile;
    const char* Column;  // Alice's value
  } cases[] = {{0, true, "13800000001"}, {0, false, "010-0001"},        {1, true, "13800000001"},
               {2, false, "010-0001"},   {3, true, "010-9001"},         {4, true, "13800000001"},
               {5, false, "alice@kelvra.test"}, {5, true, "alice@kelvra.test"}, {9, false, "010-0001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    // The list names user 10001 as a number and again as text, plus 99999. One row is expected, so
    // both forms are accepted, a repeated id adds no second row and an id without a user is left
    // out.
    auto a = rec_->One({{"requesttype", "GetUserOperatCommonCode"},
                        {"OperatCommonCodeType", c.Type},
                        {"IsMobile", c.IsMobile},
                        {"BlurSearchUserInfo", {10001, "10001", 99999}}});
    EXPECT_EQ(a.Heads, TJson::object());
    EXPECT_EQ(DataJson(a), TJson::parse(std::string(R"([{"id":10001,"cd":")") + c.Column + R"(","rn":"Alice Archer"}])"));
  }
  // A request without an id list still gets an answer, with empty Data. The malformed lists below
  // get none.
  auto none = rec_->One({{"requesttype", "GetUserOperatCommonCode"}, {"OperatCommonCodeType", 5}});
  EXPECT_EQ(none.Heads, TJson::object());
  EXPECT_TRUE(none.Data.empty());

  // One unusable element is enough to drop the request: text that is more than a number, an object
  // or a fraction. An empty list is dropped too, unlike a missing one.
  for (const char* bad : {R"(["10001) or (1=1"])", R"(["1;drop table employee"])", R"([{"id":1}])", R"([1.5])", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(rec_->Call({{"requesttype", "GetUserOperatCommonCode"}, {"BlurSearchUserInfo", TJson::parse(bad)}})
                    .empty());
  }
}

// ---------------------------------------------------------------- telephony, new page, roles

TEST_F(SearchDataTest, TelephonyAccountIsEnciphered) {
  const std::string key = TolvexLibrary::kTelephonyKey;
  TJson ask = {{"requesttype", "AddCodeAndSerialNumber"}, {"userid", 10001}};
  auto empty = rec_->One(ask, "echo");
  EXPECT_EQ(empty.Data, "echo");
  // Values that are not set are still enciphered, so the heads carry cipher text for an empty
  // string and not an empty field. Comparing cipher texts directly works only while equal text and
  // key give equal output.
  const std::string blank = AesEncrytString("", key);
  EXPECT_FALSE(blank.empty());
  EXPECT_EQ(empty.Heads, TJson({{"AddCode", blank},
                                {"SerialNumber", blank},
                                {"VoipUserID", blank},
                                {"VOIPPassWord", blank},
                                {"OperateCommIPNet", AesEncrytString("127.0.0.1", key)}}));
  // The test has not written this file itself, yet it must exist by now and be open to its owner
  // only, as the voip password is kept in it. The mask 0777 removes the file type bits from
  // st_mode before the comparison.
  const std::string ini = lib_->Dir() + "/communication.ini";
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The row and the ini values are added after the first request, so the second one passes only if
  // the library reads both sources again instead of reusing its earlier answer.
  db_->ExecScript("insert into AddCode (userid, addcode, serialnumber) values (10001, 'A-1', 'S-1')");
  TPubConfiger(ini).SetString("voip", "VoipUserID", "voip-user");
  TPubConfiger(ini).SetString("voip", "VOIPPassWord", "voip-secret");
  auto full = rec_->One(ask);
  EXPECT_EQ(AesDecryptString(AsText(full.Heads, "AddCode"), key), "A-1");
  EXPECT_EQ(AesDecryptString(AsText(full.Heads, "SerialNumber"), key), "S-1");
  EXPECT_EQ(AesDecryptString(AsText(full.Heads, "VoipUserID"), key), "voip-user");
  EXPECT_EQ(AesDecryptString(AsText(full.Heads, "VOIPPassWord"), key), "voip-secret");
  EXPECT_EQ(lib_->LogText().find("voip-secret"), std::string::npos);
}

TEST_F(SearchDataTest, NewPageOfACompany) {
  TJson ask = {{"requesttype", "GetNewPage"}, {"companyid", 12}};
  auto none = rec_->One(ask, "echo");
  EXPECT_EQ(none.Heads, TJson::object());
  EXPECT_EQ(none.Data, "echo");
  // The object in the file becomes the Heads unchanged.
  WriteTestFile(Data("NewPage/12/newpage.txt"), R"({"SaveNewPage":"SaveNewPage","title":"Wilkommen"})");
  EXPECT_EQ(rec_->One(ask).Heads, TJson({{"SaveNewPage", "SaveNewPage"}, {"title", "Wilkommen"}}));
  // Text that is not JSON gives the same empty Heads as a missing file, and the request is still
  // answered.
  WriteTestFile(Data("NewPage/12/newpage.txt"), "not json");
  EXPECT_EQ(rec_->One(ask).Heads, TJson::object());
}

TEST_F(SearchDataTest, RoleRightsAndLimits) {
  // Company 2 has rows for role 3 and also for role 1, so filtering by role alone would let right
  // 200 into the answer for company 1.
  db_->ExecScript(
      "insert into emp_role (userid, roleid, companyid) values (10001, 1, 1), (10001, 2, 1), (10001, 3, 2);"
      "insert into role_right (roleid, rightid, companyid) values (1, 7, 1), (1, 3, 1), (2, 7, 1), (2, 9, 1),"
      " (3, 100, 2), (1, 200, 2);"
      "insert into role_limit (id, roleid, companyid, rvalue) values (1, 1, 1, 'files:5'), (2, 2, 1, 'size:x'),"
      " (3, 2, 1, 'files:10'), (4, 1, 1, 'files:7'), (5, 3, 2, 'files:99')");
  TJson ask = {{"requesttype", "RoleRight"}, {"companyid", 1}, {"userid", 10001}};
  auto a = rec_->One(ask, "echo");
  // Role 1 brings rights 7 and 3, role 2 brings 7 and 9; the repeated 7 is listed once, giving
  // [7,3,9]. Of files:5, files:10 and files:7 the largest number wins; compared as text, 7 would
  // beat 10. size:x has no number and is kept as it is.
  const TJson expected = TJson::parse(R"({"right":[7,3,9],"count":["files:10","size:x"]})");
  EXPECT_EQ(a.Heads, expected);
  EXPECT_EQ(a.Data, "echo");
  // The same result is also saved in a file named by company and user. A user without roles gets
  // empty lists and no file, as checked below.
  EXPECT_EQ(GetSuperObject(ReadFileBytes(Data("role/1/10001")).value_or("")), expected);

  auto none = rec_->One({{"requesttype", "RoleRight"}, {"companyid", 1}, {"userid", 10002}});
  EXPECT_EQ(none.Heads, TJson::parse(R"({"right":[],"count":[]})"));
  EXPECT_FALSE(fs::exists(Data("role/1/10002")));
}

// ---------------------------------------------------------------- pictures and broadcast

// The portal list of company 0: 200 with the list, 304 for its digest; the export answers the
// list of the company it is asked for.
TEST_F(SearchDataTest, PortalList) {
  // Mail is inserted first but has sortnumber 2, so Wiki leads only if the list is sorted. The
  // urls are stored in Base64 and answered decoded, and the entry of company 7 must stay out of
  // this list.
  db_->ExecScript(
      "insert into integrate (guid, caption, url, picname, display, companyid, deptid, tag, messagestyleid, sortnumber)"
      " values ('{G2}', 'Mail', 'aHR0cDovL21haWw=', 'default.bmp', 1, 0, '', 1, 0, 2),"
      " ('{G1}', 'Wiki', 'aHR0cDovL3dpa2k=', 'wiki.bmp', 1, 0, '', 1, 0, 1),"
      " ('{G3}', 'Other', 'aHR0cDovL28=', 'o.bmp', 1, 7, '', 1, 0, 1)");
  auto list = rec_->One({{"requesttype", "WebAndMessagePortalConfig"}, {"requestvalue", ""}});
  EXPECT_EQ(list.Heads, TJson({{"ResponseNo", 200}}));
  TJson entries = DataJson(list);
  ASSERT_EQ(entries.size(), 2u) << list.Data;
  EXPECT_EQ(entries[0]["caption"], "Wiki");
  EXPECT_EQ(entries[1]["url"], "http://mail");
  // The digest is taken over the answer's text exactly as received; parsing and writing the JSON
  // again could change the bytes and miss the 304.
  auto same = rec_->One({{"requesttype", "WebAndMessagePortalConfig"}, {"requestvalue", StringMd5(list.Data)}});
  EXPECT_EQ(same.Heads, TJson({{"ResponseNo", 304}}));
  EXPECT_TRUE(same.Data.empty());

  auto other = lib_->Take(lib_->GetWebIntegrateAndMessagePortal(R"({"eid":7,"deptid":""})"));
  ASSERT_TRUE(other);
  EXPECT_EQ(GetSuperObject(*other).value_or(TJson())[0]["caption"], "Other");
  EXPECT_FALSE(lib_->Take(lib_->GetWebIntegrateAndMessagePortal("not json")));
  EXPECT_NE(lib_->LogText().find("GetWebIntegrateAndMessagePortal, error "), std::string::npos);
}

TEST_F(SearchDataTest, PortalPictures) {
  const std::string picture(5000, 'p');
  WriteTestFile(Data("webimg/logo.bmp"), picture);
  // This file lies outside webimg and is reached below by a relative path and by a symbolic link;
  // neither may deliver its content.
  WriteTestFile(lib_->Dir() + "/secret.bmp", "outside");
  fs::create_directories(Data("webimg/folder.bmp"));
  fs::create_symlink(lib_->Dir() + "/secret.bmp", Data("webimg/link.bmp"));

  TJson ask = {{"requesttype", "WebAndMessagePortalPicture"}, {"requestvalue", "logo.bmp"}, {"Request-Session", 5}};
  auto found = rec_->One(ask);
  // The answer's heads repeat the whole request, Request-Session included, and add ResponseNo.
  TJson heads = ask;
  heads["ResponseNo"] = 200;
  EXPECT_EQ(found.Heads, heads);
  EXPECT_EQ(ZInflate(found.Data), std::optional<std::string>(picture));
  // ResponseNo stays 200 for a name that is not served, so a caller can tell only by the empty
  // Data.
  for (const char* name : {"missing.bmp", "../secret.bmp", "link.bmp", "folder.bmp", "", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    ask["requestvalue"] = name;
    heads["requestvalue"] = name;
    auto none = rec_->One(ask);
    EXPECT_EQ(none.Heads, heads);
    EXPECT_TRUE(none.Data.empty());
  }
}

TEST_F(SearchDataTest, BroadcastFile) {
  TJson ask = {{"requesttype", "GetBroadCastFile"}, {"requestvalue", ""}};
  auto missing = rec_->One(ask);
  EXPECT_EQ(missing.Heads, ask);
  EXPECT_TRUE(missing.Data.empty());
  // The length is given because the text contains a zero byte: 9 + 1 + 5 = 15. Without it the
  // string would end after "broadcast".
  const std::string bytes = std::string("broadcast\0bytes", 15);
  WriteTestFile(lib_->Dir() + "/root/Video/broadcast", bytes);
  auto present = rec_->One(ask);
  EXPECT_EQ(present.Heads, ask) << "no ResponseNo";
  EXPECT_EQ(present.Data, bytes);
  // A caller that sends the MD5 of the current file gets empty Data, as it already holds these
  // bytes.
  ask["requestvalue"] = BufferMd5(bytes.data(), bytes.size());
  EXPECT_TRUE(rec_->One(ask).Data.empty());
  // Only a regular file is served.
  fs::remove(lib_->Dir() + "/root/Video/broadcast");
  // The old file is removed first because a link cannot be created over an existing name. The
  // request carries no digest, so a matching one cannot be why Data is empty.
  fs::create_symlink(lib_->Dir() + "/db.ini", lib_->Dir() + "/root/Video/broadcast");
  EXPECT_TRUE(rec_->One({{"requesttype", "GetBroadCastFile"}}).Data.empty());
}

}  // namespace
