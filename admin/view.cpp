/*
 * Stores and reads the trees of views. A write parses its JSON before it touches a table, gathers
 * node and right rows in a TViewRows, and stores them in large insert statements at the end of one
 * AnsweredDbWrite call, after the view_info rows were deleted or inserted. The reading methods
 * take a query from the pool and turn its rows into JSON. Company 0 marks a cross-domain view,
 * which is how MuitiDomainEx and GetMuitiDomainEx tell these views from the others.
 */
#include "admin/view.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "admin/ProvideDataCeneter.h"
#include "admin/ViewRequest.h"
#include "common/common.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {
namespace {

// A null Description is stored as SQL NULL, as the cross-domain views need; an empty text stays an
// empty text.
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

// Values bound to one insert statement: rows of a view go in batches of this many, far below the
// 65,535 placeholders a statement holds and few round trips for a view of ten thousand users.
constexpr std::size_t kRowsPerInsert = 1000;

using TCell = std::variant<std::monostate, int32_t, std::string>;  // NULL, an integer, a text

// Rows of one table, inserted in request order a batch at a time.
class TRowBatch {
 public:
  TRowBatch(std::string_view Table, std::initializer_list<std::string_view> Columns) : FColumns(Columns.size()) {
    FHead.append("insert into ").append(Table).append(" (");
    for (std::string_view c : Columns) FHead.append(FHead.back() == '(' ? "" : ", ").append(c);
    FHead.append(") values ");
  }
  // The number of the row added.
  std::size_t Add(std::initializer_list<TCell> Row) {
    // The cells of all rows lie end to end, so a row must bring one cell per column, in the
    // constructor's order; a short row would shift every later one. With 3 columns the second row
    // makes 6 cells and gets number 6 / 3 - 1 = 1.
    FCells.insert(FCells.end(), Row.begin(), Row.end());
    return FCells.size() / FColumns - 1;
  }
  void Set(std::size_t Row, std::size_t Column, TCell Value) { FCells[Row * FColumns + Column] = std::move(Value); }
  void Store(TDbQuery& Q) const {
    // Steps by whole rows, so no row is split between statements: 2,500 view_ref rows are 12,500
    // cells, sent as 1,000, 1,000 and 500 rows. An empty batch runs no statement. The cells are
    // kept, so a second Store would send them again.
    for (std::size_t at = 0; at < FCells.size(); at += kRowsPerInsert * FColumns) {
      const std::size_t cells = std::min(FCells.size() - at, kRowsPerInsert * FColumns);
      Q.SetSQL(SQL(cells / FColumns));
      for (std::size_t i = 0; i < cells; ++i) {
        TDbParam& p = Q.Params(i);  // numbered in the order they appear
        const TCell& cell = FCells[at + i];
        if (const int32_t* v = std::get_if<int32_t>(&cell))
          p.SetInteger(*v);
        else if (const std::string* t = std::get_if<std::string>(&cell))
          p.SetString(*t);
        else
          p.SetNull();
      }
      Q.ExecSQL();
    }
  }

 private:
  // n counts on across the rows, so no placeholder name repeats: 2 rows of 3 columns give "(:v0,
  // :v1, :v2), (:v3, :v4, :v5)".
  std::string SQL(std::size_t Rows) const {
    std::string sql = FHead;
    for (std::size_t r = 0, n = 0; r < Rows; ++r) {
      sql.append(r ? ", (" : "(");
      for (std::size_t c = 0; c < FColumns; ++c, ++n) sql.append(c ? ", :v" : ":v").append(std::to_string(n));
      sql.push_back(')');
    }
    return sql;
  }

  std::size_t FColumns;
  std::string FHead;
  std::vector<TCell> FCells;
};

}  // namespace

// The nodes and rights of one command, stored together once the walk is done.
struct Tview::TViewRows {
  // The column order here is the cell order in view_ref_add and view_user; change both together.
  TRowBatch Refs{"view_ref", {"nodeid", "parentnodeid", "viewid", "sortnum", "caption"}};
  TRowBatch Nodes{"view_node", {"nodeid", "nodetype", "nodedataid", "viewid", "companyid", "tag"}};
  TRowBatch Users{"view_user", {"viewid", "userid", "userright"}};
  // Maps a user id to its row number in Users. The key holds no view id, so one TViewRows may
  // carry the rights of one view only; MuitiDomainEx shares one among its views but adds no
  // rights.
  std::unordered_map<int32_t, std::size_t> UserRows;  // a user has one right per view (the key)
  bool Empty = true;

  void Store(TDbQuery& Q) const {
    Refs.Store(Q);
    Nodes.Store(Q);
    Users.Store(Q);
  }
};

