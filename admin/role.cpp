/*
 * Each command turns its arguments or JSON request into SQL with bound parameters on the one
 * shared query qry and answers with text. Most reads set the statement and let RowsAsObject open
 * it and collect the rows. Writes parse and check the request first, so refused input opens no
 * transaction, then pass their statements as a lambda to InTransaction, which commits, retries or
 * rolls back. A retry runs the lambda again from its start on another query, so code inside it
 * must reach the database through the member qry and must bear being run several times.
 */
#include "admin/role.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>

#include "admin/PeopleCascade.h"
#include "admin/ProvideDataCeneter.h"
#include "admin/RoleRequest.h"
#include "admin/company.h"
#include "common/common.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/ZipStream.h"

namespace admin {
namespace {

// An id given as text; nothing when it is not an integer of 32 bits.
std::optional<int32_t> TextId(const std::string& Text) {
  // Parsed as 64 bits first so that the range test sees the true value: "2147483648" parses but
  // exceeds 2147483647 and gives nothing, where a bare cast would turn it into a different id.
  std::optional<int64_t> v = TextToInt64(TrimText(Text));
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

// The answer for an id that does not parse, for example {"right":[]}, built without asking the
// database, so the caller still finds the key it expects.
std::string EmptyRows(std::string_view Key) {
  TJson o = EmptySuperObject();
  o[std::string(Key)] = EmptySuperArray();
  return JsonToText(o);
}

std::string Success() { return std::string(kAnswerSuccess); }
std::string Failure() { return std::string(kAnswerFailure); }

// "insert into emp_role ... values (:u0, :r, :c), (:u1, :r, :c), ..." for Rows users.
std::string EmpRoleInsertSQL(std::size_t Rows) {
  // Rows must be at least 1, or the statement ends after "values". Each row has its own :uN, while
  // :r and :c are shared by all rows and bound once.
  std::string sql = "insert into emp_role (userid, roleid, companyid) values ";
  for (std::size_t i = 0; i < Rows; ++i)
    sql.append(i ? ", " : "").append("(:u").append(std::to_string(i)).append(", :r, :c)");
  return sql;
}

}  // namespace

TRole::TRole() : qry(DbQryPool().Pop()) {}

template <class F>
std::string TRole::InTransaction(std::string_view Where, F&& Work, const TDbWriteOptions& Options) {
  // Declared outside the retried lambda, so the text of an earlier try survives. When a later try
  // stops on a duplicate key that counts as done, Work() does not return, and this is the answer
  // given.
  std::string answer;
  try {
    RunDbRetried(DbConnectionPool().RetrySettings(), Options, [&](int Attempt, bool& CommitSent) {
      // The query of a failed try goes back to the pool, which rolls it back or drops it.
      if (Attempt > 1) qry = DbQryPool().Pop();
      qry->StartTransaction();
      answer = Work();
      // Raised before the commit goes out, because an error from Commit itself does not tell
      // whether the server stored the work.
      CommitSent = true;
      qry->Commit();
    });
  } catch (const std::exception& e) {
    // The rollback has its own try so that a second error here cannot replace e, the one the
    // answer reports.
    try {
      if (qry->InTransaction()) qry->Rollback();
    } catch (const std::exception&) {
      // The pool drops a connection that cannot roll back; nothing was committed.
    }
    return DbErrorAnswer(Where, e);
  }
  return answer;
}

// Opens qry itself, so the caller must have set the statement and bound its parameters before.
std::string TRole::RowsAsObject(std::string_view Key) {
  TJson rows = EmptySuperArray(), last = EmptySuperObject();
  qry->Open();
  Tcommon::getQryInfoToObj(*qry, rows, last);
  TJson o = EmptySuperObject();
  o[std::string(Key)] = std::move(rows);
  return JsonToText(o);
}

// ---- reads ----

std::string TRole::getright(const std::string& companyid) {
  std::optional<int32_t> c = TextId(companyid);
  if (!c) return EmptyRows("right");
  // The rightid breaks ties, so rights with equal sortnumber keep a fixed order between calls.
  qry->SetSQL("select rightid, caption, companyid, des from rights where companyid = :c order by sortnumber, rightid");
  qry->ParamByName("c").SetInteger(*c);
  return RowsAsObject("right");
}

std::string TRole::getrole(const std::string& companyid) {
  std::optional<int32_t> c = TextId(companyid);
  if (!c) return EmptyRows("roles");
  // The statement for all companies has no :c, so the parameter is bound only in the other branch.
  if (*c == 0) {
    qry->SetSQL("select roleid, caption, companyid, des from role order by roleid");
  } else {
    qry->SetSQL("select roleid, caption, companyid, des from role where companyid = :c order by roleid");
    qry->ParamByName("c").SetInteger(*c);
  }
  return RowsAsObject("roles");
}

std::string TRole::getrole_right_info(const std::string& roleid, const std::string& companyid) {
  std::optional<int32_t> r = TextId(roleid), c = TextId(companyid);
  // One unreadable id is enough for an empty answer; neither condition is dropped to widen the
  // search.
  if (!r || !c) return EmptyRows("role_right");
  qry->SetSQL("select roleid, rightid, companyid from role_right where companyid = :c and roleid = :r");
  qry->ParamByName("c").SetInteger(*c);
  qry->ParamByName("r").SetInteger(*r);
  return RowsAsObject("role_right");
}

std::string TRole::getemp_role(const std::string& userid, const std::string& companyid) {
  std::optional<int32_t> u = TextId(userid), c = TextId(companyid);
  if (!u || !c) return EmptyRows("emp_role");
  // The company is compared with the role's own row, not with the one stored in the assignment.
  // The inner join also leaves out assignments whose role no longer exists.
  qry->SetSQL(
      "select e.userid, e.roleid, r.caption, r.companyid from emp_role e join role r on r.roleid = e.roleid"
      " where e.userid = :u and r.companyid = :c order by e.roleid");
  qry->ParamByName("u").SetInteger(*u);
  qry->ParamByName("c").SetInteger(*c);
  return RowsAsObject("emp_role");
}

std::string TRole::getrightsbyroleid(int32_t roleid) {
  qry->SetSQL(
      "select r.rightid, r.caption, r.companyid, r.des from rights r join role_right rr on rr.rightid = r.rightid"
      " where rr.roleid = :r");
  qry->ParamByName("r").SetInteger(roleid);
  return RowsAsObject("right");
}

// Shared by both user lists so that they name the same people. The distinct folds repeated
// assignment rows, which the stream insert can leave, and exists instead of a join keeps a user
// with three deptemp rows at one result.
std::vector<int32_t> TRole::RoleUsers(int32_t roleid, int32_t companyid) {
  qry->SetSQL(
      "select distinct e.userid from emp_role e where e.roleid = :r and e.companyid = :c"
      " and exists (select 1 from deptemp d where d.userid = e.userid) order by e.userid");
  qry->ParamByName("r").SetInteger(roleid);
  qry->ParamByName("c").SetInteger(companyid);
  std::vector<int32_t> users;
  for (qry->Open(); !qry->Eof(); qry->Next()) users.push_back(qry->Fields(0).AsInteger());
  return users;
}

std::string TRole::GetUsersByRoleIdStream(int32_t roleid, int32_t companyid) {
  std::vector<int32_t> users = RoleUsers(roleid, companyid);
  // No users must give an empty text: compressing zero records would still produce some bytes.
  return users.empty() ? std::string() : ZCompress(UserIdRecsToBytes(users));
}

std::string TRole::GetUsersByRoleId(int32_t roleid, int32_t companyid) {
  TJson rows = EmptySuperArray();
  // Ids are written as text, {"userid":"12"}, like the values in the other row lists.
  for (int32_t u : RoleUsers(roleid, companyid)) rows.push_back({{"userid", std::to_string(u)}});
  return JsonToText({{"role_user", std::move(rows)}});
}

std::string TRole::getroleinfobyright(int32_t rightid, int32_t companyid) {
  qry->SetSQL("select roleid from role_right where companyid = :c and rightid = :r");
  qry->ParamByName("c").SetInteger(companyid);
  qry->ParamByName("r").SetInteger(rightid);
  return RowsAsObject("roles");
}

// ---- roles ----

std::string TRole::setrole(const std::string& json) {
  if (json.empty()) return Success();
  std::optional<TRoleRequest> r = ReadRoleRequest(json);
  if (!r) return Failure();
  switch (r->Tag) {
    case 1: {
      // Drawn before the transaction so that each try inserts the same id. With
      // DuplicateKeyMeansDone, meeting that id on a later try then means an earlier try was stored
      // although its commit seemed to fail.
      const int32_t id = GlobalDbProvideCeneterServer().GetID(TDbProvideCeneterServer::kRoleCounter);
      if (id == -1) return std::string(kGetIDFailed);
      return InTransaction("setrole", [&] {
        qry->SetSQL("insert into role (roleid, caption, companyid, des) values (:r, :caption, :c, :des)");
        qry->ParamByName("r").SetInteger(id);
        qry->ParamByName("caption").SetString(r->Caption);
        qry->ParamByName("c").SetInteger(r->CompanyId);
        qry->ParamByName("des").SetString(r->Des);
        qry->ExecSQL();
        return std::to_string(id);
      }, {.DuplicateKeyMeansDone = true});
    }
    case 2:
      return InTransaction("setrole", [&] {
        // Both the company and the role must match. The row count is not looked at, so a pair that
        // matches nothing also answers success.
        qry->SetSQL("update role set caption = :caption, des = :des where companyid = :c and roleid = :r");
        qry->ParamByName("caption").SetString(r->Caption);
        qry->ParamByName("des").SetString(r->Des);
        qry->ParamByName("c").SetInteger(r->CompanyId);
        qry->ParamByName("r").SetInteger(r->RoleId);
        qry->ExecSQL();
        return Success();
      });
    case 3:
      // The role goes with everything that names it, in every company.
      return InTransaction("setrole", [&] {
          for (const char* table : {"role", "role_right", "role_limit", "emp_role"}) {
            // A table name cannot be a bound parameter, so it is joined into the text; the names
            // come from the fixed list above, and the id from the request is still bound.
            qry->SetSQL(std::string("delete from ") + table + " where roleid = :r");
            qry->ParamByName("r").SetInteger(r->RoleId);
            qry->ExecSQL();
          }
          return Success();
        });
    default: return Failure();
  }
}

std::string TRole::setrole_right_info(const std::string& json) {
  std::optional<TRoleRightRequest> r = ReadRoleRightRequest(json);
  if (!r || r->Tag < 1 || r->Tag > 3) return Failure();
  return InTransaction("setrole_right", [&] {
    auto deleteRights = [&] {
      qry->SetSQL("delete from role_right where roleid = :r and companyid = :c");
      qry->ParamByName("r").SetInteger(r->RoleId);
      qry->ParamByName("c").SetInteger(r->CompanyId);
      qry->ExecSQL();
    };
    // With rights 4 and 7, tag 1 only inserts both, tag 2 deletes and then inserts both, and tag 3
    // deletes all the role's rights in the company, not just those two. With an empty list tag 2
    // clears the role, while tag 3 changes nothing.
    if (r->Tag == 2 || (r->Tag == 3 && !r->Rights.empty())) deleteRights();
    if (r->Tag != 3) {
      for (int32_t right : r->Rights) {
        qry->SetSQL("insert into role_right (roleid, rightid, companyid) values (:r, :right, :c)");
        qry->ParamByName("r").SetInteger(r->RoleId);
        qry->ParamByName("right").SetInteger(right);
        qry->ParamByName("c").SetInteger(r->CompanyId);
        qry->ExecSQL();
      }
    }
    return Success();
  });
}

// ---- role assignments ----

void TRole::setemp_role_add(int32_t roleid, int32_t companyid, const std::vector<int32_t>& users) {
  for (int32_t u : users) {
    // Inside the transaction, so a user named twice is added once.
    qry->SetSQL(
        "insert into emp_role (userid, roleid, companyid) select :u, :r, :c from dual where not exists"
        " (select 1 from emp_role where userid = :u and roleid = :r and companyid = :c)");
    // Each name occurs in the select and again in the subquery, and one binding serves both
    // places.
    qry->ParamByName("u").SetInteger(u);
    qry->ParamByName("r").SetInteger(roleid);
    qry->ParamByName("c").SetInteger(companyid);
    qry->ExecSQL();
  }
}

// Only dtag 1 uses roleid and companyid; with another value the user loses every assignment in
// every company. Callers check dtag beforehand and open the transaction.
void TRole::setemp_role_del(int32_t roleid, int32_t companyid, int32_t dtag, const std::vector<int32_t>& users) {
  for (int32_t u : users) {
    if (dtag == 1) {
      qry->SetSQL("delete from emp_role where userid = :u and roleid = :r and companyid = :c");
      qry->ParamByName("r").SetInteger(roleid);
      qry->ParamByName("c").SetInteger(companyid);
    } else {
      qry->SetSQL("delete from emp_role where userid = :u");
    }
    qry->ParamByName("u").SetInteger(u);
    qry->ExecSQL();
  }
}

void TRole::setemp_role_addStream(int32_t roleid, int32_t companyid, const std::vector<int32_t>& users) {
  // For 1200 users the batches start at 0, 500 and 1000 and hold 500, 500 and 200 rows. They share
  // the caller's transaction, so a failure in the last one also undoes the first two.
  for (std::size_t at = 0; at < users.size(); at += kUsersPerInsert) {
    const std::size_t rows = std::min(kUsersPerInsert, users.size() - at);
    qry->SetSQL(EmpRoleInsertSQL(rows));
    // Parameter numbers start at u0 again in each batch, while at + i goes on through the whole
    // list.
    for (std::size_t i = 0; i < rows; ++i) qry->ParamByName("u" + std::to_string(i)).SetInteger(users[at + i]);
    qry->ParamByName("r").SetInteger(roleid);
    qry->ParamByName("c").SetInteger(companyid);
    qry->ExecSQL();
  }
}

std::string TRole::setemp_role(const std::string& json) {
  if (json.empty()) return Success();
  std::optional<TEmpRoleRequest> r = ReadEmpRoleRequest(json);
  // DTag matters only for a removal, so other tags pass whatever it holds.
  if (!r || r->Tag < 1 || r->Tag > 3 || (r->Tag == 3 && r->DTag != 1 && r->DTag != 2)) return Failure();
  return InTransaction("setemp_role", [&] {
    // An add checks for the role first: the same add through another node must collide.
    if (r->Tag != 3) BumpUsers(*qry, {r->Users.begin(), r->Users.end()});
    // Tag 2 passes 1 in place of the request's DTag, so assigning afresh removes only this role
    // and leaves the user's others. The delete must come before the add, which would otherwise
    // skip users still holding the role.
    if (r->Tag == 2 || r->Tag == 3) setemp_role_del(r->RoleId, r->CompanyId, r->Tag == 2 ? 1 : r->DTag, r->Users);
    if (r->Tag != 3) setemp_role_add(r->RoleId, r->CompanyId, r->Users);
    return Success();
  });
}

std::string TRole::setemp_roleStream(const std::string& json, std::string_view stream) {
  if (json.empty() || stream.empty()) return Success();
  std::string error;
  // The stream is judged before json: when it yields no users, the answer is success without the
  // request being read.
  std::optional<std::string> records = ZInflate(stream, GetMaxInflateSize(), &error);
  if (!records) return "setemp_roleStream: " + error;
  const std::vector<int32_t> users = UserIdRecsFromBytes(*records);
  if (users.empty()) return Success();
  std::optional<TEmpRoleRequest> r = ReadEmpRoleRequest(json, false);
  if (!r || r->Tag < 1 || r->Tag > 3 || (r->Tag == 3 && r->DTag != 1 && r->DTag != 2)) return Failure();
  return InTransaction("setemp_roleStream", [&] {
    if (r->Tag == 3)
      setemp_role_del(r->RoleId, r->CompanyId, r->DTag, users);
    else
      setemp_role_addStream(r->RoleId, r->CompanyId, users);
    return Success();
  });
}

std::string TRole::UpdateRoleUser(const std::string& json) {
  std::optional<TRoleUserRequest> r = ReadRoleUserRequest(json);
  if (!r) return Failure();
  return InTransaction("UpdateRoleUser", [&] {
    // Replaces what the user holds in the company: collides with any other add for him.
    BumpUsers(*qry, {r->UserId});
    // A user holding roles 3 and 5 who is sent 5 and 8 ends with 5 and 8, and an empty list leaves
    // none. Rows of other companies stay.
    qry->SetSQL("delete from emp_role where userid = :u and companyid = :c");
    qry->ParamByName("u").SetInteger(r->UserId);
    qry->ParamByName("c").SetInteger(r->CompanyId);
    qry->ExecSQL();
    for (int32_t role : r->Roles) {
      qry->SetSQL("insert into emp_role (roleid, userid, companyid) values (:r, :u, :c)");
      qry->ParamByName("r").SetInteger(role);
      qry->ParamByName("u").SetInteger(r->UserId);
      qry->ParamByName("c").SetInteger(r->CompanyId);
      qry->ExecSQL();
    }
    return Success();
  });
}

// ---- role limits ----

std::string TRole::RoleRightLimit(const TJson& obj) {
  // A missing or too large number counts as 0. Without the range test an action of 4294967297
  // would be cut to 1 and start a write; here it becomes 0 and only reads.
  auto integer = [&](std::string_view key) {
    const int64_t v = AsInteger(obj, key, 0);
    return v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max() ? 0
                                                                                              : static_cast<int32_t>(v);
  };
  const int32_t type = integer("type"), roleid = integer("roleid"), companyid = integer("companyid");
  switch (integer("action")) {
    case 0: return ReadRoleRightLimit(roleid, companyid);
    case 1: return JsonToText({{"state", WriteRoleRightLimit(roleid, companyid, type, AsText(obj, "limit"))}});
    default: return std::string();
  }
}

// Answers a bare array without a key, [] when there are no limits. The type is not a condition, so
// values of every type come together, ordered by the ids they were stored with.
std::string TRole::ReadRoleRightLimit(int32_t roleid, int32_t companyid) {
  qry->SetSQL("select rvalue from role_limit where roleid = :r and companyid = :c order by id");
  qry->ParamByName("r").SetInteger(roleid);
  qry->ParamByName("c").SetInteger(companyid);
  TJson values = EmptySuperArray();
  for (qry->Open(); !qry->Eof(); qry->Next()) values.push_back(qry->Fields(0).AsString());
  return JsonToText(values);
}

std::string TRole::WriteRoleRightLimit(int32_t roleid, int32_t companyid, int32_t type, const std::string& limit) {
  if (limit.empty()) return Failure();
  // Parsed before the transaction opens, so a text that cannot be read leaves the stored limits as
  // they were.
  std::optional<std::vector<std::string>> values = ReadRoleLimits(limit);
  if (!values) return Failure();
  const std::string answer = InTransaction("WriteRoleRightLimit", [&] {
    try {
      // The type is not part of the condition: writing limits of one type also removes those of
      // the others.
      qry->SetSQL("delete from role_limit where roleid = :r and companyid = :c");
      qry->ParamByName("r").SetInteger(roleid);
      qry->ParamByName("c").SetInteger(companyid);
      qry->ExecSQL();
      for (const std::string& value : *values) {
        qry->SetSQL("insert into role_limit (id, roleid, companyid, rvalue, type) values (:id, :r, :c, :v, :t)");
        const int32_t id = GlobalDbProvideCeneterServer().GetID(TDbProvideCeneterServer::kRoleLimitCounter);
        // Thrown rather than returned, because a normal return would commit the delete and the
        // values inserted so far.
        if (id == -1) throw std::runtime_error(std::string(kGetIDFailed));
        qry->ParamByName("id").SetInteger(id);
        qry->ParamByName("r").SetInteger(roleid);
        qry->ParamByName("c").SetInteger(companyid);
        qry->ParamByName("v").SetString(value);
        qry->ParamByName("t").SetInteger(type);
        qry->ExecSQL();
      }
    } catch (const std::exception& e) {
      // Logged here while qry still holds the failing statement, since a retry replaces it.
      // Rethrown so that the retry and the rollback still see the error.
      SysLog().LogByTime(std::string("WriteRoleRightLimit Error:") + e.what() + " sql: " + qry->SQL());
      throw;
    }
    return Success();
  });
  // The caller learns only success or failure; a database error text from InTransaction is
  // replaced here.
  return answer == kAnswerSuccess ? answer : Failure();
}

}  // namespace admin
