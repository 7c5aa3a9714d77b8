// Local time, GMT and the date-time number.
#include "runtime/base/TimeUtilsEx.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kUnixEpochAsDateTime = 25569.0;  // 1970-01-01 counted from 1899-12-30

void NowParts(timespec& ts, tm& local) {
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // localtime_r takes the C library's time-zone lock: busy threads (a log line per request) would
  // queue on it, so each thread converts a given second only once.
  thread_local time_t convertedSecond = -1;
  thread_local tm converted{};
  if (ts.tv_sec != convertedSecond) {
    time_t t = ts.tv_sec;
    ::localtime_r(&t, &converted);
    convertedSecond = ts.tv_sec;
  }
  local = converted;
}

// Takes exactly len digits at pos; a sign, a blank or too short a text gives false and leaves out
// unchanged. The callers ask for four digits at most, so v cannot overflow.
bool ReadNumber(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Counts days from 1970-01-01 with years that begin in March, which puts the leap day last. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468
// gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and yoe 399, keeping yoe within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of doe before dividing by 365: for day 0, doe 135080 becomes 134991,
  // which gives year 369 of the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

TDateTime UnixToDateTime(double unixSeconds) { return unixSeconds / kSecondsPerDay + kUnixEpochAsDateTime; }

double DateTimeToUnix(TDateTime dateTime) { return (dateTime - kUnixEpochAsDateTime) * kSecondsPerDay; }

TDateTime NowLocal() {
  timespec ts{};
  tm local{};
  NowParts(ts, local);
  // Adding the zone offset to the UTC seconds makes the number read as local wall-clock time.
  double secs = static_cast<double>(ts.tv_sec) + static_cast<double>(local.tm_gmtoff) + ts.tv_nsec / 1e9;
  return UnixToDateTime(secs);
}

TDateTime NowAsGMT() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return UnixToDateTime(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9);
}

TDateTime LocalTimeToGMT(TDateTime dateTime) {
  time_t t = ::time(nullptr);
  tm local{};
  ::localtime_r(&t, &local);
  // tm_gmtoff counts seconds east of UTC, so at UTC+2 this takes off 7200 / 86400 of a day. The
  // offset is the one in force at the call, not at dateTime.
  return dateTime - static_cast<double>(local.tm_gmtoff) / kSecondsPerDay;
}

TDateTime GMTNow() { return LocalTimeToGMT(NowLocal()); }

std::string DateTimeToText(TDateTime dateTime) {
  if (!std::isfinite(dateTime)) return "1899-12-30 00:00:00";
  // Day fractions are inexact in a double, so the nearest second is taken; 25569.5 gives 43200 and
  // prints as 1970-01-01 12:00:00.
  double secs = std::round(DateTimeToUnix(dateTime));
  if (secs > 253402300799.0 || secs < -62135596800.0) return "1899-12-30 00:00:00";  // outside years 1..9999
  time_t t = static_cast<time_t>(secs);
  tm parts{};
  ::gmtime_r(&t, &parts);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

bool TextToDateTime(std::string_view text, TDateTime& out) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  // The fixed lengths make the separator indexes below valid. On any failure out keeps its old
  // value.
  if (!(text.size() == 10 || text.size() == 19)) return false;
  if (!ReadNumber(text, 0, 4, y) || text[4] != '-' || !ReadNumber(text, 5, 2, mo) || text[7] != '-' ||
      !ReadNumber(text, 8, 2, d))
    return false;
  if (text.size() == 19) {
    if (text[10] != ' ' || !ReadNumber(text, 11, 2, h) || text[13] != ':' || !ReadNumber(text, 14, 2, mi) ||
        text[16] != ':' || !ReadNumber(text, 17, 2, s))
      return false;
  }
  static constexpr int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDaysIn[mo - 1] || h > 23 || mi > 59 || s > 59) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so 2023-02-29 is refused only here.
  if (mo == 2 && d == 29 && !leap) return false;
  double secs = static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d))) *
                    kSecondsPerDay +
                h * 3600.0 + mi * 60.0 + s;
  out = UnixToDateTime(secs);
  return true;
}

std::string LocalTimeOfDayText() {
  timespec ts{};
  tm local{};
  NowParts(ts, local);
  char buf[64];
  // Milliseconds are cut, not rounded, so they stay within 000..999 and match the second beside
  // them.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ts.tv_nsec / 1000000));
  return buf;
}

// TSysLog::TodayFileName builds its path from this text, so the format must match the date that
// DayFile formats itself.
std::string LocalDateText() {
  timespec ts{};
  tm local{};
  NowParts(ts, local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return buf;
}
