/*
 * Turns the text arguments of employee commands into reads and writes of the employee and deptemp
 * tables, answering with JSON, a short text or an error message. Ids are parsed first, so a
 * malformed one is answered before a statement runs. Lists and lookups then take a query from
 * DbQryPool, while changes run inside RunPeopleChange or DbTransaction, where the lambda's return
 * value becomes the answer. Membership changes share one insert statement and a few delete
 * helpers, which work on the caller's query and so belong to its transaction. Apart from this, the
 * constructor and destructor hold the mail plug-in for the object's lifetime.
 */
#include "admin/employee.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <functional>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "admin/PeopleCascade.h"
#include "admin/ProvideDataCeneter.h"
#include "admin/company.h"
#include "common/DirectoryJson.h"
#include "common/MsnAccountFile.h"
#include "common/common.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace admin {
namespace {

using directory::ForEachIdBatch;

// EmployeeEdit keeps the stored value for this text.
constexpr std::string_view kKeepValue = "null";

// A membership held already stays one row and takes the new position.
constexpr const char* kAddMembershipSql =
    "insert into deptemp (deptid, userid, companyid, sortnum) values (:d, :u, :c, :s)"
    " on duplicate key update sortnum = values(sortnum)";

// The integer of a text, 0 when it is none (sort positions are not ids: the Part's conversion).
int32_t SortNumber(const std::string& Text) {
  // The range test comes before the cast, so a value too large for 32 bits becomes 0 instead of
  // wrapping: " 7 " gives 7, while "abc" and "3000000000" both give 0.
  const std::optional<int64_t> n = TextToInt64(TrimText(Text));
  return n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int32_t>(*n) : 0;
}

// Deletes the users' memberships in one department of the company.
void LeaveDepartment(TDbQuery& Q, int64_t Company, const std::string& Dept, const std::vector<int64_t>& Users) {
  // The callback binds just :c and :d. The :ids list is filled from Users by ExecForEachBatch, and
  // since the statement may run once per batch, the callback must set its parameters afresh each
  // time.
  ExecForEachBatch(Q, "delete from deptemp where companyid = :c and deptid = :d and userid in (:ids)", Users,
                   [&](TDbQuery& q) {
                     q.ParamByName("c").SetInt64(Company);
                     q.ParamByName("d").SetString(Dept);
                   });
}

// userid -> sortnum of the department's memberships (NULL reads 0). Empty when the department
// has no member at all (Found false).
struct TSortnums {
  bool Found = false;
  std::unordered_map<int64_t, int32_t> Of;
  int32_t Get(int64_t User) const {
    // -1 stands for a user missing from the map and stays distinct from a stored position 0. It
    // can occur because the positions and the employee rows are read by two separate queries.
    auto it = Of.find(User);
    return it == Of.end() ? -1 : it->second;
  }
};

TSortnums ReadSortnums(TDbQuery& Q, int64_t Company, const std::string& Dept) {
  TSortnums s;
  Q.SetSQL("select distinct userid, sortnum from deptemp where companyid = :c and deptid = :d");
  Q.ParamByName("c").SetInt64(Company);
  Q.ParamByName("d").SetString(Dept);
  // The rows are distinct pairs of user and position. Should one user come back with two
  // positions, emplace keeps the one read first.
  for (Q.Open(); !Q.Eof(); Q.Next()) {
    s.Found = true;
    s.Of.emplace(Q.Fields(0).AsInt64(), Q.Fields(1).AsInteger());
  }
  return s;
}

// Visits the department's members that have an employee row, in OrderBy order, with the query
// standing on (userid, realname, username) and the membership's sortnum (-1 when its row is gone).
// False when the department has no member at all.
bool VisitDeptMembers(const std::string& Eid, const std::string& Dept, const char* OrderBy,
                      const std::function<void(TDbQuery&, int64_t, int32_t)>& Visit) {
  // An unreadable company id gives the same false as a department without members, so callers
  // can't tell the two apart.
  const std::optional<int64_t> company = ParseOneId(Eid);
  if (!company) return false;
  auto q = DbQryPool().Pop();
  // The positions are copied into the map before the next SetSQL, because both statements use the
  // same query object and the second one replaces the first result.
  const TSortnums sortnums = ReadSortnums(*q, *company, Dept);
  if (!sortnums.Found) return false;
  // OrderBy becomes part of the statement text, since a column name can't be bound as a parameter.
  // Pass a fixed column name, as the callers here do with "userid" and "realname".
  q->SetSQL(std::string("select userid, realname, username from employee where userid in "
                        "(select userid from deptemp where companyid = :c and deptid = :d) order by ") +
            OrderBy);
  q->ParamByName("c").SetInt64(*company);
  q->ParamByName("d").SetString(Dept);
  // Visit receives the query while it is still being read: it may take fields of the current row,
  // but must not set or open another statement on it, or the loop loses its place.
  for (q->Open(); !q->Eof(); q->Next()) Visit(*q, q->Fields(0).AsInt64(), sortnums.Get(q->Fields(0).AsInt64()));
  // True means that memberships exist, not that Visit was called: members without an employee row
  // are counted by Found but never visited.
  return true;
}

// Visits (userid, username, realname) of the users with a membership in the company.
void ForEachCompanyUser(int32_t Company, const std::function<void(int64_t, std::string, std::string)>& Visit) {
  // The memberships are tested in a subquery rather than joined, so a user who belongs to three
  // departments of the company is visited once, not three times. The pooled query stays taken
  // until the last visit returns.
  auto q = DbQryPool().Pop();
  q->SetSQL("select userid, username, realname from employee where userid in "
            "(select userid from deptemp where companyid = :c) order by userid");
  q->ParamByName("c").SetInteger(Company);
  for (q->Open(); !q->Eof(); q->Next())
    Visit(q->Fields(0).AsInt64(), q->Fields(1).AsString(), q->Fields(2).AsString());
}

}  // namespace

