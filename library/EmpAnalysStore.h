// Login analysis: records of successful logins and last-activity reports.
#pragma once
#include "runtime/base/SuperObjectEx.h"

// The store's copy of one analysis record.
struct TAnalys {
  TJson UserObj;
};

class TEmpAnalysStore {
 public:
  // Looks once whether table emp_analyse exists; database errors reach the caller.
  TEmpAnalysStore();
  void SaveEmpAnalysMessage(const TJson& analys);
  void SaveEmpAnalysLastActive(const TJson& analys);
  bool TableExists() const { return FTabeExist; }

 private:
  bool FTabeExist = false;
};

// The process-wide store, created by the first record.
TEmpAnalysStore& EmpAnalysStore();
// A successful login: {"userid", "companyid", "realname"}.
void SaveAnalysMessage(const TJson& record);
// A last-activity report: {"userid", "lastactive"}.
void SaveAnalysLastActive(const TJson& record);
