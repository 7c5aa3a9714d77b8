/*
 * Checks manager logins, changes manager passwords and keeps the rows of table company. Login and
 * password change both find their rows through MatchingManagers, where SQL narrows the candidates
 * and the code then compares name and password. Adding, editing and deleting a company run as
 * lambdas handed to the write helpers and answer a database error with a text, while the two
 * listings borrow a query themselves and let errors through.
 */
#include "admin/company.h"

#include <exception>
#include <limits>
#include <vector>

#include "admin/ProvideDataCeneter.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PasswordHash.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {
namespace {

// The ids of the manager rows of (UserName, EID) whose stored password matches Plain. The column
// collation ignores case and trailing blanks, so SQL only narrows the rows; the code decides.
// Digested: whether a stored digest was checked.
std::vector<int64_t> MatchingManagers(TDbQuery& Q, int32_t EID, const std::string& UserName, const std::string& Plain,
                                      bool ForUpdate, bool* Digested = nullptr) {
  // With ForUpdate the rows stay locked until the surrounding transaction ends, so a caller who
  // wants to write them afterwards must already be inside one, as SetManagerPassWord is.
  Q.SetSQL(std::string("select id, logname, password from manager_user where companyid = :eid and logname = :name") +
           (ForUpdate ? " for update" : ""));
  Q.ParamByName("eid").SetInteger(EID);
  Q.ParamByName("name").SetString(UserName);
  std::vector<int64_t> ids;
  for (Q.Open(); !Q.Eof(); Q.Next()) {
    // A stored "Admin" passes the SQL filter for a request of "admin" and is dropped here.
    if (Q.FieldByName("logname").AsString() != UserName) continue;
    const std::string stored = Q.FieldByName("password").AsString();
    // Set before the password is compared, so it also becomes true for a digest that does not
    // match: it records that the work was spent, not that it succeeded. It is not reset here, so
    // the caller must start it at false.
    if (Digested && ParsePbkdf2Password(stored)) *Digested = true;
    if (VerifyStoredPassword(stored, Plain)) ids.push_back(Q.FieldByName("id").AsInt64());
  }
  return ids;
}

}  // namespace

std::string TCompany::LogIn(int32_t EID, const std::string& UserName, const std::string& Password) {
  std::string plain;
  try {
    plain = AesDecryptString(Password, keys::ManagerPasswordKey());
  } catch (const std::exception&) {
    return std::string(kAnswerFailure);
  }
  bool digested = false;
  // The borrowed query is a temporary that lives until the end of this statement, so it is back in
  // the pool before the decoy check below spends its time.
  const bool matched = !MatchingManagers(*DbQryPool().Pop(), EID, UserName, plain, false, &digested).empty();
  // An unknown name or a clear-text row answers no sooner than a digest would: the time tells nothing.
  if (!digested) DecoyPasswordCheck(plain);
  return matched ? std::string(kAnswerSuccess) : std::string(kAnswerFailure);
}

std::string TCompany::EnterPriseAdd(const std::string& Name) {
  try {
    // The id is taken outside the lambda: should the insert run again, it uses the same id, and a
    // duplicate key then means that the earlier run already stored the row.
    const int32_t id = GlobalDbProvideCeneterServer().GetID(TDbProvideCeneterServer::kCompanyUserCounter);
    if (id == -1) return std::string(kGetIDFailed);
    return DbWrite({.DuplicateKeyMeansDone = true}, [&](TDbQuery& q) {
      q.SetSQL("insert into company (companyid, caption, createdate) values (:id, :caption, :created)");
      q.ParamByName("id").SetInteger(id);
      q.ParamByName("caption").SetString(Name);
      q.ParamByName("created").SetDateTime(TDbDateTime::Now());
      q.ExecSQL();
      return std::string(kAnswerSuccess);
    });
  } catch (const std::exception& e) {
    return DbErrorAnswer("EnterPriseAdd", e);
  }
}

std::string TCompany::EnterPriseEdit(int32_t EID, const std::string& Name) {
  return AnsweredDbWrite("EnterPriseEdit", [&](TDbQuery& q) {
    q.SetSQL("update company set caption = :caption where companyid = :id");
    q.ParamByName("caption").SetString(Name);
    q.ParamByName("id").SetInteger(EID);
    return q.ExecSQL() > 0 ? std::string(kAnswerSuccess) : std::string(kAnswerFailure);
  });
}

std::string TCompany::EnterPriseDelete(int32_t EID) {
  return AnsweredDbWrite("EnterPriseDelete", [&](TDbQuery& q) {
    q.SetSQL("delete from company where companyid = :id");
    q.ParamByName("id").SetInteger(EID);
    q.ExecSQL();
    return std::string(kAnswerSuccess);
  });
}

std::string TCompany::GetEnterPriseID() {
  auto q = DbQryPool().Pop();
  std::string ids;
  for (q->Open("select companyid from company order by companyid"); !q->Eof(); q->Next()) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(q->Fields(0).AsInt64());
  }
  return ids;
}

std::string TCompany::GetEnterPriseInfo(int32_t EID) {
  auto q = DbQryPool().Pop();
  if (EID != 0) {
    q->SetSQL("select companyid, caption from company where companyid = :id");
    q->ParamByName("id").SetInteger(EID);
    q->Open();
  } else {
    q->Open("select companyid, caption from company order by companyid");
  }
  // Leaving before the array is built makes an unknown company, or an empty table, answer with
  // empty text rather than with an empty "company" list.
  if (q->Eof()) return {};
  TJson list = EmptySuperArray();
  for (; !q->Eof(); q->Next()) {
    TJson item = EmptySuperObject();
    item["id"] = q->FieldByName("companyid").AsInt64();
    item["cn"] = q->FieldByName("caption").AsString();
    list.push_back(std::move(item));
  }
  TJson info = EmptySuperObject();
  info["company"] = std::move(list);
  return JsonToText(info);
}

std::string TCompany::SetManagerPassWord(const std::string& Password) {
  std::optional<TJson> o = GetSuperObject(Password);
  if (!o || !o->is_object()) return std::string(kAnswerFailure);
  const std::string username = AsText(*o, "username");
  const int64_t eid = AsInteger(*o, "eid");
  const std::string newps = AsText(*o, "newps");
  // eid is read as 64 bits and checked before it is narrowed: 4294967297 would otherwise turn into
  // 1 and address the managers of company 1.
  if (newps.empty() || eid < std::numeric_limits<int32_t>::min() || eid > std::numeric_limits<int32_t>::max())
    return std::string(kAnswerFailure);
  try {
    // Hashed before the transaction opens, so the manager rows are not locked while the new digest
    // is computed.
    const std::string stored = HashStoredPassword(newps);
    return DbTransaction([&](TDbQuery& q) {
      const std::vector<int64_t> ids =
          MatchingManagers(q, static_cast<int32_t>(eid), username, AsText(*o, "oldps"), true);
      // Nothing changed: committing the empty transaction costs nothing.
      if (ids.empty()) return std::string(kWrongOldPassword);
      // The rows were locked when the old password was checked, so it cannot change between the
      // check and this update. If several rows matched, they all receive the same digest.
      q.SetSQL("update manager_user set password = :password where id in (:ids)");
      q.ParamByName("password").SetString(stored);
      q.ParamByName("ids").SetIntegerList(ids);
      q.ExecSQL();
      return std::string(kAnswerSuccess);
    });
  } catch (const std::exception& e) {
    return DbErrorAnswer("SetManagerPassWord", e);
  }
}

}  // namespace admin
