/*
 * Collects the companies of one user and the views he can see into one JSON answer. Companies are
 * loaded first, because the department and company node queries are limited to them; then user
 * nodes, department nodes and company nodes are checked in that order. Each of these checks ends
 * in AddView, which keeps the first entry for a view id, so the order decides which company id and
 * hide mark a view carries.
 */
#include "library/GetCompanyAndView.h"

#include <algorithm>
#include <span>

#include "common/DirectoryJson.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

using directory::ForEachIdBatch;

namespace {

// Company ids are compared with nodedataid, which is bound as text here, so 42 goes in as "42".
std::vector<std::string> DecimalTexts(std::span<const int64_t> ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (int64_t id : ids) texts.push_back(std::to_string(id));
  return texts;
}

}  // namespace

// The checked flags are shared by all walks of the instance. With A below B below C, a walk from A
// marks all three, and a later walk from B stops at once because everything above it was already
// handled.
void TDeptTreeNode::CheckView() {
  for (TDeptTreeNode* node = this; node && !node->checked;) {
    node->checked = true;
    TDeptKey key{node->DeptID, node->companyid};
    auto item = Owner->ViewNodeMap.find(key);
    if (item != Owner->ViewNodeMap.end())
      for (int64_t viewid : item->second.Views) Owner->AddView(viewid, node->companyid, false);
    // The parent is sought within the same company; a superid without a matching department ends
    // the walk.
    auto parent = Owner->DeptsTreeMap.find(TDeptKey{node->Parent, node->companyid});
    node = parent == Owner->DeptsTreeMap.end() ? nullptr : parent->second;
  }
}

TJson TGetCompanyAndView::GetSuperObject(int64_t AUserID) {
  Userid = AUserID;
  TJson answer = EmptySuperObject();
  answer["views"] = EmptySuperArray();
  answer["updatetag"] = GetUpdateTag();
  answer["companys"] = GetComapnys(AUserID);
  // Without a company no node is checked, so the views stay empty even if a user node exists.
  if (!Companys.empty()) {
    CheckViewNodeTypeEmployee();
    // The department queries are skipped when no department holds a view.
    if (CreateDeptViewNodeTable() > 0) {
      GetUserDepts();
      CreateDeptTreeMap();
      CheckViewNodeDept();
    }
    // This goes last because only company nodes can hide: a view already added through a user or
    // department node stays visible.
    CheckViewNodeTypeCompany();
  }
  answer["views"] = std::move(ViewTable);
  return answer;
}

TJson TGetCompanyAndView::GetComapnys(int64_t userid) {
  TJson companys = EmptySuperArray();
  std::unordered_map<int64_t, std::size_t> index;
  auto q = DbQryPool().Pop();
  // The left join keeps a company without views as one row with a null viewid, so it is still
  // listed.
  q->SetSQL(
      "select c.companyid, c.caption, v.viewid from company c"
      " left join view_info v on v.companyid = c.companyid"
      " where c.companyid in (select companyid from deptemp where userid = :userid)"
      " order by c.companyid, v.viewid");
  q->ParamByName("userid").SetInt64(userid);
  for (q->Open(); !q->Eof(); q->Next()) {
    int64_t companyid = q->Fields(0).AsInt64();
    // The size before the push is the slot the new company will fill; later rows of that company
    // find it again through the index to raise its count.
    auto [it, first] = index.emplace(companyid, companys.size());
    if (first) {
      Companys.push_back(companyid);
      CompanysMap.insert(companyid);
      companys.push_back(TJson{{"id", companyid}, {"name", q->Fields(1).AsString()}, {"viewcount", 0}});
    }
    if (q->Fields(2).AsInt64() > 0) {
      TJson& count = companys[it->second]["viewcount"];
      count = count.get<int64_t>() + 1;
    }
  }
  SysLog().LogByTime("return GetComapnys :" + JsonToText(companys) + ",SQL:" + q->SQL());
  return companys;
}

std::string TGetCompanyAndView::GetUpdateTag() {
  auto q = DbQryPool().Pop();
  q->Open("select tag from updatetag limit 1");
  return q->Eof() ? std::string() : q->Fields(0).AsString();
}

void TGetCompanyAndView::GetUserDepts() {
  auto q = DbQryPool().Pop();
  q->SetSQL("select deptid, companyid from deptemp where userid = :userid");
  q->ParamByName("userid").SetInt64(Userid);
  for (q->Open(); !q->Eof(); q->Next()) UserDepts.emplace(q->Fields(0).AsString(), q->Fields(1).AsInt64());
}

