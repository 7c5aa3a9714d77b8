// Local time, GMT and the date-time number used in heads and files.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Days since 1899-12-30 with the time of day as fraction (the number that heads such as "Gmt",
// "GMTTIME" and "MessageDT" carry).
using TDateTime = double;

// The current local date-time.
TDateTime NowLocal();
// The current local date-time minus the local zone's current UTC offset.
TDateTime NowAsGMT();
// DateTime minus the zone offset of the present moment (not of the given date).
TDateTime LocalTimeToGMT(TDateTime dateTime);
// LocalTimeToGMT of the current local date-time.
TDateTime GMTNow();

// Unix seconds (UTC) <-> date-time number (UTC-based, no zone applied).
TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime dateTime);

// Days from 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int& y, int& m, int& d);

// "yyyy-MM-dd hh:mm:ss" (seconds are rounded).
std::string DateTimeToText(TDateTime dateTime);
// Reads "yyyy-MM-dd hh:mm:ss" or "yyyy-MM-dd"; false when the text is neither.
bool TextToDateTime(std::string_view text, TDateTime& out);

// Local time of day "hh:mm:ss.zzz" and local date "yyyy-mm-dd" of the present moment.
std::string LocalTimeOfDayText();
std::string LocalDateText();
