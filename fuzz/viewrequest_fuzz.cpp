// The "json" of "viewhandle" and "MuitiDomainEx" on any bytes: read or refused, never a crash, and
// what is read keeps the rules of the rows it becomes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin/ViewRequest.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  if (auto r = admin::ReadViewRequest(json)) {
    for (const admin::TViewNode& n : r->Depts) Check(n.Tag.has_value() == (n.NodeType == admin::kNodeTypeCompany));
    for (const admin::TViewUserItem& u : r->Users) {
      if (u.Right) Check(*u.Right != 0 && *u.Right != r->DefaultRight);
      if (u.Node) Check(u.Node->NodeType == admin::kNodeTypeUser && u.Node->DataId == std::to_string(u.UserId));
    }
  }
  if (auto views = admin::ReadCrossDomainViews(json))
    for (const admin::TCrossDomainView& v : *views) Check(v.Comps.size() <= size);
  return 0;
}
