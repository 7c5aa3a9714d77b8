// Which views a user sees: through a user node, through a department node on one of his
// departments or any department above them, or through a company node of one of his companies
// (which may mark the view hidden). One instance per call.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

class TGetCompanyAndView;

// A department within its company: department ids repeat across companies.
using TDeptKey = std::pair<std::string, int64_t>;
struct TDeptKeyHash {
  std::size_t operator()(const TDeptKey& key) const {
    return std::hash<std::string>()(key.first) ^ (std::hash<int64_t>()(key.second) * 0x9E3779B97F4A7C15ull);
  }
};

struct TDeptTreeNode {
  std::string DeptID;
  std::string Parent;  // the superid
  int64_t companyid = 0;
  TGetCompanyAndView* Owner = nullptr;
  bool checked = false;

  // Adds the views held by this department and every department above it; each department is
  // visited once, so a cycle of superids ends the walk.
  void CheckView();
};

struct TDeptViewNodeItem {
  std::vector<int64_t> Views;  // views that hold this department as a node
  void AddView(int64_t viewid) { Views.push_back(viewid); }
};

class TGetCompanyAndView {
 public:
  TGetCompanyAndView() = default;
  TGetCompanyAndView(const TGetCompanyAndView&) = delete;
  TGetCompanyAndView& operator=(const TGetCompanyAndView&) = delete;

  // {"views": [{"id","companyid"[,"hide"]}], "updatetag", "companys": [{"id","name","viewcount"}]}.
  TJson GetSuperObject(int64_t AUserID);

 private:
  friend struct TDeptTreeNode;

  TJson GetComapnys(int64_t userid);
  std::string GetUpdateTag();
  void GetUserDepts();
  void CreateDeptTreeMap();
  std::size_t CreateDeptViewNodeTable();
  void CheckViewNodeTypeEmployee();
  void CheckViewNodeDept();
  void CheckViewNodeTypeCompany();
  void AddView(int64_t viewid, int64_t companyid, bool hide);
  bool IsUserCompany(int64_t companyid) const { return CompanysMap.contains(companyid); }
  bool IsUserDept(const TDeptKey& key) const { return UserDepts.contains(key); }

  int64_t Userid = 0;
  TJson ViewTable = TJson::array();
  std::unordered_set<int64_t> Views;
  std::vector<int64_t> Companys;
  std::unordered_set<int64_t> CompanysMap;
  std::unordered_set<TDeptKey, TDeptKeyHash> UserDepts;
  std::unordered_map<TDeptKey, TDeptTreeNode*, TDeptKeyHash> DeptsTreeMap;
  std::vector<std::unique_ptr<TDeptTreeNode>> DeptsList;
  std::unordered_map<TDeptKey, TDeptViewNodeItem, TDeptKeyHash> ViewNodeMap;
};
