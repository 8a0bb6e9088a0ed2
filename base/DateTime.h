#pragma once

#include <cstdint>
#include <string_view>

#include "base/Clock.h"
#include "base/Exception.h"

namespace qv {

namespace res::datetime {
constexpr char sInvalidDate[] = "Invalid date.";
constexpr char sInvalidTime[] = "Invalid time.";
}  // namespace res::datetime

/// A value that does not convert: a date or time out of range, a text that is not a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A TDateTime counts days from 1899-12-30 in its integer part and the time of day in its
// fraction. Before that day the integer part is negative while the fraction still counts forward
// from midnight: -1.25 is 1899-12-29 06:00. Dates run from 0001-01-01 to 9999-12-31 (proleptic
// Gregorian calendar).

constexpr std::int64_t kMSecsPerDay = 86400000;
/// 0001-01-01 and 9999-12-31 as day numbers.
constexpr int kMinDateDay = -693593;
constexpr int kMaxDateDay = 2958465;
/// 1970-01-01 as a day number.
constexpr int kUnixDateDelta = 25569;

bool IsLeapYear(int year);
/// 0 for a month outside 1..12.
int DaysInMonth(int year, int month);

bool TryEncodeDate(int year, int month, int day, TDateTime& date);
/// Raises EConvertError "Invalid date." for a date that does not exist.
TDateTime EncodeDate(int year, int month, int day);
/// hour 0..23, minute and second 0..59, msec 0..999.
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time);
/// Raises EConvertError "Invalid time." for a time outside the day.
TDateTime EncodeTime(int hour, int minute, int second, int msec);
/// Joins a date (whole days) and a time of day (0 <= time < 1), minding the sign rule above.
TDateTime ComposeDateTime(TDateTime date, TDateTime time);
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec, TDateTime& value);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec);

/// Splits a value rounded to the millisecond (23:59:59.9996 belongs to the next day). Values
/// outside 0001..9999, infinities and NaN give false and all fields 0.
bool DecodeDate(TDateTime value, int& year, int& month, int& day);
bool DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec);
bool DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec);

/// Seconds since 1970-01-01 00:00 and back, no time zone applied; DateTimeToUnixTime rounds to
/// the second and gives 0 for a value that does not decode.
TDateTime UnixTimeToDateTime(std::int64_t seconds);
std::int64_t DateTimeToUnixTime(TDateTime value);

/// An ISO 8601 date and time in the extended form, as the cloud services send them
/// ("2026-12-13T04:05:06.789Z"): the seconds and the fraction (after "." or ",", read to the
/// millisecond) may be left out, the zone is "Z", "+hh", "+hhmm" or "+hh:mm", and a time without
/// a zone is UTC. value is the UTC time as milliseconds since 1970-01-01 / 86400000 + 25569, a
/// count that runs straight on before 1899-12-30. False, and value untouched, for any other text
/// or a date outside 0001..9999.
bool TryIsoToDateTime(std::string_view text, TDateTime& value);

}  // namespace qv