// ---- life cycle ----

TEmployee::TEmployee() { LoadWinMailDLL(); }

// FMailUser points into the loaded library and is invalid once dlclose has run, so a copy of that
// pointer must not outlive the object. Copying the object is disabled, which keeps the handle from
// being closed twice.
TEmployee::~TEmployee() {
  if (FWinMailHandle) ::dlclose(reinterpret_cast<void*>(FWinMailHandle));
}

// The defaults are set before the configuration is read, so each setting has a value whatever
// happens. If a read throws part way, the settings already read stay and the remaining ones keep
// their defaults.
void TEmployee::LoadWinMailDLL() {
  std::string ip(kWinMailDefaultIp);
  int32_t port = kWinMailDefaultPort;
  FMailDomain = kWinMailDefaultDomain;
  try {
    TPubConfiger& cfg = SysPubConfig();
    ip = cfg.GetString(kWinMailSection, kWinMailIpKey, kWinMailDefaultIp);
    port = cfg.GetInteger(kWinMailSection, kWinMailPortKey, kWinMailDefaultPort);
    FMailDomain = cfg.GetString(kWinMailSection, kWinMailDomainKey, kWinMailDefaultDomain);
  } catch (const std::exception&) {
    // A config.ini that cannot be written back leaves the defaults; the commands still work.
  }
  FMailServer = ip + ":" + std::to_string(port);
  // A second call refreshes the server address and domain but doesn't load the library again,
  // which would take a further reference that the single dlclose in the destructor doesn't
  // release.
  if (FWinMailHandle) return;
  // A missing or broken plug-in is no error: the object works without it.
  const std::string path = ExeDir() + std::string(kWinMailPluginFile);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // RTLD_NOW resolves the plug-in's symbols at once, so one with unresolved functions fails here
  // and not at its first call. RTLD_LOCAL keeps its symbols from being used to resolve libraries
  // loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return;
  FWinMailHandle = reinterpret_cast<uint64_t>(handle);
  // dlsym gives null when the library lacks this entry. The handle is kept even so, which means
  // WinMailHandle can be non-zero while HasMailUser is false.
  FMailUser = reinterpret_cast<TMailUser>(::dlsym(handle, std::string(kMailUserEntry).c_str()));
}

