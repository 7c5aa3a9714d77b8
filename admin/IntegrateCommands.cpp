/*
 * Three command rows that pass the request's "web" text to a fresh TIntegrate each time and send
 * back what it returns, so no state is kept here between commands.
 */
#include "admin/IntegrateCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/uIntegrate.h"

namespace admin {
namespace {

// The one handler that also passes the request body on.
void OnSetIntegrageteInfo(TAdminRequest& R) { R.NewPacket(TIntegrate().SetIntegrageteInfo(R.Text("web"), R.Body())); }
void OnGetIntegragePic(TAdminRequest& R) { R.StreamBack(TIntegrate().GetIntegragePic(R.Text("web"))); }
void OnGetIntegragePicFile(TAdminRequest& R) { R.StreamBack(TIntegrate().GetIntegragePicFile(R.Text("web"))); }

void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({48, "SetIntegrageteInfo", OnSetIntegrageteInfo, true});
  Rows.push_back({49, "GetIntegragePic", OnGetIntegragePic, false});
  Rows.push_back({50, "GetIntegragePicFile", OnGetIntegragePicFile, false});
}

}  // namespace

TAdminModule IntegrateModule() { return {AddCommands, nullptr}; }

}  // namespace admin
