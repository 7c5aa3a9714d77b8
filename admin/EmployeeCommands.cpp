/*
 * Maps the employee commands to calls on a new TEmployee for each request. Three reply forms are
 * in use: the request packet with a result, a new packet with just session and result, and a 200
 * response carrying a stream. A client has to expect the form its command uses, so changing a
 * handler's form changes the protocol.
 */
#include "admin/EmployeeCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/employee.h"

namespace admin {
namespace {

void OnEmployeeAdd(TAdminRequest& R) {
  // All arguments are text, so a swapped pair would compile unnoticed; keep them in the order
  // EmployeeAdd declares. A missing head arrives as empty text.
  R.PacketBack(TEmployee().EmployeeAdd(R.Text("username"), R.Text("password"), R.Text("workcode"), R.Text("eid"),
                                       R.Text("dept"), R.Text("realname"), R.Text("sex"), R.Text("birthday"),
                                       R.Text("duty"), R.Text("email"), R.Text("mobile"), R.Text("telphone"),
                                       R.Text("fax"), R.Text("ps")));
}
void OnEmployeeEdit(TAdminRequest& R) {
  // Differs from the add at both ends: "userid" comes first, and the last argument is "key" where
  // the add passes "ps".
  R.PacketBack(TEmployee().EmployeeEdit(R.Text("userid"), R.Text("username"), R.Text("password"), R.Text("workcode"),
                                        R.Text("eid"), R.Text("dept"), R.Text("realname"), R.Text("sex"),
                                        R.Text("birthday"), R.Text("duty"), R.Text("email"), R.Text("mobile"),
                                        R.Text("telphone"), R.Text("fax"), R.Text("key")));
}
void OnEmployeeDeleteByID(TAdminRequest& R) {
  R.PacketBack(TEmployee().EmployeeDeleteByID(R.Text("userid"), R.Text("eid"), R.Text("dept"), R.Text("tag")));
}
// Answers as a stream just like GetEmployeeInfoStream; the two differ only in the TEmployee method
// they call.
void OnGetEmployeeInfo(TAdminRequest& R) { R.StreamBack(TEmployee().GetEmployeeInfo(R.Text("eid"), R.Text("dept"))); }
void OnGetEmployeeInfoStream(TAdminRequest& R) {
  R.StreamBack(TEmployee().GetEmployeeInfoStream(R.Text("eid"), R.Text("dept")));
}
// An id that is missing, not a number or outside 32 bits is looked up as 0.
void OnGetEmployeeInfoByID(TAdminRequest& R) { R.StreamBack(TEmployee().GetEmployeeInfoByID(R.Integer("userid"))); }
void OnGetEmployeeNameByID(TAdminRequest& R) { R.NewPacket(TEmployee().GetEmployeeNameByID(R.Integer("userid"))); }
// Here and in getusersStream "eid" is read as an integer, unlike the other handlers, which pass it
// as text; "abc" would become 0.
void Ongetusers(TAdminRequest& R) { R.StreamBack(TEmployee().getusers(R.Integer("eid"), R.Text("dept"))); }
void OngetusersStream(TAdminRequest& R) { R.StreamBack(TEmployee().getusersStream(R.Integer("eid"), R.Text("dept"))); }
void OnEmpInDepts(TAdminRequest& R) {
  // The present "dept" and "eid" and the new pair travel in one call, with the new ones last.
  R.PacketBack(TEmployee().EmpInDeptsinfo(R.Text("eid"), R.Text("userid"), R.Text("dept"), R.Text("sort"),
                                          R.Text("tag"), R.Text("newdept"), R.Text("neweid")));
}
void OnEmpUserNameCheck(TAdminRequest& R) {
  R.PacketBack(TEmployee().EmpUserNameCheck(R.Text("username"), R.Text("eid")));
}
void OnGetEmpInDeptPowerid(TAdminRequest& R) {
  R.PacketBack(TEmployee().GetEmpInDeptPowerid(R.Text("userid"), R.Text("dept"), R.Text("eid")));
}
void OnSetUserPowerID(TAdminRequest& R) {
  // The answer does not repeat user, department or power id, so the client must match it by its
  // session.
  R.NewPacket(TEmployee().SetUserPowerID(R.Text("userid"), R.Text("dept"), R.Text("eid"), R.Text("powerid")));
}
void Onsetuserpassword(TAdminRequest& R) {
  R.NewPacket(TEmployee().setuserpassword(R.Text("userid"), R.Text("password"), R.Text("ps")));
}

// The last value of a row decides whether a run is logged under the manager's name; a new command
// that changes data needs true there.
void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({16, "EmployeeAdd", OnEmployeeAdd, true});
  Rows.push_back({17, "EmployeeEdit", OnEmployeeEdit, true});
  Rows.push_back({18, "EmployeeDeleteByID", OnEmployeeDeleteByID, true});
  Rows.push_back({19, "GetEmployeeInfo", OnGetEmployeeInfo, false});
  Rows.push_back({20, "GetEmployeeInfoStream", OnGetEmployeeInfoStream, false});
  Rows.push_back({21, "GetEmployeeInfoByID", OnGetEmployeeInfoByID, false});
  Rows.push_back({22, "GetEmployeeNameByID", OnGetEmployeeNameByID, false});
  Rows.push_back({23, "getusers", Ongetusers, false});
  Rows.push_back({24, "getusersStream", OngetusersStream, false});
  Rows.push_back({25, "EmpInDepts", OnEmpInDepts, true});
  Rows.push_back({26, "EmpUserNameCheck", OnEmpUserNameCheck, false});
  Rows.push_back({27, "GetEmpInDeptPowerid", OnGetEmpInDeptPowerid, false});
  Rows.push_back({28, "SetUserPowerID", OnSetUserPowerID, true});
  Rows.push_back({29, "setuserpassword", Onsetuserpassword, true});
}

}  // namespace

TAdminModule EmployeeModule() { return {AddCommands, nullptr}; }

}  // namespace admin