// ---- memberships ----

void TEmployee::deptemphandle(TDbQuery& Q, const std::string& action, const std::vector<int64_t>& userid,
                              int64_t companyid, const std::string& deptlist, int32_t sortnum,
                              const std::string& scope) {
  // Runs on the caller's query and doesn't commit, so the change stands or falls with the caller's
  // transaction. Adding departments "10,11" for users 5 and 6 executes four inserts. An action or
  // scope that matches no branch does nothing and reports nothing.
  if (action == "add") {
    for (const std::string& dept : Tcommon::StringToStrings(",", deptlist))
      for (int64_t user : userid) {
        Q.SetSQL(kAddMembershipSql);
        Q.ParamByName("d").SetString(dept);
        Q.ParamByName("u").SetInt64(user);
        Q.ParamByName("c").SetInt64(companyid);
        Q.ParamByName("s").SetInteger(sortnum);
        Q.ExecSQL();
      }
  } else if (action == "delete" && scope == "1") {
    // Leaving the company covers all its departments, so deptlist plays no part in this branch.
    LeaveCompany(Q, companyid, userid);
  } else if (action == "delete" && scope == "0") {
    for (const std::string& dept : Tcommon::StringToStrings(",", deptlist))
      LeaveDepartment(Q, companyid, dept, userid);
  }
}

std::string TEmployee::EmployeeAdd(const std::string& username, const std::string& password,
                                   const std::string& workcode, const std::string& eid, const std::string& dptbm,
                                   const std::string& realname, const std::string& sex, const std::string& Birthday,
                                   const std::string& duty, const std::string& email, const std::string& mobile,
                                   const std::string& telphone, const std::string& Fax, const std::string& ps) {
  // The company is checked before the counter is asked, so a bad eid doesn't use up a user id.
  const std::optional<int64_t> company = ParseOneId(eid);
  if (!company) return BadIdAnswer("eid");
  // The id is drawn before the transaction starts and is needed by both the employee row and its
  // memberships. -1 is the counter's failure value and must not reach the insert.
  const int32_t id = GlobalDbProvideCeneterServer().GetID(TDbProvideCeneterServer::kCompanyUserCounter);
  if (id == -1) return std::string(kGetIDFailed);
  return RunPeopleChange("EmployeeAdd", [&](TPeopleChange& change) {
    TDbQuery& q = change.Q();
    q.SetSQL(
        "insert into employee (userid, username, password, workcode, realname, sex, duty, mail, mobile, telphone, "
        "fax, createtime) values (:id, :username, :password, :workcode, :realname, :sex, :duty, :mail, :mobile, "
        ":telphone, :fax, :createtime)");
    q.ParamByName("id").SetInteger(id);
    q.ParamByName("username").SetString(username);
    q.ParamByName("password").SetString(password);
    q.ParamByName("workcode").SetString(workcode);
    q.ParamByName("realname").SetString(realname);
    q.ParamByName("sex").SetString(sex);
    q.ParamByName("duty").SetString(duty);
    q.ParamByName("mail").SetString(email);
    q.ParamByName("mobile").SetString(mobile);
    q.ParamByName("telphone").SetString(telphone);
    q.ParamByName("fax").SetString(Fax);
    q.ParamByName("createtime").SetDateTime(TDbDateTime::Now());
    // This is the insert to which the DuplicateKeyMeansDone option below matters, because the
    // membership insert turns a duplicate key into an update of sortnum.
    q.ExecSQL();
    // Uses the same query as the insert above, so the user and the memberships are stored together
    // or not at all.
    deptemphandle(q, "add", {id}, *company, dptbm, 0, "");
    return change.Commit(std::to_string(id));
  }, {.DuplicateKeyMeansDone = true});
}

