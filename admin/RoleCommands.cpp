/*
 * Connects the role commands to TRole. Each handler takes its parameters from the request, calls
 * one method on a temporary TRole and puts the answer back into the same request, so no TRole
 * state passes from one command to the next. The "get" handlers answer through StreamBack, and the
 * handlers that take "json" answer through NewPacket. AddCommands ties the handlers to numbers and
 * names, and RoleModule hands that function to the command table.
 */
#include "admin/RoleCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/role.h"
#include "runtime/packet/IMPacket.h"

namespace admin {
namespace {

void Ongetright(TAdminRequest& R) { R.StreamBack(TRole().getright(R.Text("id"))); }
void Ongetrole(TAdminRequest& R) { R.StreamBack(TRole().getrole(R.Text("id"))); }
void Onsetrole(TAdminRequest& R) { R.NewPacket(TRole().setrole(R.Text("json"))); }
void Ongetrole_right(TAdminRequest& R) { R.StreamBack(TRole().getrole_right_info(R.Text("id"), R.Text("eid"))); }
void Onsetrole_right(TAdminRequest& R) { R.NewPacket(TRole().setrole_right_info(R.Text("json"))); }
void Ongetemp_role(TAdminRequest& R) { R.StreamBack(TRole().getemp_role(R.Text("userid"), R.Text("eid"))); }
void Onsetemp_role(TAdminRequest& R) { R.NewPacket(TRole().setemp_role(R.Text("json"))); }
// The only handler here that also passes on the request body: the JSON gives the role data while
// the users come from the stream.
void Onsetemp_roleStream(TAdminRequest& R) { R.NewPacket(TRole().setemp_roleStream(R.Text("json"), R.Body())); }
void Ongetrightsbyroleid(TAdminRequest& R) { R.StreamBack(TRole().getrightsbyroleid(R.Integer("id"))); }
void OnGetUsersByRoleIdStream(TAdminRequest& R) {
  R.StreamBack(TRole().GetUsersByRoleIdStream(R.Integer("id"), R.Integer("eid")));
}
void OnGetUsersByRoleId(TAdminRequest& R) { R.StreamBack(TRole().GetUsersByRoleId(R.Integer("id"), R.Integer("eid"))); }
void Ongetroleinfobyright(TAdminRequest& R) {
  R.StreamBack(TRole().getroleinfobyright(R.Integer("id"), R.Integer("eid")));
}
void OnUpdateRoleUser(TAdminRequest& R) { R.NewPacket(TRole().UpdateRoleUser(R.Text("json"))); }

// The facade's step: the module's answer read back as JSON, an empty object when it is none.
void OnRoleRightLimit(TAdminRequest& R) {
  std::optional<TJson> answer = GetSuperObject(TRole().RoleRightLimit(R.Heads()));
  R.BodyBack(answer ? std::move(*answer) : EmptySuperObject());
}

// The last field is true for the "set" rows, UpdateRoleUser and RoleRightLimit, and false for the
// rows that get data. A new row needs a number of its own: the views module uses 30 to 32, 46, 47,
// 54 and 55.
void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({33, "getright", Ongetright, false});
  Rows.push_back({34, "getrole", Ongetrole, false});
  Rows.push_back({35, "setrole", Onsetrole, true});
  Rows.push_back({36, "getrole_right", Ongetrole_right, false});
  Rows.push_back({37, "setrole_right", Onsetrole_right, true});
  Rows.push_back({38, "getemp_role", Ongetemp_role, false});
  Rows.push_back({39, "setemp_role", Onsetemp_role, true});
  Rows.push_back({40, "setemp_roleStream", Onsetemp_roleStream, true});
  Rows.push_back({41, "getrightsbyroleid", Ongetrightsbyroleid, false});
  Rows.push_back({42, "GetUsersByRoleIdStream", OnGetUsersByRoleIdStream, false});
  Rows.push_back({43, "GetUsersByRoleId", OnGetUsersByRoleId, false});
  Rows.push_back({44, "getroleinfobyright", Ongetroleinfobyright, false});
  Rows.push_back({45, "UpdateRoleUser", OnUpdateRoleUser, true});
  Rows.push_back({61, "RoleRightLimit", OnRoleRightLimit, true});
}

}  // namespace

// The null pointer means that this module adds no public functions to the facade's dispatcher.
TAdminModule RoleModule() { return {AddCommands, nullptr}; }

}  // namespace admin
