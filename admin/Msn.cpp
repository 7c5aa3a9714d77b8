#include "admin/Msn.h"

#include <limits>

#include "common/common.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {
namespace {

// The LIKE pattern of "mail": its text found anywhere, its "%", "_" and "\" taken literally.
std::string MailPattern(const TJson& O) { return LikeContains(AsText(O, "mail")); }

int32_t CountOf(TDbQuery& Q) {
  Q.Open();
  const int64_t n = Q.Eof() ? 0 : Q.Fields(0).AsInt64();
  return n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(n);
}

}  // namespace

bool TMsn::IsDay(std::string_view Text) {
  if (Text.size() != 10 || Text[4] != '-' || Text[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (Text[i] < '0' || Text[i] > '9') return false;
  return true;
}

std::string TMsn::GetMsnRecrode(const std::string& json) {
  std::optional<TJson> o = GetSuperObject(TrimText(json));
  if (!o || !o->is_object()) return std::string();
  const int64_t page = AsInteger(*o, "page", 0);
  // Past this no page can hold a record (ids are 32-bit).
  if (page < 1 || page > std::numeric_limits<int32_t>::max() / kPageSize + 1) return "[]";
  auto q = DbQryPool().Pop();
  // Records go by id then time; ids are unique, so id alone gives that order, and lets the primary
  // key serve it: the scan stops after the page instead of sorting every match.
  q->SetSQL(
      "select id, messagemail, messagecontent, messagedatetime, messagetype, RecMail from msn"
      " where messagetype = 0 and (messagemail like :p escape '\\\\' or RecMail like :p escape '\\\\')"
      " order by id limit :off, 30");
  q->ParamByName("p").SetString(MailPattern(*o));
  q->ParamByName("off").SetInt64((page - 1) * kPageSize);
  q->Open();
  TJson rows = EmptySuperArray(), last = EmptySuperObject();
  Tcommon::getQryInfoToObj(*q, rows, last);
  return JsonToText(rows);
}

int32_t TMsn::GetMsnRecCount(const std::string& json) {
  std::optional<TJson> o = GetSuperObject(TrimText(json));
  if (!o || !o->is_object()) return 0;
  // A missing tag reads as 0; one that is no integer is no tag of ours.
  switch (FindMember(*o, "tag") ? AsInteger(*o, "tag", -1) : 0) {
    case 0: {
      auto q = DbQryPool().Pop();
      q->SetSQL("select count(*) from msn where messagemail like :p escape '\\\\'");
      q->ParamByName("p").SetString(MailPattern(*o));
      return CountOf(*q);
    }
    case 1: {
      const std::string day = AsText(*o, "dt");
      if (!IsDay(day)) return 0;
      auto q = DbQryPool().Pop();
      // The first record of the day by id (ids are unique, so id alone orders as id, time).
      q->SetSQL(
          "select count(*) from msn where id <= (select min(id) from msn where left(messagedatetime, 10) = :dt)");
      q->ParamByName("dt").SetString(day);
      return CountOf(*q);
    }
    default: return 0;
  }
}

}  // namespace admin