std::string TEmployee::EmployeeEdit(const std::string& id, const std::string& username, const std::string& password,
                                    const std::string& workcode, const std::string& eid, const std::string& dptbm,
                                    const std::string& realname, const std::string& sex,
                                    const std::string& Birthday, const std::string& duty, const std::string& email,
                                    const std::string& mobile, const std::string& telphone, const std::string& Fax,
                                    const std::string& key) {
  const std::optional<int64_t> user = ParseOneId(id);
  if (!user) return BadIdAnswer("userid");
  // Both passes below walk this table, one to build the statement and one to bind it. The column
  // names are fixed here, and just the values come from the request.
  const std::pair<const char*, const std::string*> columns[] = {
      {"username", &username}, {"password", &password}, {"workcode", &workcode}, {"realname", &realname},
      {"sex", &sex},           {"duty", &duty},         {"mail", &email},       {"mobile", &mobile},
      {"telphone", &telphone}, {"fax", &Fax}};
  // Collects the assignments for the values to be replaced. With username "ann", fax empty and the
  // other values "null", it becomes "username = :username, fax = :fax": an empty text clears the
  // column, while "null" leaves it alone.
  std::string sets;
  for (const auto& [column, value] : columns)
    if (*value != kKeepValue) sets += std::string(sets.empty() ? "" : ", ") + column + " = :" + column;
  try {
    // With nothing to replace, an update would have an empty set clause and be invalid SQL. A
    // lookup takes its place, so that an unknown user is still answered as a failure.
    if (sets.empty()) {
      auto q = DbQryPool().Pop();
      q->SetSQL("select userid from employee where userid = :id");
      q->ParamByName("id").SetInt64(*user);
      q->Open();
      return q->Eof() ? std::string(kAnswerFailure) : std::string(kAnswerSuccess);
    }
    return DbTransaction([&](TDbQuery& q) {
      // The binding loop must skip values by the same test as the loop that built sets, otherwise
      // a placeholder stays without a value or a value has no placeholder.
      q.SetSQL("update employee set " + sets + " where userid = :id");
      for (const auto& [column, value] : columns)
        if (*value != kKeepValue) q.ParamByName(column).SetString(*value);
      q.ParamByName("id").SetInt64(*user);
      q.ExecSQL();
      return q.RowsAffected() > 0 ? std::string(kAnswerSuccess) : std::string(kAnswerFailure);
    });
  } catch (const std::exception& e) {
    // The database's message goes to the log alone; the caller gets the plain failure text, unlike
    // setuserpassword, which builds its answer from the exception.
    SysLog().LogByTime("EmployeeEdit of user " + std::to_string(*user) + " not stored: " + e.what());
    return std::string(kAnswerFailure);
  }
}

std::string TEmployee::EmployeeDeleteByID(const std::string& id, const std::string& eid, const std::string& deptid,
                                          const std::string& stag) {
  // The order of checks shows in the answers: a bad user list is refused whatever the tag, while
  // with an unknown tag the company id isn't looked at and success is returned.
  const std::optional<std::vector<int64_t>> users = ParseIds(id);
  if (!users) return BadIdAnswer("userid");
  if (stag != "0" && stag != "1") return std::string(kAnswerSuccess);
  const std::optional<int64_t> company = ParseOneId(eid);
  if (!company) return BadIdAnswer("eid");
  return RunPeopleChange("EmployeeDeleteByID", [&](TPeopleChange& change) {
    BumpUsers(change.Q(), *users);
    // The tag is handed on as the scope, "1" for the whole company and "0" for the departments
    // listed in deptid.
    deptemphandle(change.Q(), "delete", *users, *company, deptid, 0, stag);
    std::string answer(kAnswerSuccess);
    // Must follow the deletion, as it looks for users whose last membership has just gone. With
    // tag "0" and users 5 and 6, where 6 still belongs to another department, left holds one user
    // against two listed, so neither is removed and 5 keeps an employee row without a membership.
    // The set makes a repeated id such as "5,5" count as one user.
    const std::vector<int64_t> left = WithoutMembership(change.Q(), *users);
    // With tag "1" each user is judged alone: those left without a membership are removed even
    // when others in the list keep theirs.
    if (stag == "1") {
      change.RemoveUsers(left);
    } else if (!left.empty() && left.size() == std::unordered_set<int64_t>(users->begin(), users->end()).size()) {
      // Removed from their last department: the users go, all of them or none.
      change.RemoveUsers(left);
      answer = kRemovedAnswer;
    }
    return change.Commit(answer);
  });
}

