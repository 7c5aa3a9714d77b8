// The "json" of "viewhandle" and "MuitiDomainEx" read into the rows they store, before anything
// touches the database. Ids and codes are read as integers: a member of another JSON type, or a
// number outside 32 bits, reads as 0; a text member that holds an object or array reads as "".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

// The administration client's node codes ("ty").
inline constexpr int32_t kNodeCodeUser = -4;
inline constexpr int32_t kNodeCodeDept = -2;
inline constexpr int32_t kNodeCodeCompany = -5;
inline constexpr int32_t kNodeCodeOwn = -3;

// view_node.nodetype.
inline constexpr int32_t kNodeTypeUser = 0;
inline constexpr int32_t kNodeTypeDept = 1;
inline constexpr int32_t kNodeTypeCompany = 2;
inline constexpr int32_t kNodeTypeOwn = 3;

// "tag" of "viewhandle": what happens to the view row (any other value leaves it alone).
inline constexpr int32_t kViewAdd = 1;
inline constexpr int32_t kViewReplace = 2;
inline constexpr int32_t kViewDelete = 3;

// The node type a client code stores: -2 department, -5 company, -3 the client's own, every
// other code a user.
int32_t NodeTypeOfCode(int32_t Code);

// One node: a view_ref row and a view_node row of the same nodeid.
struct TViewNode {
  int32_t NodeId = 0;
  std::string ParentId;
  int32_t SortNum = 0;
  std::string Caption;
  int32_t NodeType = kNodeTypeUser;
  std::string DataId;
  int32_t CompanyId = 0;
  std::optional<int32_t> Tag;  // company nodes only; NULL otherwise
};

// One item of "users": a right of its own (when it differs from the view's) and/or a user node.
struct TViewUserItem {
  std::optional<int32_t> Right;
  int32_t UserId = 0;
  std::optional<TViewNode> Node;
};

struct TViewRequest {
  int32_t ViewId = 0;
  std::string Caption;
  std::string Description;
  int32_t CompanyId = 0;
  int32_t DefaultRight = 0;
  int32_t Tag = 0;
  std::vector<TViewNode> Depts;     // in request order
  std::vector<TViewUserItem> Users;  // in request order
};

// Nothing for text that is not a JSON object, or whose "depts" or "users" is present and not an
// array of objects.
std::optional<TViewRequest> ReadViewRequest(std::string_view Json);

struct TCrossDomainCompany {
  int32_t NodeId = 0;
  int32_t Tag = 0;
  int32_t CompanyId = 0;
  std::string Name;
};

struct TCrossDomainView {
  int32_t ViewId = 0;
  std::string Caption;
  std::vector<TCrossDomainCompany> Comps;  // stored with sortnum 1, 2, ... in this order
};

// Nothing for text that is not a JSON array of objects, or with a "comps" that is present and
// not an array of objects.
std::optional<std::vector<TCrossDomainView>> ReadCrossDomainViews(std::string_view Json);

}  // namespace admin
