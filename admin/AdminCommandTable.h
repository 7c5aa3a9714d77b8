// The back-office command table: the rows every module brings, registered in table-number order.
//
// How a module adds its rows: in its own unit admin/<Module>Commands.{h,cpp} it declares
//   TAdminModule <Module>Module();
// whose AddCommands appends its rows {number, command, handler, writes} and whose
// AddPublicFunctions (null when it has none) registers its "DisposePubFun" functions; its facade
// operations (one module object per call) live in that unit too. Then, in AdminCommandTable.cpp,
// it adds its include and its line to AdminModules(), each under the comment naming the module.
// Handlers read heads and answer in the table's reply forms through TAdminRequest
// (admin/DBDataSimpleSvr.h). The order of the module list does not matter: rows are registered
// by their number, and a number or command used twice stops the server's construction.
#pragma once
#include <string>
#include <string_view>
#include <vector>

class TIMServerPacketDispatcher;

namespace admin {

class TAdminRequest;
using TAdminHandler = void (*)(TAdminRequest& Request);

struct TAdminCommand {
  int No = 0;                       // place in the table
  std::string Name;                 // the command, letter case as sent
  TAdminHandler Handler = nullptr;  // reads its heads, calls the facade, answers
  bool Writes = false;              // changes data: each run is logged with the manager's name
};
using TAdminCommandList = std::vector<TAdminCommand>;

struct TAdminModule {
  void (*AddCommands)(TAdminCommandList& Rows) = nullptr;
  void (*AddPublicFunctions)(TIMServerPacketDispatcher& Dispatcher) = nullptr;
};

// The only command served before a successful login.
inline constexpr std::string_view kLogInCommand = "LogIn";

const std::vector<TAdminModule>& AdminModules();
// Every module's rows in number order. Throws std::logic_error for a number or a command used twice.
TAdminCommandList AdminCommandTable();

}  // namespace admin