// ---- lists ----

std::string TEmployee::GetEmployeeInfo(const std::string& eid, const std::string& DepartmentBm) {
  // The empty answer covers a bad company id and a department without memberships. If there are
  // memberships but none has an employee row, the answer is {"emp":[]} instead.
  TJson emp = EmptySuperArray();
  if (!VisitDeptMembers(eid, DepartmentBm, "userid", [&](TDbQuery&, int64_t User, int32_t Sort) {
        emp.push_back({{"u", User}, {"st", Sort}});
      }))
    return {};
  return JsonToText({{"emp", std::move(emp)}});
}

std::string TEmployee::GetEmployeeInfoStream(const std::string& eid, const std::string& DepartmentBm) {
  // The result of VisitDeptMembers is ignored and the list itself decides, so members without
  // employee rows give an empty text here, where GetEmployeeInfo gives an empty array.
  TJson list = EmptySuperArray();
  VisitDeptMembers(eid, DepartmentBm, "realname", [&](TDbQuery& Q, int64_t User, int32_t Sort) {
    list.push_back({{"id", User}, {"rm", Q.Fields(1).AsString()}, {"um", Q.Fields(2).AsString()}, {"sort", Sort}});
  });
  return list.empty() ? std::string() : JsonToText(list);
}

std::string TEmployee::GetEmployeeInfoByID(int32_t userid) {
  auto q = DbQryPool().Pop();
  q->SetSQL("select userid, workcode, sex, duty, mobile, telphone, fax, mail from employee where userid = :id");
  q->ParamByName("id").SetInteger(userid);
  TJson emp = EmptySuperArray();
  for (q->Open(); !q->Eof(); q->Next())
    emp.push_back({{"u", q->FieldByName("userid").AsInt64()},
                   {"w", q->FieldByName("workcode").AsString()},
                   {"sx", q->FieldByName("sex").AsString()},
                   {"dt", q->FieldByName("duty").AsString()},
                   {"mb", q->FieldByName("mobile").AsString()},
                   {"tp", q->FieldByName("telphone").AsString()},
                   {"fx", q->FieldByName("fax").AsString()},
                   {"ml", q->FieldByName("mail").AsString()}});
  return JsonToText({{"emp", std::move(emp)}});
}

std::string TEmployee::GetEmployeeNameByID(int32_t userid) {
  auto q = DbQryPool().Pop();
  q->SetSQL("select username from employee where userid = :id");
  q->ParamByName("id").SetInteger(userid);
  q->Open();
  // A user whose stored name is empty gives the same answer as an unknown user.
  return q->Eof() ? std::string() : q->Fields(0).AsString();
}

std::string TEmployee::getusers(int32_t companyid, const std::string& departmentid) {
  if (!departmentid.empty()) return {};  // listing by department is not offered
  TJson users = EmptySuperArray();
  ForEachCompanyUser(companyid, [&](int64_t id, std::string username, std::string realname) {
    users.push_back({{"u", id}, {"n", std::move(username)}, {"r", std::move(realname)}});
  });
  return users.empty() ? std::string() : JsonToText({{"users", std::move(users)}});
}

std::string TEmployee::getusersStream(int32_t companyid, const std::string& departmentid) {
  if (!departmentid.empty()) return {};
  TJson users = EmptySuperArray();
  ForEachCompanyUser(companyid, [&](int64_t id, std::string username, std::string realname) {
    users.push_back({{"id", id}, {"rm", std::move(realname)}, {"um", std::move(username)}});
  });
  return JsonToText(users);
}

// ---- memberships of listed users ----

