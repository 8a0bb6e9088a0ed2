/*
 * Checks the day-serial calendar, in which a date is a whole count of days from 1899-12-30 and a
 * time of day is the fraction of a day after it. The tests check it against fixed tables, the C
 * library's gmtime_r, Unix seconds and ISO 8601 text from cloud services. Every test calls the
 * free conversion functions directly and shares no state. Case tables drive loops that stream the
 * failing input into the message. Refusals are checked in both forms: the Try functions return
 * false and leave their output alone, while the plain functions raise EConvertError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "base/DateTime.h"

namespace qv {
namespace {

// One calendar date with its expected serial; a negative serial is a day before 1899-12-30.
struct DayCase {
    int year, month, day;
    int serial;
};

// Day counts from 1899-12-30 as Python's datetime.date computes them (proleptic Gregorian).
const DayCase kDays[] = {
    {1899, 12, 30, 0},      {1899, 12, 31, 1},   {1900, 1, 1, 2},         {1899, 12, 29, -1},   {1899, 1, 1, -363},
    {1970, 1, 1, 25569},    {2000, 1, 1, 36526}, {2024, 2, 29, 45351},    {2025, 12, 9, 46000}, {1600, 3, 1, -109511},
    {1582, 10, 4, -115869}, {1, 1, 1, -693593},  {9999, 12, 31, 2958465},
};

// Runs each case both ways, encoding the date and decoding the serial. The decoded date is packed
// as yyyymmdd so one comparison covers all three fields, e.g. 2024-02-29 gives 20240229.
TEST(DateTime, EncodeAndDecodeKnownDays) {
    for (const auto& c : kDays) {
        EXPECT_EQ(EncodeDate(c.year, c.month, c.day), c.serial) << c.year << '-' << c.month << '-' << c.day;
        int y, m, d;
        EXPECT_TRUE(DecodeDate(c.serial, y, m, d));
        EXPECT_EQ(y * 10000 + m * 100 + d, c.year * 10000 + c.month * 100 + c.day) << c.serial;
    }
}

TEST(DateTime, AgreesWithTheCLibraryCalendarOverTheWholeRange) {
    // gmtime_r is an independent proleptic Gregorian calendar.
    for (int serial = kMinDateDay; serial <= kMaxDateDay; serial += 997) {
        // Serial minus kUnixDateDelta is days since 1970-01-01, so times 86400 it is Unix seconds
        // at midnight UTC; e.g. serial 25570 gives 86400, which is 1970-01-02.
        const std::time_t seconds = static_cast<std::time_t>(serial - kUnixDateDelta) * 86400;
        std::tm utc{};
        // gmtime_r returns null when the seconds do not fit a struct tm, so the assert stops the
        // test before reading utc.
        ASSERT_NE(gmtime_r(&seconds, &utc), nullptr);
        int y, m, d;
        ASSERT_TRUE(DecodeDate(serial, y, m, d));
        ASSERT_EQ(y, utc.tm_year + 1900) << serial;
        ASSERT_EQ(m, utc.tm_mon + 1) << serial;
        ASSERT_EQ(d, utc.tm_mday) << serial;
        // Encoding the decoded date must give back the serial, closing the loop in both
        // directions.
        ASSERT_EQ(EncodeDate(y, m, d), serial);
    }
}

TEST(DateTime, InvalidDatesAndTimes) {
    // Each date is off the calendar. 2023 and 1900 have no Feb 29, because 1900 is divisible by
    // 100 but not 400. April has 30 days, and years outside 1..9999 are refused.
    const int badDates[][3] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 4, 31}, {2024, 13, 1}, {2024, 0, 1},
                               {2024, 1, 0},  {0, 1, 1},     {10000, 1, 1}, {-5, 1, 1}};
    for (const auto& b : badDates) {
        // Seeded with 7 so the next check proves that a refused encode does not write its output.
        TDateTime value = 7;
        EXPECT_FALSE(TryEncodeDate(b[0], b[1], b[2], value)) << b[0] << '-' << b[1] << '-' << b[2];
        EXPECT_EQ(value, 7);
    }
    TDateTime leap;
    EXPECT_TRUE(TryEncodeDate(2000, 2, 29, leap));  // divisible by 400
    // The throwing form must raise EConvertError with exactly this message; FAIL catches a missing
    // throw.
    try {
        EncodeDate(2023, 2, 29);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Invalid date.");
    }

    // Each of hour, minute, second and millisecond is set one past its top, plus a negative hour.
    const int badTimes[][4] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 1000}, {-1, 0, 0, 0}};
    for (const auto& b : badTimes) {
        TDateTime value;
        EXPECT_FALSE(TryEncodeTime(b[0], b[1], b[2], b[3], value));
    }
    EXPECT_THROW(EncodeTime(24, 0, 0, 0), EConvertError);
}

TEST(DateTime, TimeFractions) {
    // A time is the fraction of the day elapsed, so 12 hours is 12/24 = 0.5, and one millisecond
    // is 1/86400000.
    EXPECT_EQ(EncodeTime(12, 0, 0, 0), 0.5);
    EXPECT_EQ(EncodeTime(6, 0, 0, 0), 0.25);
    EXPECT_EQ(EncodeTime(0, 0, 0, 0), 0);
    EXPECT_NEAR(EncodeTime(0, 0, 0, 1), 1.0 / 86400000, 1e-18);
    EXPECT_EQ(EncodeDateTime(2025, 12, 9, 12, 0, 0, 0), 46000.5);  // the fake clock's "now"

    int h, n, s, ms;
    EXPECT_TRUE(DecodeTime(EncodeTime(23, 59, 59, 999), h, n, s, ms));
    // Packed as hhmmsszzz: 23*10000000 + 59*100000 + 59*1000 + 999 = 235959999.
    EXPECT_EQ(h * 10000000 + n * 100000 + s * 1000 + ms, 235959999);

    // Rounded to the millisecond once, so that date and time agree: a hair before midnight is
    // the next day at 00:00:00.000, not the same day at 24:00.
    int y, m, d;
    // Day 1 is 1899-12-31, and this value is 0.4 ms before the end of that day. Rounding to whole
    // milliseconds carries it to day 2, which is 1900-01-01 at midnight.
    const TDateTime almost = 2 - 0.4 / 86400000;
    EXPECT_TRUE(DecodeDateTime(almost, y, m, d, h, n, s, ms));
    EXPECT_EQ(y * 10000 + m * 100 + d, 19000101);
    EXPECT_EQ(h + n + s + ms, 0);
}

TEST(DateTime, BeforeTheEpochTheFractionStillCountsForward) {
    // 1899-12-29 06:00 is -1.25: the day is -1 and the time a quarter of a day after midnight.
    EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0, 0), -1.25);
    // For a negative day the fraction is stored with the same sign, so the magnitude grows: day
    // -363 with 0.75 of a day is -363.75, while day 2 gives 2.75.
    EXPECT_EQ(ComposeDateTime(-363, 0.75), -363.75);
    EXPECT_EQ(ComposeDateTime(2, 0.75), 2.75);

    int y, m, d, h, n, s, ms;
    // Decoding reverses it: the integer part -1 is the day, and the 0.25 beyond it is 06:00.
    EXPECT_TRUE(DecodeDateTime(-1.25, y, m, d, h, n, s, ms));
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991229);
    EXPECT_EQ(h, 6);
    EXPECT_TRUE(DecodeDateTime(-0.5, y, m, d, h, n, s, ms));  // day 0 either side of zero
    EXPECT_EQ(y * 10000 + m * 100 + d, 18991230);
    EXPECT_EQ(h, 12);
}

TEST(DateTime, ValuesOutsideTheCalendarDoNotDecode) {
    // NaN and both infinities are refused. So are one day past 9999-12-31 (serial 2958465), one
    // day before 0001-01-01 (serial -693593), and a value far beyond any day count.
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          2958466.0,
                          -693594.0,
                          1e300};
    for (double value : bad) {
        // Outputs start at 1, so the zero sum shows that a failed decode sets every field to 0.
        int y = 1, m = 1, d = 1, h = 1, n = 1, s = 1, ms = 1;
        EXPECT_FALSE(DecodeDateTime(value, y, m, d, h, n, s, ms)) << value;
        EXPECT_EQ(y + m + d + h + n + s + ms, 0) << value;
        // These values convert to 0 Unix seconds rather than to some other number.
        EXPECT_EQ(DateTimeToUnixTime(value), 0);
    }
    int y, m, d;
    // The last calendar day still decodes with a fraction close to 1, here 0.9999 of a day.
    EXPECT_TRUE(DecodeDate(2958465.9999, y, m, d));
    EXPECT_EQ(y, 9999);
}

TEST(DateTime, UnixTime) {
    EXPECT_EQ(UnixTimeToDateTime(0), kUnixDateDelta);
    // 86400 + 43200 seconds is one and a half days after the Unix epoch.
    EXPECT_EQ(UnixTimeToDateTime(86400 + 43200), kUnixDateDelta + 1.5);
    EXPECT_EQ(UnixTimeToDateTime(-86400), kUnixDateDelta - 1);
    // Going 25569 days back from 1970 reaches 1899-12-30 00:00, and 64800 s more (18 hours)
    // reaches 1899-12-29 06:00. With the fraction counting forward, that is -1.25.
    EXPECT_EQ(UnixTimeToDateTime(-25569LL * 86400 - 64800), -1.25);  // 1899-12-29 06:00
    const std::int64_t samples[] = {0,
                                    1,
                                    -1,
                                    1700000000,
                                    -2209161600LL /* 1899-12-30 */,
                                    -2209161600LL - 21600,
                                    -62135596800LL /* 0001-01-01 */,
                                    253402300799LL /* 9999-12-31 23:59:59 */};
    // Whole seconds must survive the trip through a double day count, even at both ends of the
    // calendar.
    for (std::int64_t seconds : samples) {
        EXPECT_EQ(DateTimeToUnixTime(UnixTimeToDateTime(seconds)), seconds) << seconds;
    }
}

