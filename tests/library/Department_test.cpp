// Department path names of the library's handlers, run in-process.
#include <gtest/gtest.h>

#include "library/Department.h"
#include "tests/support/TestDatabase.h"

namespace {

TEST(Department, PathNamesFromTheCompanyDown) {
  KELVRA_REQUIRE_DB();
  auto& db = testenv::SharedTestDatabase();
  db.LoadSeed();
  // Departments whose ids and companies run together into the same characters, and a cycle.
  db.ExecScript(
      "insert into company (companyid, caption) values (3, 'Three'), (23, 'TwentyThree'), (5, 'Loop');"
      "insert into dept (deptid, caption, companyid, superid) values ('1', 'One of 23', 23, ''),"
      " ('12', 'Twelve of 3', 3, ''), ('a', 'A', 5, 'c'), ('b', 'B', 5, 'a'), ('c', 'C', 5, 'b')");
  TJson list = TJson::parse(R"([{"eid":1,"deptid":"4","keep":1},{"eid":1,"deptid":"1"},{"eid":23,"deptid":"1"},
    {"eid":3,"deptid":"12"},{"eid":1,"deptid":"99"},{"eid":77,"deptid":"1"},{"eid":"x","deptid":"1"},
    {"eid":5,"deptid":"b"}])");
  TJson answer = TDepartment().GetDeptRecursiveInfo(list);
  std::vector<std::string> names;
  for (const auto& e : answer) names.push_back(e["deptname"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "Kelvra Test Co/Head Office/Development/Backend",
                       "Kelvra Test Co/Head Office",
                       "TwentyThree/One of 23",
                       "Three/Twelve of 3",
                       "Kelvra Test Co",  // unknown department: the company alone
                       "",                // unknown company
                       "",
                       "Loop/C/A/B",  // b, its parent a, a's parent c; c's parent b ends the walk
                   }));
  EXPECT_EQ(answer[0]["keep"], 1);

  EXPECT_THROW(TDepartment().GetDeptRecursiveInfo(TJson::parse(R"([{"eid":1,"deptid":"1"}, 5])")), std::exception);
  EXPECT_THROW(TDepartment().GetDeptRecursiveInfo(TJson::object()), std::exception);
}

}  // namespace
