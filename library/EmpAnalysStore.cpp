/*
 * Gates login and last-activity records on a table check made once, in the store's constructor.
 * The free functions reach one shared store, which the first call creates. Its flag then decides
 * whether a call copies the record's members or returns at once, so a table created later goes
 * unnoticed until the process restarts.
 */
#include "library/EmpAnalysStore.h"

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "runtime/db/MySqlConPool_FireDAC.h"

namespace {

constexpr const char* kAnalysTable = "emp_analyse";

TAnalys CopyMembers(const TJson& analys, std::initializer_list<const char*> members) {
  TAnalys copy;
  copy.UserObj = EmptySuperObject();
  for (const char* name : members)
    if (const TJson* value = FindMember(analys, name)) copy.UserObj[name] = *value;
  return copy;
}

}  // namespace

TEmpAnalysStore::TEmpAnalysStore() {
  auto& pool = DbConnectionPool();
  auto connection = pool.Pop();
  if (!connection) throw std::runtime_error("TEmpAnalysStore: no database connection");
  // "_" is a pattern character: escape it, then compare the names exactly.
  bool found = false;
  try {
    for (const auto& name : connection->GetTableNames("emp\\_analyse"))
      if (name == kAnalysTable) found = true;
  } catch (...) {
    // The connection is handed back on the failure path too, before the error goes on to the
    // caller.
    pool.Push(std::move(connection));
    throw;
  }
  pool.Push(std::move(connection));
  FTabeExist = found;
}

// The columns of emp_analyse are not settled yet: the records are copied and kept nowhere.
void TEmpAnalysStore::SaveEmpAnalysMessage(const TJson& analys) {
  if (!FTabeExist) return;
  TAnalys record = CopyMembers(analys, {"userid", "companyid", "realname"});
  (void)record;
}

void TEmpAnalysStore::SaveEmpAnalysLastActive(const TJson& analys) {
  if (!FTabeExist) return;
  TAnalys record = CopyMembers(analys, {"userid", "lastactive"});
  (void)record;
}

TEmpAnalysStore& EmpAnalysStore() {
  // Initialised once even with concurrent first calls. If the constructor throws, the next call
  // tries again. The object is not deleted, so it stays usable during process exit.
  static TEmpAnalysStore* store = new TEmpAnalysStore();
  return *store;
}

void SaveAnalysMessage(const TJson& record) { EmpAnalysStore().SaveEmpAnalysMessage(record); }

void SaveAnalysLastActive(const TJson& record) { EmpAnalysStore().SaveEmpAnalysLastActive(record); }
