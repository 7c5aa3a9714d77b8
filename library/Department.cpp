/*
 * Turns department ids into readable paths by loading the whole dept and company tables into hash
 * maps, so a long list costs no further queries. Each element is then resolved by following
 * superid links upward within its company. The captions are gathered bottom up and joined in
 * reverse, behind the company caption.
 */
#include "library/Department.h"

#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/DirectoryJson.h"
#include "common/common.h"
#include "library/GetCompanyAndView.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

TJson TDepartment::GetDeptRecursiveInfo(TJson list) {
  if (!list.is_array()) throw std::runtime_error("GetDeptRecursiveInfo: the list is not a JSON array");
  std::unordered_map<TDeptKey, TNewDeptRec, TDeptKeyHash> depts;
  std::unordered_map<int64_t, std::string> companies;
  auto q = DbQryPool().Pop();
  for (q->Open("select deptid, superid, caption, companyid from dept"); !q->Eof(); q->Next()) {
    TNewDeptRec rec{q->Fields(0).AsString(), q->Fields(1).AsString(), q->Fields(2).AsString(),
                    q->Fields(3).AsInteger()};
    // Built before rec is moved into the map, because the move may empty deptid.
    TDeptKey key{rec.deptid, rec.eid};
    if (!depts.emplace(std::move(key), std::move(rec)).second)
      throw std::runtime_error("GetDeptRecursiveInfo: two departments under one id");
  }
  for (q->Open("select companyid, caption from company"); !q->Eof(); q->Next())
    if (!companies.emplace(q->Fields(0).AsInt64(), q->Fields(1).AsString()).second)
      throw std::runtime_error("GetDeptRecursiveInfo: two companies under one id");

  for (TJson& element : list) {
    if (!element.is_object()) throw std::runtime_error("GetDeptRecursiveInfo: an element is not an object");
    const TJson* eidMember = FindMember(element, "eid");
    // A missing or non-integer eid is no error: no chain or company is found and deptname becomes
    // "".
    std::optional<int64_t> eid = eidMember ? directory::JsonWholeInteger(*eidMember) : std::nullopt;
    std::vector<PNewDeptRet> chain;  // the department first, its top-level ancestor last
    if (eid) {
      std::unordered_set<PNewDeptRet> visited;
      auto it = depts.find(TDeptKey{AsText(element, "deptid"), *eid});
      // The pointers stay valid because depts is not changed after loading. With a under b and b
      // under a, the walk from a collects a, b and stops when a returns.
      while (it != depts.end() && visited.insert(&it->second).second) {
        chain.push_back(&it->second);
        it = depts.find(TDeptKey{it->second.superid, it->second.eid});
      }
    }
    auto company = eid ? companies.find(*eid) : companies.end();
    std::string name = company == companies.end() ? std::string() : company->second;
    // Company "C" and chain {"b", "a"} give "C/a/b".
    for (auto dept = chain.rbegin(); dept != chain.rend(); ++dept) name += "/" + (*dept)->caption;
    element["deptname"] = std::move(name);
  }
  return list;
}
