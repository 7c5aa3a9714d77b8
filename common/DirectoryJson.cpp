/*
 * Turns rows of the view, department and employee tables into JSON: a whole value for a view,
 * appended text for a member list. GetViewsDetailJson runs its statements one after another on a
 * single borrowed query, so each result is read to its end before the next statement is set.
 * AppendDeptEmployeeJson drives ForEachDeptMember, whose callback fills one reused JSON object per
 * row and renders it before the cursor moves on. Ids are bound as parameters; only fixed fragments
 * are joined into the SQL.
 */
#include "common/DirectoryJson.h"

#include <cmath>
#include <unordered_map>

#include "runtime/base/PubFun.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace directory {

namespace {

// Integers as JSON numbers only when the stored text is exactly an integer's decimal form.
TJson CanonicalIntegerOrText(const std::string& text) {
  std::optional<int64_t> n = TextToInt64(text);
  // Comparing with the printed number keeps the stored spelling: "42" becomes the number 42, while
  // "007" differs from "7" and stays text.
  if (n && std::to_string(*n) == text) return *n;
  return text;
}

}  // namespace

std::optional<int64_t> JsonWholeInteger(const TJson& value) {
  if (value.is_number_integer()) {
    // get<int64_t> would wrap an unsigned value above INT64_MAX to a negative number, so
    // 9223372036854775808 gives nullopt instead.
    if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value.get<int64_t>();
  }
  // 3.0 gives 3 and 3.5 gives nullopt. The limit is 2^53 and is itself accepted; above it
  // neighbouring integers share one double.
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Bounds kept inside the doubles that convert exactly.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9007199254740992.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) return TextToInt64(value.get_ref<const std::string&>());
  return std::nullopt;
}

TJson GetViewsDetailJson(int64_t viewid) {
  TJson answer = EmptySuperObject();
  auto q = DbQryPool().Pop();
  q->SetSQL("select caption, defaultright, companyid from view_info where viewid = :viewid");
  q->ParamByName("viewid").SetInt64(viewid);
  q->Open();
  if (!q->Eof()) {
    answer["id"] = viewid;
    answer["caption"] = q->Fields(0).AsString();
    answer["defaultright"] = q->Fields(1).AsInt64();
    answer["companyid"] = q->Fields(2).AsInt64();
  }

  TJson rights = EmptySuperArray();
  q->SetSQL("select userid, userright from view_user where viewid = :viewid");
  q->ParamByName("viewid").SetInt64(viewid);
  for (q->Open(); !q->Eof(); q->Next())
    rights.push_back(TJson{{"userid", q->Fields(0).AsInt64()}, {"right", q->Fields(1).AsInt64()}});
  answer["rights"] = std::move(rights);

  TJson nodes = EmptySuperArray();
  // userNodes[i] and userIds[i] describe the same node, so both are pushed together. A user placed
  // in the view more than once appears here as often.
  std::vector<std::size_t> userNodes;  // indexes of user nodes whose data is a user id
  std::vector<int64_t> userIds;
  q->SetSQL(
      "select n.nodeid, n.nodetype, n.nodedataid, n.companyid, n.tag, r.parentnodeid, r.sortnum, r.caption"
      " from view_node n join view_ref r on r.viewid = n.viewid and r.nodeid = n.nodeid"
      " where n.viewid = :viewid order by r.sortnum, n.nodeid");
  q->ParamByName("viewid").SetInt64(viewid);
  for (q->Open(); !q->Eof(); q->Next()) {
    int64_t type = q->Fields(1).AsInt64();
    std::string data = q->Fields(2).AsString();
    if (type == 0 && IsCanonicalUserId(data)) {
      // Taken before the push_back below, so it is the index this node is about to get. An index
      // stays valid when the array grows, which a reference would not.
      userNodes.push_back(nodes.size());
      userIds.push_back(*TextToInt64(data));
    }
    // data is moved out here, so the user id test and the parse above have to come first.
    nodes.push_back(TJson{{"caption", q->Fields(7).AsString()},
                          {"id", q->Fields(0).AsInt64()},
                          {"type", type},
                          {"data", std::move(data)},
                          {"companyid", q->Fields(3).AsInt64()},
                          {"tag", q->Fields(4).AsInt64()},
                          {"parent", CanonicalIntegerOrText(q->Fields(5).AsString())},
                          {"sortnum", q->Fields(6).AsInt64()}});
  }

  // User nodes show the employee's current name.
  if (!userIds.empty()) {
    std::unordered_map<int64_t, std::string> names;
    // The node rows are finished, so q can be reused. 2500 ids run as batches of 1000, 1000 and
    // 500, and names gathers the results of all of them before a caption is changed.
    ForEachIdBatch(userIds, [&](std::span<const int64_t> batch) {
      q->SetSQL("select userid, realname from employee where userid in (:ids)");
      q->ParamByName("ids").SetIntegerList({batch.begin(), batch.end()});
      for (q->Open(); !q->Eof(); q->Next()) names[q->Fields(0).AsInt64()] = q->Fields(1).AsString();
    });
    for (std::size_t i = 0; i < userNodes.size(); ++i) {
      // An id without an employee row keeps the caption read from view_ref.
      auto it = names.find(userIds[i]);
      if (it != names.end()) nodes[userNodes[i]]["caption"] = it->second;
    }
  }
  answer["nodes"] = std::move(nodes);
  return answer;
}

