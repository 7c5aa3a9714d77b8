#include "admin/view.h"

#include <algorithm>
#include <exception>

#include "admin/ProvideDataCeneter.h"
#include "admin/ViewRequest.h"
#include "common/common.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {
namespace {

// Work in one transaction on a borrowed query: its answer once committed, or the first error's
// message once rolled back.
template <class F>
std::string InTransaction(F&& Work) {
  auto q = DbQryPool().Pop();
  try {
    q->StartTransaction();
    std::string answer = Work(*q);
    q->Commit();
    return answer;
  } catch (const std::exception& e) {
    std::string message = e.what();
    try {
      if (q->InTransaction()) q->Rollback();
    } catch (const std::exception&) {
      // A connection that cannot roll back is dropped by the pool; nothing was committed.
    }
    return message;
  }
}

void InsertViewInfo(TDbQuery& Q, int32_t ViewId, const std::string& Caption, const std::string* Description,
                    int32_t CompanyId, int32_t DefaultRight) {
  Q.SetSQL(
      "insert into view_info (viewid, caption, description, companyid, defaultright)"
      " values (:viewid, :caption, :description, :companyid, :defaultright)");
  Q.ParamByName("viewid").SetInteger(ViewId);
  Q.ParamByName("caption").SetString(Caption);
  if (Description)
    Q.ParamByName("description").SetString(*Description);
  else
    Q.ParamByName("description").SetNull();
  Q.ParamByName("companyid").SetInteger(CompanyId);
  Q.ParamByName("defaultright").SetInteger(DefaultRight);
  Q.ExecSQL();
}

// One node: its place in the tree, then what it stands for.
void view_ref_add(TDbQuery& Q, int32_t ViewId, const TViewNode& N) {
  Q.SetSQL(
      "insert into view_ref (nodeid, parentnodeid, viewid, sortnum, caption)"
      " values (:nodeid, :parentnodeid, :viewid, :sortnum, :caption)");
  Q.ParamByName("nodeid").SetInteger(N.NodeId);
  Q.ParamByName("parentnodeid").SetString(N.ParentId);
  Q.ParamByName("viewid").SetInteger(ViewId);
  Q.ParamByName("sortnum").SetInteger(N.SortNum);
  Q.ParamByName("caption").SetString(N.Caption);
  Q.ExecSQL();
  Q.SetSQL(
      "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid, tag)"
      " values (:nodeid, :nodetype, :nodedataid, :viewid, :companyid, :tag)");
  Q.ParamByName("nodeid").SetInteger(N.NodeId);
  Q.ParamByName("nodetype").SetInteger(N.NodeType);
  Q.ParamByName("nodedataid").SetString(N.DataId);
  Q.ParamByName("viewid").SetInteger(ViewId);
  Q.ParamByName("companyid").SetInteger(N.CompanyId);
  if (N.Tag)
    Q.ParamByName("tag").SetInteger(*N.Tag);
  else
    Q.ParamByName("tag").SetNull();
  Q.ExecSQL();
}

}  // namespace

void Tview::DeleteViweAllInfo(TDbQuery& Q, int32_t viewid) {
  try {
    for (const char* sql : {"delete from view_node where viewid = :viewid", "delete from view_ref where viewid = :viewid",
                            "delete from view_user where viewid = :viewid"}) {
      Q.SetSQL(sql);
      Q.ParamByName("viewid").SetInteger(viewid);
      Q.ExecSQL();
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("DeleteViweAllInfo Error: ") + e.what());
    throw;
  }
}

std::string Tview::view_info(TDbQuery& Q, const TViewRequest& R) {
  if (R.Tag != kViewAdd && R.Tag != kViewReplace && R.Tag != kViewDelete) return {};
  if (R.Tag != kViewAdd) {
    Q.SetSQL("delete from view_info where viewid = :viewid");
    Q.ParamByName("viewid").SetInteger(R.ViewId);
    Q.ExecSQL();
    DeleteViweAllInfo(Q, R.ViewId);
  }
  if (R.Tag != kViewDelete) InsertViewInfo(Q, R.ViewId, R.Caption, &R.Description, R.CompanyId, R.DefaultRight);
  return std::string(kAnswerSuccess);
}

void Tview::paresjsonforDept(TDbQuery& Q, const TViewRequest& R) {
  for (const TViewNode& n : R.Depts) view_ref_add(Q, R.ViewId, n);
}

void Tview::paresjsonforUser(TDbQuery& Q, const TViewRequest& R) {
  for (const TViewUserItem& u : R.Users) {
    if (u.Right) view_user(Q, R.ViewId, u.UserId, *u.Right);
    if (u.Node) view_ref_add(Q, R.ViewId, *u.Node);
  }
}

void Tview::view_user(TDbQuery& Q, int32_t viewid, int32_t userid, int32_t right) {
  Q.SetSQL("insert into view_user (viewid, userid, userright) values (:viewid, :userid, :userright)");
  Q.ParamByName("viewid").SetInteger(viewid);
  Q.ParamByName("userid").SetInteger(userid);
  Q.ParamByName("userright").SetInteger(right);
  Q.ExecSQL();
}

