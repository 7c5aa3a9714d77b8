/*
 * Two read-only command rows that hand the request's "json" text to a temporary TMsn; the records
 * go back as a stream, the count as a packet.
 */
#include "admin/MsnCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/Msn.h"

namespace admin {
namespace {

void OnGetMsnRecrode(TAdminRequest& R) { R.StreamBack(TMsn().GetMsnRecrode(R.Text("json"))); }
void OnGetMsnRecCount(TAdminRequest& R) { R.PacketBack(TMsn().GetMsnRecCount(R.Text("json"))); }

void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({52, "GetMsnRecrode", OnGetMsnRecrode, false});
  Rows.push_back({53, "GetMsnRecCount", OnGetMsnRecCount, false});
}

}  // namespace

TAdminModule MsnModule() { return {AddCommands, nullptr}; }

}  // namespace admin
