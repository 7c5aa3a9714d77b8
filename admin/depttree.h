// Department operations that reach across tables: merging one department into another, deleting
// a set of departments with the users who belong nowhere else, and deleting a list of users.
// Each command is one transaction on one pooled connection: a failure answers its message and
// leaves everything as it was.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace admin {

class TPeopleChange;

class Tdept {
 public:
  // Memberships of sourdeptid move to desdeptid (a user already in desdeptid keeps his source
  // membership), its children move under desdeptid, and the department goes with its view
  // nodes: "成功" or a message. A department is not merged into itself or a department below it
  // ("失败").
  std::string update_deptid(const std::string& companyid, const std::string& desdeptid, const std::string& sourdeptid);
  // Deletes the departments of desdeptidlist and sortdeptid. Their members with no other
  // membership in any company are removed ("deluser"); the others keep every membership
  // ("muluser": "id:" + Base64 of the realname). {"result":"成功","muluser":...,"deluser":...},
  // {"result":"成功"} for a blank list, or a plain error text.
  std::string del_deptid(const std::string& companyid, const std::string& desdeptidlist,
                         const std::string& sortdeptid);
  // The users' memberships in the company and their user nodes in its views go; users left
  // without any membership are removed. "成功" or a message.
  std::string del_EmpByUserList(const std::string& companyid, const std::string& useridlist);

 private:
  struct TUserLists {
    std::vector<int64_t> Delete;  // one membership in all: the one in a deleted department
    std::string DelUser;          // "id,id"
    std::string MulUser;          // "id:base64,id:base64"
  };
  // Members of the departments in the company, sorted by how many memberships they hold anywhere.
  static TUserLists getUseridlist(TPeopleChange& Change, int64_t Company, const std::vector<std::string>& Depts);
  static TUserLists EmpAndViewHandle(TPeopleChange& Change, int64_t Company, const std::vector<std::string>& Depts);
  static void update_userhandel(TPeopleChange& Change, int64_t Company, const std::string& Des, const std::string& Sour);
  static void update_deptParenthandle(TPeopleChange& Change, int64_t Company, const std::string& Des,
                                      const std::string& Sour);
  static void DelEmp(TPeopleChange& Change, const std::vector<int64_t>& Users);
  static void DelDeptHandle(TPeopleChange& Change, int64_t Company, const std::vector<std::string>& Depts);
  static void delete_deptmyselfhandle(TPeopleChange& Change, int64_t Company, const std::string& Dept);
};

}  // namespace admin
