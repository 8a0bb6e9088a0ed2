/*
 * Converts between calendar fields, Unix seconds, ISO 8601 text and TDateTime day counts. Encoding
 * goes through DaysFromCivil, whose 1970-based day count is shifted by kUnixDateDelta. Decoding
 * first goes through Split, which rounds to the millisecond and checks the range, then through
 * CivilFromDays. Before 1899-12-30 the time of day stays a forward fraction, so ComposeDateTime
 * subtracts it there and Split works on the magnitude.
 */
#include "base/DateTime.h"

#include <cmath>

namespace qv {

namespace {

// Day numbers of the proleptic Gregorian calendar counted from 1970-01-01, after H. Hinnant's
// "chrono-Compatible Low-Level Date Algorithms" (eras of 400 years starting on 1 March).
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    // Years counted from March put the leap day last, so the day-of-year formula needs no leap
    // test; January and February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 gives the days before month m counted from March: May is m = 2, and (306 +
    // 2) / 5 = 61, the 31 + 30 days of March and April.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era has 146097 days. For 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306,
    // dayOfEra 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    // The three divisions remove the leap days before dividing by 365, so the last day of a leap
    // year is not taken for the next year's first.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // The added 1 undoes the shift of January and February to the year before.
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// Rounds to the millisecond first, so that the date and the time of day of one value agree.
bool Split(TDateTime value, int& dayNumber, int& msOfDay) {
    if (!std::isfinite(value)) return false;
    // The value is rounded before it is split, so 23:59:59.9996 becomes the next day at
    // 00:00:00.000 and never 23:59:59 of the day it started in.
    const double scaled = std::round(std::fabs(value) * static_cast<double>(kMSecsPerDay));
    // The upper bound is tested on the double, before the cast, so a huge value cannot overflow
    // the integers.
    if (scaled >= static_cast<double>((static_cast<std::int64_t>(kMaxDateDay) + 1) * kMSecsPerDay)) return false;
    const auto total = static_cast<std::int64_t>(scaled);
    const auto days = static_cast<int>(total / kMSecsPerDay);
    dayNumber = value < 0 ? -days : days;
    msOfDay = static_cast<int>(total % kMSecsPerDay);
    // Only the sign of the day is restored; the milliseconds count forward either way. For example
    // -0.5 gives day 0 at 12:00, the same as 0.5.
    return dayNumber >= kMinDateDay;
}

/// The number in the count digits at text[at]; at moves past them.
bool ReadDigits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
    // Callers only move at forward within text, so the subtraction cannot wrap.
    if (text.size() - at < count) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool Expect(std::string_view text, std::size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

}  // namespace

bool IsLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool TryEncodeDate(int year, int month, int day, TDateTime& date) {
    // A month outside 1..12 has 0 days, so the day test rejects it too.
    if (year < 1 || year > 9999 || day < 1 || day > DaysInMonth(year, month)) return false;
    date = static_cast<TDateTime>(DaysFromCivil(year, month, day) + kUnixDateDelta);
    return true;
}

TDateTime EncodeDate(int year, int month, int day) {
    TDateTime date;
    if (!TryEncodeDate(year, month, day, date)) throw EConvertError(res::datetime::sInvalidDate);
    return date;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& time) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999) {
        return false;
    }
    // At most 86399999, which fits in an int.
    const std::int64_t ms = ((hour * 60 + minute) * 60 + second) * 1000 + msec;
    time = static_cast<double>(ms) / static_cast<double>(kMSecsPerDay);
    return true;
}

TDateTime EncodeTime(int hour, int minute, int second, int msec) {
    TDateTime time;
    if (!TryEncodeTime(hour, minute, second, msec, time)) throw EConvertError(res::datetime::sInvalidTime);
    return time;
}

TDateTime ComposeDateTime(TDateTime date, TDateTime time) {
    // A negative date with the time subtracted keeps the forward fraction: date -2 and 06:00 give
    // -2.25.
    return date < 0 ? date - time : date + time;
}

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec, TDateTime& value) {
    TDateTime date;
    TDateTime time;
    if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, msec, time)) return false;
    value = ComposeDateTime(date, time);
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    return ComposeDateTime(EncodeDate(year, month, day), EncodeTime(hour, minute, second, msec));
}

bool DecodeDate(TDateTime value, int& year, int& month, int& day) {
    int dayNumber;
    int ms;
    if (!Split(value, dayNumber, ms)) {
        year = month = day = 0;
        return false;
    }
    // The shift turns the 1899-based day number into days since 1970, which CivilFromDays counts
    // from.
    CivilFromDays(static_cast<std::int64_t>(dayNumber) - kUnixDateDelta, year, month, day);
    return true;
}

