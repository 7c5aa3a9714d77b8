// Departments as the library's handlers read them.
#pragma once
#include "runtime/base/SuperObjectEx.h"

class TDepartment {
 public:
  // Adds "deptname" to every {"eid", "deptid"} element of list: the company's caption followed by
  // "/" and the caption of each department from the top down to the named one. An unknown
  // department gives the company caption alone; a cycle of superids ends at the repeated
  // department. Throws for an element that is not an object, for two departments under one
  // (deptid, companyid) or two companies under one id, and for database errors.
  TJson GetDeptRecursiveInfo(TJson list);
};
