/*
 * Turns the company rows of the command table into calls on a fresh TCompany. A handler reads its
 * heads through TAdminRequest and answers in one reply form, except the login, which only hands a
 * check to the server and is answered later. AddCommands lists the handlers, and CompanyModule
 * passes that list on.
 */
#include "admin/CompanyCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/ProvideDataCeneter.h"
#include "admin/company.h"

namespace admin {
namespace {

void OnLogIn(TAdminRequest& R) {
  const std::string name = R.Text("UserName");
  // The heads are read here, and the closure keeps copies, because it runs later on a login
  // thread. Only kAnswerSuccess counts as a match; other results are a failed login.
  R.Server().CheckLogIn(R.IO(), R.Packet(), name,
                        [eid = R.Integer("CompanyID"), name, password = R.Text("PassWord")] {
                          return TCompany().LogIn(eid, name, password) == kAnswerSuccess;
                        });
}

void OnEnterPriseAdd(TAdminRequest& R) { R.PacketBack(TCompany().EnterPriseAdd(R.Text("name"))); }
void OnEnterPriseEdit(TAdminRequest& R) { R.PacketBack(TCompany().EnterPriseEdit(R.Integer("eid"), R.Text("name"))); }
void OnEnterPriseDelete(TAdminRequest& R) { R.PacketBack(TCompany().EnterPriseDelete(R.Integer("eid"))); }
void OnGetEnterPriseID(TAdminRequest& R) { R.PacketBack(TCompany().GetEnterPriseID()); }
void OnGetEnterPriseInfo(TAdminRequest& R) { R.StreamBack(TCompany().GetEnterPriseInfo(R.Integer("eid"))); }
void OnSetManagerPassWord(TAdminRequest& R) { R.NewPacket(TCompany().SetManagerPassWord(R.Text("json"))); }

void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({1, "LogIn", OnLogIn, false});
  Rows.push_back({2, "EnterPriseAdd", OnEnterPriseAdd, true});
  Rows.push_back({3, "EnterPriseEdit", OnEnterPriseEdit, true});
  Rows.push_back({4, "EnterPriseDelete", OnEnterPriseDelete, true});
  Rows.push_back({5, "GetEnterPriseID", OnGetEnterPriseID, false});
  Rows.push_back({6, "GetEnterPriseInfo", OnGetEnterPriseInfo, false});
  // Rows are sorted by number afterwards, so 51 may follow 6 here, but it must be unique across
  // all modules.
  Rows.push_back({51, "SetManagerPassWord", OnSetManagerPassWord, true});
}

}  // namespace

TAdminModule CompanyModule() { return {AddCommands, nullptr}; }

}  // namespace admin