bool DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& msec) {
    int dayNumber;
    int ms;
    if (!Split(value, dayNumber, ms)) {
        hour = minute = second = msec = 0;
        return false;
    }
    msec = ms % 1000;
    second = ms / 1000 % 60;
    minute = ms / 60000 % 60;
    hour = ms / 3600000;
    return true;
}

bool DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec) {
    const bool ok = DecodeDate(value, year, month, day);
    // Both calls run Split on the same value, so they fail together and leave every field 0.
    DecodeTime(value, hour, minute, second, msec);
    return ok;
}

TDateTime UnixTimeToDateTime(std::int64_t seconds) {
    // Division truncates toward zero, so -1 second first gives day 0 and rest -1, corrected to day
    // -1 and 86399: 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    return ComposeDateTime(static_cast<double>(days + kUnixDateDelta), static_cast<double>(rest) / 86400.0);
}

std::int64_t DateTimeToUnixTime(TDateTime value) {
    int dayNumber;
    int ms;
    if (!Split(value, dayNumber, ms)) return 0;
    // Adding 500 rounds the milliseconds to the nearest second. For a negative day the
    // milliseconds still count forward, so the sum stays right.
    return (static_cast<std::int64_t>(dayNumber) - kUnixDateDelta) * 86400 + (ms + 500) / 1000;
}

bool TryIsoToDateTime(std::string_view text, TDateTime& value) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    if (!ReadDigits(text, at, 4, year) || !Expect(text, at, '-') || !ReadDigits(text, at, 2, month) ||
        !Expect(text, at, '-') || !ReadDigits(text, at, 2, day))
        return false;
    if (!Expect(text, at, 'T') && !Expect(text, at, 't')) return false;
    if (!ReadDigits(text, at, 2, hour) || !Expect(text, at, ':') || !ReadDigits(text, at, 2, minute)) return false;
    // Seconds are optional, but a colon must be followed by two digits.
    if (Expect(text, at, ':') && !ReadDigits(text, at, 2, second)) return false;
    if (Expect(text, at, '.') || Expect(text, at, ',')) {
        std::size_t digits = 0;
        // Only the first three fraction digits count; the rest are read and dropped, so ".7" gives
        // 700 and ".12345" gives 123.
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
            if (digits < 3) millisecond = millisecond * 10 + (text[at] - '0');
        if (digits == 0) return false;
        for (; digits < 3; ++digits) millisecond *= 10;
    }
    int offsetMinutes = 0;
    if (at < text.size()) {
        const char zone = text[at++];
        if (zone == '+' || zone == '-') {
            int zoneHours = 0, zoneMinutes = 0;
            if (!ReadDigits(text, at, 2, zoneHours)) return false;
            // "+hh:mm" and "+hhmm"; a colon promises the minutes.
            const bool colon = Expect(text, at, ':');
            // Without a colon the minutes are read only if text remains, so "+05" ends there and
            // "+05x" fails.
            if ((colon || at < text.size()) && !ReadDigits(text, at, 2, zoneMinutes)) return false;
            if (zoneHours > 23 || zoneMinutes > 59) return false;
            offsetMinutes = (zoneHours * 60 + zoneMinutes) * (zone == '-' ? -1 : 1);
        } else if (zone != 'Z' && zone != 'z') {
            return false;
        }
    }
    // A leap second (second 60) counts as the first second of the next minute.
    TDateTime date = 0;
    // The year is always four digits, so only year 0 is rejected here by TryEncodeDate. A second
    // of 60 passes and carries into the next minute through the seconds sum.
    if (at != text.size() || hour > 23 || minute > 59 || second > 60 || !TryEncodeDate(year, month, day, date))
        return false;
    // Subtracting the offset gives UTC: 04:00 at +02:00 becomes 02:00.
    const std::int64_t seconds = (static_cast<std::int64_t>(date) - kUnixDateDelta) * 86400 + hour * 3600 +
                                 minute * 60 + second - offsetMinutes * 60;
    // The milliseconds are divided straight through, not joined by ComposeDateTime, so before
    // 1899-12-30 the fraction counts backward with the day. "1970-01-01T00:00Z" gives 0 seconds
    // and so 25569.
    value = static_cast<double>(seconds * 1000 + millisecond) / static_cast<double>(kMSecsPerDay) + kUnixDateDelta;
    return true;
}

}  // namespace qv