TEST(DateTime, IsoTimesOfTheCloudServices) {
    // The cases are shown relative to 04:05:06 UTC. Digits past the millisecond are dropped, so
    // .123456789 gives 123 ms. A missing seconds field and second 60 of 04:04 both give 04:05:00.
    // Offsets are subtracted to reach UTC, so 06:05:06+02:00 is the same instant.
    const TDateTime at = EncodeDateTime(2026, 12, 13, 4, 5, 6, 0);
    // One millisecond as a fraction of a day, used to build the expected values.
    const double ms = 1.0 / kMSecsPerDay;
    const struct {
        const char* text;
        TDateTime expected;  // 0: refused
    } cases[] = {
        {"2026-12-13T04:05:06Z", at},
        {"2026-12-13t04:05:06.789z", at + 789 * ms},
        {"2026-12-13T04:05:06,5Z", at + 500 * ms},
        {"2026-12-13T04:05:06.123456789Z", at + 123 * ms},
        {"2026-12-13T04:05Z", at - 6000 * ms},
        // No zone is UTC; offsets come as +hh:mm, +hhmm and +hh.
        {"2026-12-13T04:05:06", at},
        {"2026-12-13T06:05:06+02:00", at},
        {"2026-12-12T23:05:06-0500", at},
        {"2026-12-13T07:05:06+03", at},
        {"2026-12-13T04:04:60Z", at - 6000 * ms},
        {"1969-12-31T23:59:59Z", EncodeDateTime(1969, 12, 31, 23, 59, 59, 0)},
        {"1970-01-01T00:00:00Z", kUnixDateDelta},
        {"2024-02-29T00:00:00Z", EncodeDate(2024, 2, 29)},
        {"2026-02-29T00:00:00Z", 0},
        {"2026-13-01T00:00:00Z", 0},
        {"0000-01-01T00:00:00Z", 0},
        {"2026-12-13T24:00:00Z", 0},
        {"2026-12-13T04:60:00Z", 0},
        {"2026-12-13 04:05:06Z", 0},
        {"2026-12-13", 0},
        {"2026-12-13T04", 0},
        {"2026-12-13T04:05:06.Z", 0},
        {"2026-12-13T04:05:06+05:", 0},
        {"2026-12-13T04:05:06+24:00", 0},
        {"2026-12-13T04:05:06Zjunk", 0},
        {"+2026-12-13T04:05:06Z", 0},
        {"", 0},
    };
    // A refused text must leave value at its seed of -1. An accepted one must match within 1e-9 of
    // a day, about 86 microseconds, well under one millisecond.
    for (const auto& c : cases) {
        TDateTime value = -1;
        EXPECT_EQ(TryIsoToDateTime(c.text, value), c.expected != 0) << c.text;
        EXPECT_NEAR(value, c.expected != 0 ? c.expected : -1, 1e-9) << c.text;
    }
}

}  // namespace
}  // namespace qv
