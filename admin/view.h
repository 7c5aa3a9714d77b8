// Views of the directory (view_info, view_ref, view_node, view_user) and the cross-domain views
// (views of company 0 whose nodes are companies). One object per command. Every write is one
// transaction: the first failing statement rolls the whole command back and is the answer. Nodes
// and rights are read from the request first and stored many rows to a statement.
#pragma once
#include <cstdint>
#include <string>

class TDbQuery;

namespace admin {

struct TViewRequest;
struct TViewNode;
struct TCrossDomainView;

class Tview {
 public:
  // "tag" 1 adds the view, 2 rewrites it whole from the request, 3 deletes it with its nodes and
  // rights; any other tag stores the request's nodes and rights only. "成功" (or "" when nothing
  // was stored), "失败" for a json that is not a view object, or the first database error.
  std::string view_handle(const std::string& json);
  // {"views":[...]} of the company's view_info rows, every value a trimmed text. Errors throw.
  std::string viewlist(int32_t companyid);
  // {"refs":[view_ref with its node, by parentnodeid, sortnum],"users":[view_user rows]}. Errors throw.
  std::string viewinfo(int32_t viewid);
  // Replaces the cross-domain views (and nothing else) by the JSON array: "成功", "失败" for a
  // json that is not an array of views, or the first database error.
  std::string MuitiDomainEx(const std::string& json);
  // [{"vid","caption","comps":[{"nodeid","tag","id"}]}] by viewid, comps by companyid. Errors throw.
  std::string GetMuitiDomainEx();

  // Deletes the view_node, view_ref and view_user rows of the view on Q's connection (inside the
  // caller's transaction). A failure is logged and thrown on.
  static void DeleteViweAllInfo(TDbQuery& Q, int32_t viewid);

 private:
  struct TViewRows;
  // The view row by the request's tag; "" when the tag leaves it alone.
  static std::string view_info(TDbQuery& Q, const TViewRequest& R);
  static void paresjsonforDept(TViewRows& Rows, const TViewRequest& R);
  static void paresjsonforUser(TViewRows& Rows, const TViewRequest& R);
  static void view_ref_add(TViewRows& Rows, int32_t viewid, const TViewNode& N);
  static void view_user(TViewRows& Rows, int32_t viewid, int32_t userid, int32_t right);
  static void AddCrossDomainView(TDbQuery& Q, TViewRows& Rows, const TCrossDomainView& V);
};

}  // namespace admin