std::string TEmployee::EmpInDeptsinfo(const std::string& companyid, const std::string& userid,
                                      const std::string& deptid, const std::string& sortnum, const std::string& tag,
                                      const std::string& newdeptid, const std::string& newcompanyid) {
  if (tag != "0" && tag != "1" && tag != "2" && tag != "3") return {};
  const std::optional<int64_t> company = ParseOneId(companyid);
  if (!company) return BadIdAnswer("eid");
  std::vector<int64_t> users;
  if (tag == "1") {
    // This list is split as delimited text: blanks separate users too.
    for (const std::string& piece : StringToStrings(",", userid)) {
      // Each piece is parsed before the transaction opens, so one bad id refuses the whole list
      // with no user added.
      const std::optional<int64_t> user = ParseOneId(piece);
      if (!user) return BadIdAnswer("userid");
      users.push_back(*user);
    }
  } else {
    std::optional<std::vector<int64_t>> list = ParseIds(userid);
    if (!list) return BadIdAnswer("userid");
    users = std::move(*list);
  }
  std::optional<int64_t> newCompany;
  // The assignment inside the condition is intended: newcompanyid is parsed for tag "3" alone, and
  // the other tags accept any text there.
  if (tag == "3" && !(newCompany = ParseOneId(newcompanyid))) return BadIdAnswer("neweid");

  if (tag == "0") {
    // The departments are joined as they are read, without removing duplicates or ordering them:
    // if users 5 and 6 both belong to department 10, the answer is "10,10". Without memberships it
    // is empty.
    std::string depts;
    auto q = DbQryPool().Pop();
    ForEachIdBatch(users, [&](std::span<const int64_t> b) {
      q->SetSQL("select deptid from deptemp where companyid = :c and userid in (:ids)");
      q->ParamByName("c").SetInt64(*company);
      q->ParamByName("ids").SetIntegerList({b.begin(), b.end()});
      for (q->Open(); !q->Eof(); q->Next()) depts += (depts.empty() ? "" : ",") + q->Fields(0).AsString();
    });
    return depts;
  }
  return RunPeopleChange("EmpInDepts", [&](TPeopleChange& change) {
    TDbQuery& q = change.Q();
    if (tag == "1") {
      for (int64_t user : users) {
        q.SetSQL(kAddMembershipSql);
        q.ParamByName("d").SetString(deptid);
        q.ParamByName("u").SetInt64(user);
        q.ParamByName("c").SetInt64(*company);
        // A position that isn't a number doesn't refuse the command but is stored as 0, and for an
        // existing membership it replaces the old position.
        q.ParamByName("s").SetInteger(SortNumber(sortnum));
        q.ExecSQL();
        // The pause falls inside the open transaction and adds up: 100 users keep it and its
        // connection busy for at least one second.
        std::this_thread::sleep_for(std::chrono::milliseconds(kEmpInDeptsPauseMs));
      }
    } else if (tag == "2") {
      // Takes away the memberships and nothing more: a user who loses his last one here keeps his
      // employee row, unlike in EmployeeDeleteByID.
      LeaveDepartment(q, *company, deptid, users);
    } else {
      // A user already in the destination keeps his source membership, as a merge does.
      ExecForEachBatch(q,
                       "update deptemp s left join deptemp d on d.userid = s.userid and d.companyid = :nc and "
                       "d.deptid = :nd set s.deptid = :nd, s.companyid = :nc where s.companyid = :c and "
                       "s.deptid = :d and d.userid is null and s.userid in (:ids)",
                       users, [&](TDbQuery& x) {
                     // The left join looks for a membership the user already has in the
                     // destination, and "d.userid is null" keeps the rows without one. Moving
                     // department 10 to 20, user 6, who is just in 10, has his row changed to 20
                     // with his sortnum kept, while user 5, who is in both, keeps both rows.
                     x.ParamByName("nd").SetString(newdeptid);
                     x.ParamByName("nc").SetInt64(*newCompany);
                     x.ParamByName("c").SetInt64(*company);
                     x.ParamByName("d").SetString(deptid);
                   });
    }
    return change.Commit(std::string(kAnswerSuccess));
  });
}

