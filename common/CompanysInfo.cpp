/*
 * Reads all rows of the company table through one pooled query into a JSON array, empty without
 * rows.
 */
#include "common/CompanysInfo.h"

#include "runtime/db/MySqlConPool_FireDAC.h"

TJson SearchCompanysInfo() {
  TJson companies = EmptySuperArray();
  auto q = DbQryPool().Pop();
  for (q->Open("select companyid, caption from company"); !q->Eof(); q->Next())
    companies.push_back(TJson{{"id", q->Fields(0).AsInt64()}, {"caption", q->Fields(1).AsString()}});
  return companies;
}
