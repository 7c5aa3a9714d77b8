/*
 * Maps the department commands to calls on a new TDepartment for each request. Heads are passed on
 * as text, with the sort's "tag" as the one integer. Results return inside the request packet,
 * except the stream list, which is sent as a separate 200 response.
 */
#include "admin/DepartmentCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/department.h"

namespace admin {
namespace {

void OnDepartmentAdd(TAdminRequest& R) {
  R.PacketBack(TDepartment().DepartmentAdd(R.Text("dept"), R.Text("name"), R.Text("superdept"), R.Text("eid")));
}
void OnDepartmentEdit(TAdminRequest& R) {
  R.PacketBack(TDepartment().DepartmentEdit(R.Text("dept"), R.Text("name"), R.Text("superdept"), R.Text("eid")));
}
void OnDepartMentDelete(TAdminRequest& R) {
  R.PacketBack(TDepartment().DepartMentDelete(R.Text("dept"), R.Text("eid"), R.Text("tag")));
}
void OnGetDepartmentInfo(TAdminRequest& R) {
  R.PacketBack(TDepartment().GetDepartmentInfo(R.Text("eid"), R.Text("dept")));
}
void OnGetDepartmentInfoStream(TAdminRequest& R) {
  R.StreamBack(TDepartment().GetDepartmentInfoStream(R.Text("eid")));
}
void OnDepartmentSort(TAdminRequest& R) {
  // A "tag" that is missing or not a number reaches DepartmentSort as 0, while the delete above
  // passes its "tag" on as text.
  R.PacketBack(
      TDepartment().DepartmentSort(R.Text("eid"), R.Text("superdept"), R.Text("deptlist"), R.Integer("tag")));
}

void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({7, "DepartmentAdd", OnDepartmentAdd, true});
  Rows.push_back({8, "DepartmentEdit", OnDepartmentEdit, true});
  // The name must keep this spelling, capital M included, because clients send it so.
  Rows.push_back({9, "DepartMentDelete", OnDepartMentDelete, true});
  Rows.push_back({10, "GetDepartmentInfo", OnGetDepartmentInfo, false});
  Rows.push_back({11, "GetDepartmentInfoStream", OnGetDepartmentInfoStream, false});
  Rows.push_back({12, "DepartmentSort", OnDepartmentSort, true});
}

}  // namespace

TAdminModule DepartmentModule() { return {AddCommands, nullptr}; }

}  // namespace admin