// DeptsList owns the nodes and DeptsTreeMap only points to them; moving the unique_ptr leaves the
// node's address unchanged.
void TGetCompanyAndView::CreateDeptTreeMap() {
  auto q = DbQryPool().Pop();
  ForEachIdBatch(Companys, [&](std::span<const int64_t> batch) {
    q->SetSQL("select deptid, superid, companyid from dept where companyid in (:ids) order by companyid, deptid");
    q->ParamByName("ids").SetIntegerList({batch.begin(), batch.end()});
    for (q->Open(); !q->Eof(); q->Next()) {
      auto node = std::make_unique<TDeptTreeNode>();
      node->DeptID = q->Fields(0).AsString();
      node->Parent = q->Fields(1).AsString();
      node->companyid = q->Fields(2).AsInt64();
      node->Owner = this;
      DeptsTreeMap.emplace(TDeptKey{node->DeptID, node->companyid}, node.get());
      DeptsList.push_back(std::move(node));
    }
  });
}

std::size_t TGetCompanyAndView::CreateDeptViewNodeTable() {
  auto q = DbQryPool().Pop();
  ForEachIdBatch(Companys, [&](std::span<const int64_t> batch) {
    q->SetSQL(
        "select viewid, nodedataid, companyid from view_node where nodetype = 1 and companyid in (:ids)"
        " order by viewid, nodeid");
    q->ParamByName("ids").SetIntegerList({batch.begin(), batch.end()});
    for (q->Open(); !q->Eof(); q->Next())
      ViewNodeMap[TDeptKey{q->Fields(1).AsString(), q->Fields(2).AsInt64()}].AddView(q->Fields(0).AsInt64());
  });
  // Counts distinct departments, not rows; the caller only tests for zero.
  return ViewNodeMap.size();
}

void TGetCompanyAndView::CheckViewNodeTypeEmployee() {
  auto q = DbQryPool().Pop();
  q->SetSQL("select viewid, companyid from view_node where nodetype = 0 and nodedataid = :userid order by viewid");
  q->ParamByName("userid").SetString(std::to_string(Userid));
  for (q->Open(); !q->Eof(); q->Next()) AddView(q->Fields(0).AsInt64(), q->Fields(1).AsInt64(), false);
}

void TGetCompanyAndView::CheckViewNodeDept() {
  // Needs UserDepts, DeptsTreeMap and ViewNodeMap filled beforehand.
  for (const auto& node : DeptsList)
    if (IsUserDept(TDeptKey{node->DeptID, node->companyid})) node->CheckView();
}

void TGetCompanyAndView::CheckViewNodeTypeCompany() {
  struct TRow {
    int64_t ViewId, CompanyId, Tag;
  };
  std::vector<TRow> rows;
  auto q = DbQryPool().Pop();
  ForEachIdBatch(Companys, [&](std::span<const int64_t> batch) {
    q->SetSQL(
        "select viewid, companyid, tag from view_node where nodetype = 2 and nodedataid in (:ids)"
        " order by viewid, nodeid");
    q->ParamByName("ids").SetStringList(DecimalTexts(batch));
    for (q->Open(); !q->Eof(); q->Next())
      rows.push_back({q->Fields(0).AsInt64(), q->Fields(1).AsInt64(), q->Fields(2).AsInt64()});
  });
  // Each batch is sorted only within itself, so the rows of one view may lie apart until this sort
  // joins them for the grouping below.
  std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.ViewId < b.ViewId; });
  // Any company of the user that shows the view wins over those that hide it.
  for (std::size_t at = 0; at < rows.size();) {
    const TRow& first = rows[at];
    bool shown = false, hidden = false;
    std::size_t end = at;
    for (; end < rows.size() && rows[end].ViewId == first.ViewId; ++end) {
      if (!IsUserCompany(rows[end].CompanyId)) continue;
      shown = shown || rows[end].Tag == 0;
      hidden = hidden || rows[end].Tag == -1;
    }
    // Tags -1 and 0 together show the view, -1 alone hides it, and other tags alone leave it
    // visible.
    AddView(first.ViewId, first.CompanyId, hidden && !shown);
    at = end;
  }
}

void TGetCompanyAndView::AddView(int64_t viewid, int64_t companyid, bool hide) {
  // A repeated view is dropped whole, including its hide mark.
  if (!Views.insert(viewid).second) return;
  TJson view{{"id", viewid}, {"companyid", companyid}};
  if (hide) view["hide"] = true;
  ViewTable.push_back(std::move(view));
}