bool TEmployee::EmpUserNameCheck(const std::string& username, const std::string& companyid) {
  const std::optional<int64_t> company = ParseOneId(companyid);
  // An unreadable company id answers false, the same as a free name, so false alone doesn't prove
  // that the name was looked up.
  if (!company) return false;
  auto q = DbQryPool().Pop();
  // The exists test limits the match to this company: a user of the same name who belongs to other
  // companies alone doesn't count.
  q->SetSQL("select e.userid from employee e where e.username = :u and exists "
            "(select 1 from deptemp d where d.userid = e.userid and d.companyid = :c) limit 1");
  q->ParamByName("u").SetString(username);
  q->ParamByName("c").SetInt64(*company);
  q->Open();
  return !q->Eof();
}

std::string TEmployee::GetEmpInDeptPowerid(const std::string& userid, const std::string& deptid,
                                           const std::string& companyid) {
  const std::optional<int64_t> user = ParseOneId(userid);
  const std::optional<int64_t> company = ParseOneId(companyid);
  // A bad id is answered like a missing membership, with an empty text and no error message.
  if (!user || !company) return {};
  auto q = DbQryPool().Pop();
  q->SetSQL("select sortnum from deptemp where userid = :u and deptid = :d and companyid = :c");
  q->ParamByName("u").SetInt64(*user);
  q->ParamByName("d").SetString(deptid);
  q->ParamByName("c").SetInt64(*company);
  q->Open();
  return q->Eof() ? std::string() : q->Fields(0).AsString();
}

std::string TEmployee::SetUserPowerID(const std::string& userid, const std::string& deptid,
                                      const std::string& companyid, const std::string& powerid) {
  const std::optional<int64_t> user = ParseOneId(userid);
  if (!user) return BadIdAnswer("userid");
  const std::optional<int64_t> company = ParseOneId(companyid);
  if (!company) return BadIdAnswer("eid");
  // Parsed as strictly as an id, so a text that isn't a number is refused, whereas EmpInDeptsinfo
  // would store 0 for it.
  const std::optional<int64_t> power = ParseOneId(powerid);
  if (!power) return BadIdAnswer("powerid");
  return RunPeopleChange("SetUserPowerID", [&](TPeopleChange& change) {
    // The updates share one transaction, so a failure at a later department also undoes the
    // earlier ones. A department the user doesn't belong to matches no row and isn't reported; no
    // membership is created for it.
    for (const std::string& dept : Tcommon::StringToStrings(",", deptid)) {
      TDbQuery& q = change.Q();
      q.SetSQL("update deptemp set sortnum = :p where userid = :u and companyid = :c and deptid = :d");
      q.ParamByName("p").SetInt64(*power);
      q.ParamByName("u").SetInt64(*user);
      q.ParamByName("c").SetInt64(*company);
      q.ParamByName("d").SetString(dept);
      q.ExecSQL();
    }
    return change.Commit(std::string(kAnswerSuccess));
  });
}

// ---- password and message files ----

std::string TEmployee::setuserpassword(const std::string& userid, const std::string& password,
                                       const std::string& ps) {
  const std::optional<int64_t> user = ParseOneId(userid);
  if (!user) return BadIdAnswer("userid");
  try {
    return DbTransaction([&](TDbQuery& q) {
      // The change overwrites createtime as well, so after it the column holds the time of the
      // password change and no longer that of EmployeeAdd.
      q.SetSQL("update employee set password = :p, createtime = :t where userid = :id");
      q.ParamByName("p").SetString(password);
      q.ParamByName("t").SetString(TDbDateTime::Now().ToString());
      q.ParamByName("id").SetInt64(*user);
      q.ExecSQL();
      // The affected rows aren't checked, so success means that the statement ran, not that a user
      // was found.
      return std::string(kAnswerSuccess);
    });
  } catch (const std::exception& e) {
    return DbErrorAnswer("setuserpassword", e);
  }
}

// Hands over userid as text without the integer check used by the commands above, and needs
// neither an object nor the loaded plug-in.
std::string TEmployee::GetMsn(const TJson& O) { return msnfile::Read(AsText(O, "userid")); }

}  // namespace admin
