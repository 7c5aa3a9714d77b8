/*
 * Maps the merge and cascade delete commands to a new Tdept per request and returns each result in
 * the request packet.
 */
#include "admin/DeptTreeCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/depttree.h"

namespace admin {
namespace {

void OnDepartmentIdUpdate(TAdminRequest& R) {
  // Both ids are plain text, so swapping them would still compile; "desdept" goes before
  // "sourdept", here and in the delete.
  R.PacketBack(Tdept().update_deptid(R.Text("eid"), R.Text("desdept"), R.Text("sourdept")));
}
void OnDepartmentIdDelete(TAdminRequest& R) {
  R.PacketBack(Tdept().del_deptid(R.Text("eid"), R.Text("desdept"), R.Text("sourdept")));
}
void OnDeptEmpByUserListDelete(TAdminRequest& R) {
  R.PacketBack(Tdept().del_EmpByUserList(R.Text("eid"), R.Text("userlist")));
}

// All three rows change data, so each run is logged with the manager's name.
void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({13, "DepartmentIdUpdate", OnDepartmentIdUpdate, true});
  Rows.push_back({14, "DepartmentIdDelete", OnDepartmentIdDelete, true});
  Rows.push_back({15, "DeptEmpByUserListDelete", OnDeptEmpByUserListDelete, true});
}

}  // namespace

TAdminModule DeptTreeModule() { return {AddCommands, nullptr}; }

}  // namespace admin
