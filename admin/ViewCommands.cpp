/*
 * Connects the view commands to two workers: Tview for views and cross-domain views, TGroupJson
 * for view details and department employees. Each handler makes a temporary worker, calls one
 * method and returns its answer through the request.
 */
#include "admin/ViewCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/groupjson.h"
#include "admin/view.h"

namespace admin {
namespace {

void Onviewhandle(TAdminRequest& R) { R.NewPacket(Tview().view_handle(R.Text("json"))); }
void Onviewlist(TAdminRequest& R) { R.StreamBack(Tview().viewlist(R.Integer("eid"))); }
void Onviewinfo(TAdminRequest& R) { R.StreamBack(Tview().viewinfo(R.Integer("viewid"))); }
void OnGetViewsDetail(TAdminRequest& R) { R.StreamBack(TGroupJson().GetViewsDetail(R.Text("viewid"))); }
void OnGetDeptEmployee(TAdminRequest& R) {
  R.PacketBack(TGroupJson().GetDeptEmployee(R.Text("dept"), R.Text("eid"), R.Text("viewid")));
}
void OnMuitiDomainEx(TAdminRequest& R) { R.PacketBack(Tview().MuitiDomainEx(R.Text("json"))); }
void OnGetMuitiDomainEx(TAdminRequest& R) { R.PacketBack(Tview().GetMuitiDomainEx()); }

// The last field is true for viewhandle and MuitiDomainEx and false for the other rows. Numbers 33
// to 45 and 61 belong to the roles module.
void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({30, "viewhandle", Onviewhandle, true});
  Rows.push_back({31, "viewlist", Onviewlist, false});
  Rows.push_back({32, "viewinfo", Onviewinfo, false});
  Rows.push_back({46, "GetViewsDetail", OnGetViewsDetail, false});
  Rows.push_back({47, "GetDeptEmployee", OnGetDeptEmployee, false});
  Rows.push_back({54, "MuitiDomainEx", OnMuitiDomainEx, true});
  Rows.push_back({55, "GetMuitiDomainEx", OnGetMuitiDomainEx, false});
}

}  // namespace

// Null because this module has no public functions to register.
TAdminModule ViewModule() { return {AddCommands, nullptr}; }

}  // namespace admin
