/*
 * Turns the JSON of view requests into plain structs. Lists are checked strictly and single values
 * leniently: a list of the wrong shape refuses the whole request, while an unusable number becomes
 * 0. Objects returns pointers into the parsed document, so each reader keeps that document alive
 * until DeptNode, UserItem or the loop over the companies has copied the values out.
 */
#include "admin/ViewRequest.h"

#include <limits>

#include "runtime/base/SuperObjectEx.h"

namespace admin {
namespace {

int32_t Int(const TJson& Obj, std::string_view Key) {
  const int64_t v = AsInteger(Obj, Key, 0);
  // Out of range gives 0, the same as missing, rather than a truncated number that could match
  // another id.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

std::string Text(const TJson& Obj, std::string_view Key) {
  const TJson* m = FindMember(Obj, Key);
  // An object or array under the key reads as empty text, so its JSON does not slip into a caption
  // or an id.
  return m && !m->is_structured() ? AsText(*m) : std::string();
}

// The member as a list of objects: empty when missing or null, nothing when it is anything else.
std::optional<std::vector<const TJson*>> Objects(const TJson& Obj, std::string_view Key) {
  std::vector<const TJson*> items;
  const TJson* m = FindMember(Obj, Key);
  if (!m || m->is_null()) return items;
  if (!m->is_array()) return std::nullopt;
  items.reserve(m->size());
  for (const TJson& item : *m) {
    if (!item.is_object()) return std::nullopt;
    items.push_back(&item);
  }
  return items;
}

TViewNode DeptNode(const TJson& Item) {
  TViewNode n;
  n.NodeId = Int(Item, "vid");
  n.ParentId = Text(Item, "pid");
  n.SortNum = Int(Item, "sort");
  n.Caption = Text(Item, "vn");
  const int32_t code = Int(Item, "ty");
  n.NodeType = NodeTypeOfCode(code);
  n.DataId = Text(Item, "did");
  n.CompanyId = Int(Item, "cid");
  // Only company nodes take "vtag"; on other nodes the key is ignored and Tag keeps its initial
  // value.
  if (code == kNodeCodeCompany) n.Tag = Int(Item, "vtag");
  return n;
}

TViewUserItem UserItem(const TJson& Item, int32_t ViewRight) {
  TViewUserItem u;
  u.UserId = Int(Item, "uid");
  const int32_t right = Int(Item, "rt");
  // Only a right that differs from the view's default is recorded. With a default of 2, "rt" 2 or
  // 0 leaves Right untouched, while 3 is stored.
  if (right != 0 && right != ViewRight) u.Right = right;
  // Only an item with the user code brings a tree node; for others just the user id and right are
  // read. The node's DataId is built from "uid", not from a key of its own.
  if (Int(Item, "ty") == kNodeCodeUser) {
    TViewNode n;
    n.NodeId = Int(Item, "id");
    n.ParentId = Text(Item, "pid");
    n.SortNum = Int(Item, "sort");
    n.NodeType = kNodeTypeUser;
    n.DataId = std::to_string(u.UserId);
    n.CompanyId = Int(Item, "cid");
    u.Node = std::move(n);
  }
  return u;
}

}  // namespace

int32_t NodeTypeOfCode(int32_t Code) {
  switch (Code) {
    case kNodeCodeDept: return kNodeTypeDept;
    case kNodeCodeCompany: return kNodeTypeCompany;
    case kNodeCodeOwn: return kNodeTypeOwn;
    // Unknown codes, including the 0 of a missing "ty", count as user nodes.
    default: return kNodeTypeUser;
  }
}

std::optional<TViewRequest> ReadViewRequest(std::string_view Json) {
  std::optional<TJson> o = GetSuperObject(Json);
  if (!o || !o->is_object()) return std::nullopt;
  auto depts = Objects(*o, "depts");
  auto users = Objects(*o, "users");
  // Both lists are checked before anything is converted, so no half-filled request is returned.
  if (!depts || !users) return std::nullopt;
  TViewRequest r;
  r.ViewId = Int(*o, "vid");
  r.Caption = Text(*o, "n");
  r.Description = Text(*o, "desc");
  r.CompanyId = Int(*o, "cid");
  r.DefaultRight = Int(*o, "right");
  r.Tag = Int(*o, "tag");
  r.Depts.reserve(depts->size());
  for (const TJson* item : *depts) r.Depts.push_back(DeptNode(*item));
  r.Users.reserve(users->size());
  // Needs DefaultRight, which therefore has to be read before this loop.
  for (const TJson* item : *users) r.Users.push_back(UserItem(*item, r.DefaultRight));
  return r;
}

std::optional<std::vector<TCrossDomainView>> ReadCrossDomainViews(std::string_view Json) {
  std::optional<TJson> a = GetSuperObject(Json);
  if (!a || !a->is_array()) return std::nullopt;
  std::vector<TCrossDomainView> views;
  views.reserve(a->size());
  for (const TJson& item : *a) {
    if (!item.is_object()) return std::nullopt;
    auto comps = Objects(item, "comps");
    // One bad entry refuses all views, including those already read. A missing "comps" is allowed
    // and gives a view without companies.
    if (!comps) return std::nullopt;
    TCrossDomainView v;
    v.ViewId = Int(item, "vid");
    v.Caption = Text(item, "caption");
    v.Comps.reserve(comps->size());
    for (const TJson* c : *comps)
      v.Comps.push_back({Int(*c, "nodeid"), Int(*c, "tag"), Int(*c, "id"), Text(*c, "name")});
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace admin