std::string Tview::view_handle(const std::string& json) {
  std::optional<TViewRequest> r = ReadViewRequest(json);
  if (!r) return std::string(kAnswerFailure);
  return InTransaction([&](TDbQuery& q) {
    std::string answer = view_info(q, *r);
    if (r->Tag == kViewDelete) return answer;
    paresjsonforDept(q, *r);
    paresjsonforUser(q, *r);
    const bool stored = !r->Depts.empty() || std::any_of(r->Users.begin(), r->Users.end(), [](const TViewUserItem& u) {
      return u.Right || u.Node;
    });
    return stored ? std::string(kAnswerSuccess) : answer;
  });
}

std::string Tview::viewlist(int32_t companyid) {
  auto q = DbQryPool().Pop();
  q->SetSQL(
      "select viewid, caption, defaultright, companyid, description from view_info"
      " where companyid = :companyid order by viewid");
  q->ParamByName("companyid").SetInteger(companyid);
  q->Open();
  TJson views = EmptySuperArray(), last;
  Tcommon::getQryInfoToObj(*q, views, last);
  TJson answer = EmptySuperObject();
  answer["views"] = std::move(views);
  return JsonToText(answer);
}

std::string Tview::viewinfo(int32_t viewid) {
  auto q = DbQryPool().Pop();
  TJson refs = EmptySuperArray(), users = EmptySuperArray(), last;
  q->SetSQL(
      "select r.nodeid, r.parentnodeid, r.viewid, r.sortnum, r.caption,"
      " n.nodetype, n.nodedataid, n.companyid, n.tag"
      " from view_ref r left join view_node n on n.viewid = r.viewid and n.nodeid = r.nodeid"
      " where r.viewid = :viewid order by r.parentnodeid, r.sortnum, r.nodeid");
  q->ParamByName("viewid").SetInteger(viewid);
  q->Open();
  Tcommon::getQryInfoToObj(*q, refs, last);
  q->SetSQL("select viewid, userid, userright from view_user where viewid = :viewid order by userid");
  q->ParamByName("viewid").SetInteger(viewid);
  q->Open();
  Tcommon::getQryInfoToObj(*q, users, last);
  TJson answer = EmptySuperObject();
  answer["refs"] = std::move(refs);
  answer["users"] = std::move(users);
  return JsonToText(answer);
}

void Tview::AddCrossDomainView(TDbQuery& Q, const TCrossDomainView& V) {
  constexpr int32_t kCrossDomainCompany = 0;
  constexpr int32_t kCrossDomainRight = 1;
  InsertViewInfo(Q, V.ViewId, V.Caption, nullptr, kCrossDomainCompany, kCrossDomainRight);
  int32_t sortnum = 0;
  for (const TCrossDomainCompany& c : V.Comps) {
    TViewNode n;
    n.NodeId = c.NodeId;
    n.ParentId = "0";
    n.SortNum = ++sortnum;
    n.Caption = c.Name;
    n.NodeType = kNodeTypeCompany;
    n.DataId = std::to_string(c.CompanyId);
    n.CompanyId = c.CompanyId;
    n.Tag = c.Tag;
    view_ref_add(Q, V.ViewId, n);
  }
}

std::string Tview::MuitiDomainEx(const std::string& json) {
  std::optional<std::vector<TCrossDomainView>> views = ReadCrossDomainViews(json);
  if (!views) return std::string(kAnswerFailure);
  return InTransaction([&](TDbQuery& q) {
    // Only the cross-domain views go: chosen by their view row, since their nodes carry the
    // companies' ids.
    for (const char* sql :
         {"delete n from view_node n join view_info i on i.viewid = n.viewid where i.companyid = 0",
          "delete r from view_ref r join view_info i on i.viewid = r.viewid where i.companyid = 0",
          "delete u from view_user u join view_info i on i.viewid = u.viewid where i.companyid = 0",
          "delete from view_info where companyid = 0"})
      q.ExecSQL(sql);
    for (const TCrossDomainView& v : *views) AddCrossDomainView(q, v);
    return std::string(kAnswerSuccess);
  });
}

std::string Tview::GetMuitiDomainEx() {
  auto q = DbQryPool().Pop();
  q->Open(
      "select i.viewid, i.caption, n.nodeid, n.tag, n.companyid"
      " from view_info i left join view_node n on n.viewid = i.viewid"
      " where i.companyid = 0 order by i.viewid, n.companyid, n.nodeid");
  TJson views = EmptySuperArray();
  for (; !q->Eof(); q->Next()) {
    const int64_t viewid = q->Fields(0).AsInt64();
    if (views.empty() || views.back()["vid"] != viewid)
      views.push_back(TJson{{"vid", viewid}, {"caption", q->Fields(1).AsString()}, {"comps", EmptySuperArray()}});
    if (q->Fields(2).IsNull()) continue;
    views.back()["comps"].push_back(
        TJson{{"nodeid", q->Fields(2).AsInt64()}, {"tag", q->Fields(3).AsInt64()}, {"id", q->Fields(4).AsInt64()}});
  }
  return JsonToText(views);
}

}  // namespace admin