// One node: its place in the tree, and what it stands for.
void Tview::view_ref_add(TViewRows& Rows, int32_t ViewId, const TViewNode& N) {
  // Both rows carry the same node and view id, the pair by which viewinfo joins them again.
  Rows.Refs.Add({N.NodeId, N.ParentId, ViewId, N.SortNum, N.Caption});
  Rows.Nodes.Add({N.NodeId, N.NodeType, N.DataId, ViewId, N.CompanyId, N.Tag ? TCell(*N.Tag) : TCell()});
  Rows.Empty = false;
}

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
    // Swallowing the error would let a rewrite add its rows beside the old ones.
    throw;
  }
}

// A rewrite is a delete followed by an insert, so nothing of the old view survives: tag 2 takes
// both branches, tag 1 only the insert, tag 3 only the delete.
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

void Tview::paresjsonforDept(TViewRows& Rows, const TViewRequest& R) {
  for (const TViewNode& n : R.Depts) view_ref_add(Rows, R.ViewId, n);
}

void Tview::paresjsonforUser(TViewRows& Rows, const TViewRequest& R) {
  for (const TViewUserItem& u : R.Users) {
    if (u.Right) view_user(Rows, R.ViewId, u.UserId, *u.Right);
    if (u.Node) view_ref_add(Rows, R.ViewId, *u.Node);
  }
}

// The 0 given to try_emplace is replaced at once by the real row number. User 7 named with right 1
// and later with right 3 keeps the first row's place, and Set writes 3 into column 2, userright.
void Tview::view_user(TViewRows& Rows, int32_t viewid, int32_t userid, int32_t right) {
  // A user named twice gets the right named last, as one row.
  auto [at, added] = Rows.UserRows.try_emplace(userid, 0);
  if (added)
    at->second = Rows.Users.Add({viewid, userid, right});
  else
    Rows.Users.Set(at->second, 2, right);
  Rows.Empty = false;
}

std::string Tview::view_handle(const std::string& json) {
  std::optional<TViewRequest> r = ReadViewRequest(json);
  if (!r) return std::string(kAnswerFailure);
  TViewRows rows;
  // Rows gathered for a delete would be stored for a view just removed.
  if (r->Tag != kViewDelete) {
    paresjsonforDept(rows, *r);
    paresjsonforUser(rows, *r);
  }
  return AnsweredDbWrite("viewhandle", [&](TDbQuery& q) {
    std::string answer = view_info(q, *r);
    rows.Store(q);
    // Tag 9 with one node answers success although view_info returned an empty text; with neither
    // node nor right it answers that empty text.
    return rows.Empty ? answer : std::string(kAnswerSuccess);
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
  // The left join keeps a view_ref row that has no node, its node columns NULL. Matching viewid as
  // well keeps out a node of the same id in another view.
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

void Tview::AddCrossDomainView(TDbQuery& Q, TViewRows& Rows, const TCrossDomainView& V) {
  constexpr int32_t kCrossDomainCompany = 0;
  constexpr int32_t kCrossDomainRight = 1;
  // The view row is inserted at once, while the nodes are only gathered; the caller must store
  // Rows afterwards.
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
    view_ref_add(Rows, V.ViewId, n);
  }
}

std::string Tview::MuitiDomainEx(const std::string& json) {
  std::optional<std::vector<TCrossDomainView>> views = ReadCrossDomainViews(json);
  if (!views) return std::string(kAnswerFailure);
  // The view_info rows go last, because the three joins find the views through them; deleted
  // first, their nodes, refs and rights would stay behind. An empty list of views still runs the
  // deletes and then inserts nothing.
  return AnsweredDbWrite("MuitiDomainEx", [&](TDbQuery& q) {
    // Only the cross-domain views go: chosen by their view row, since their nodes carry the
    // companies' ids.
    for (const char* sql :
         {"delete n from view_node n join view_info i on i.viewid = n.viewid where i.companyid = 0",
          "delete r from view_ref r join view_info i on i.viewid = r.viewid where i.companyid = 0",
          "delete u from view_user u join view_info i on i.viewid = u.viewid where i.companyid = 0",
          "delete from view_info where companyid = 0"})
      q.ExecSQL(sql);
    TViewRows rows;
    for (const TCrossDomainView& v : *views) AddCrossDomainView(q, rows, v);
    rows.Store(q);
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
    // A new object starts when the view id changes, which works only because the query orders by
    // viewid first. View 5 with two nodes and view 6 with none come as three rows and give two
    // objects.
    if (views.empty() || views.back()["vid"] != viewid)
      views.push_back(TJson{{"vid", viewid}, {"caption", q->Fields(1).AsString()}, {"comps", EmptySuperArray()}});
    // A view without nodes comes from the left join as one row with a NULL node; skipping it
    // leaves "comps" an empty array.
    if (q->Fields(2).IsNull()) continue;
    views.back()["comps"].push_back(
        TJson{{"nodeid", q->Fields(2).AsInt64()}, {"tag", q->Fields(3).AsInt64()}, {"id", q->Fields(4).AsInt64()}});
  }
  return JsonToText(views);
}

}  // namespace admin