void ForEachDeptMember(std::string_view deptid, int64_t companyid, TDeptMemberOrder order,
                       const std::function<void(const TDeptMemberRow&)>& visit) {
  std::string sql =
      "select d.userid, e.realname, e.mobile, e.mail, e.telphone from deptemp d"
      " left join employee e on e.userid = d.userid where d.companyid = :companyid";
  // The same test guards the SetString below, so the statement contains :deptid exactly when a
  // value is bound to it. An empty deptid lists the whole company.
  if (!deptid.empty()) sql += " and d.deptid = :deptid";
  sql += order == TDeptMemberOrder::SortnumThenRealname ? " order by d.sortnum, e.realname" : " order by d.sortnum";
  auto q = DbQryPool().Pop();
  q->SetSQL(sql);
  q->ParamByName("companyid").SetInt64(companyid);
  if (!deptid.empty()) q->ParamByName("deptid").SetString(deptid);
  TDeptMemberRow row;
  for (q->Open(); !q->Eof(); q->Next()) {
    // Taken from deptemp and not from the joined employee, so a membership without an employee row
    // still reports its id.
    row.UserId = q->Fields(0).AsInt64();
    row.RealName = q->Fields(1).AsStringView();
    row.Mobile = q->Fields(2).AsStringView();
    row.Mail = q->Fields(3).AsStringView();
    row.Telphone = q->Fields(4).AsStringView();
    visit(row);
  }
}

TJson DeptMemberJson(const TDeptMemberRow& member) {
  return TJson{{"id", member.UserId},
               {"nm", member.RealName},
               {"mobile", member.Mobile},
               {"mail", member.Mail},
               {"telphone", member.Telphone}};
}

void AssignDeptMemberJson(TJson& json, const TDeptMemberRow& member) {
  // get_ref needs a string already stored under the key: on an object without it, operator[] would
  // insert null and get_ref would throw.
  auto text = [&](const char* key, std::string_view value) { json[key].get_ref<std::string&>().assign(value); };
  json["id"] = member.UserId;
  text("nm", member.RealName);
  text("mobile", member.Mobile);
  text("mail", member.Mail);
  text("telphone", member.Telphone);
}

void AppendDeptEmployeeJson(std::string& out, std::string_view deptid, int64_t companyid, TDeptMemberOrder order,
                            TDeptMemberFields fields) {
  // The object starts with every key of the chosen form and empty strings as texts, which the
  // assign calls in the callback rely on.
  TJson member = fields == TDeptMemberFields::All ? DeptMemberJson({}) : TJson{{"id", 0}, {"nm", ""}};
  bool first = true;
  // Appends a name and its array, not a whole object: the caller supplies the braces and any comma
  // around it. Without rows the result is "employee":[].
  out += "\"employee\":[";
  ForEachDeptMember(deptid, companyid, order, [&](const TDeptMemberRow& row) {
    if (fields == TDeptMemberFields::All) {
      AssignDeptMemberJson(member, row);
    } else {
      member["id"] = row.UserId;
      member["nm"].get_ref<std::string&>().assign(row.RealName);
    }
    if (!first) out.push_back(',');
    first = false;
    AppendJsonText(out, member);
  });
  out.push_back(']');
}

}  // namespace directory
