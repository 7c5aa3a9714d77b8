#include "admin/AdminCommandTable.h"

#include <algorithm>
#include <set>
#include <stdexcept>

// The modules' units, each under its own comment (kept apart so modules never touch the same lines).
#include "admin/CompanyCommands.h"
#include "admin/FacadeCommands.h"
// departments, merge and employees
#include "admin/DepartmentCommands.h"
#include "admin/DeptTreeCommands.h"
#include "admin/EmployeeCommands.h"

// views and directory JSON
#include "admin/ViewCommands.h"
// roles, portal entries, message records, default friend groups
#include "admin/GroupFriendCommands.h"
#include "admin/IntegrateCommands.h"
#include "admin/MsnCommands.h"
#include "admin/RoleCommands.h"

namespace admin {

const std::vector<TAdminModule>& AdminModules() {
  static const std::vector<TAdminModule> modules = {
      CompanyModule(),  // companies and manager login
      FacadeModule(),   // counters, public functions, new page, plug-in, system messages
      // departments, merge and employees
      DepartmentModule(),  // departments: add, edit, delete with the subtree, lists, sort
      DeptTreeModule(),    // department merge and cascade delete
      EmployeeModule(),    // employees, memberships, lists, password change

      // views and directory JSON
      ViewModule(),  // views, cross-domain views, view details and department members
      // roles, portal entries, message records, default friend groups
      RoleModule(), IntegrateModule(), MsnModule(), GroupFriendModule(),
  };
  return modules;
}

TAdminCommandList AdminCommandTable() {
  TAdminCommandList rows;
  for (const TAdminModule& m : AdminModules())
    if (m.AddCommands) m.AddCommands(rows);
  std::sort(rows.begin(), rows.end(), [](const TAdminCommand& a, const TAdminCommand& b) { return a.No < b.No; });
  std::set<std::string> names;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && rows[i].No == rows[i - 1].No)
      throw std::logic_error("admin command table: number " + std::to_string(rows[i].No) + " used twice");
    if (!names.insert(rows[i].Name).second)
      throw std::logic_error("admin command table: command " + rows[i].Name + " used twice");
  }
  return rows;
}

}  // namespace admin
