/*
 * Tests the locale-dependent parsing and formatting functions against three fixed settings
 * objects: day-month-year with comma decimals, month-day-year, and the defaults. Each table-driven
 * test runs text or values through one function with explicit settings. It checks both the success
 * flag and the output, which must stay untouched on failure. Date parsing runs under a fake clock
 * because two-digit years are resolved against the current date. ScopedFormatSettings swaps the
 * process-wide settings for the default-argument test and restores them on scope exit, so later
 * tests see the defaults again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "base/DateTime.h"
#include "base/Locale.h"
#include "tests/support/FakeClock.h"

namespace qv {
namespace {

// Only the separators and the short date format change. The format uses '/' while DateSeparator is
// '.', yet "31.12.2024" parses and DateTimeToStr prints "03.02.2024", so '/' in the format stands
// for DateSeparator.
TFormatSettings Dmy() {  // German-like
    TFormatSettings s;
    s.DecimalSeparator = ',';
    s.ThousandSeparator = '.';
    s.DateSeparator = '.';
    s.ShortDateFormat = "dd/mm/yyyy";
    return s;
}

// Keeps the default '.' decimal separator, so "1.5" parses and "1,5" fails. The unpadded m, d and
// h fields make the output "2/3/2024 4:05:06".
TFormatSettings Mdy() {  // US-like
    TFormatSettings s;
    s.DateSeparator = '/';
    s.ShortDateFormat = "m/d/yyyy";
    s.LongTimeFormat = "h:nn:ss";
    return s;
}

const TFormatSettings kDmy = Dmy();
const TFormatSettings kMdy = Mdy();
// Default-constructed settings; the tests expect '.' decimals and dates written and parsed as
// "2024-12-31".
const TFormatSettings kIso{};

/// Fixes the process-wide settings for one test.
class ScopedFormatSettings final {
public:
    // SetFormatSettings returns the settings it replaced, which the member keeps so the destructor
    // can put them back. Copying is deleted so that two destructors cannot each restore.
    explicit ScopedFormatSettings(const TFormatSettings& settings) : m_previous(SetFormatSettings(settings)) {}
    ~ScopedFormatSettings() { SetFormatSettings(m_previous); }
    ScopedFormatSettings(const ScopedFormatSettings&) = delete;
    ScopedFormatSettings& operator=(const ScopedFormatSettings&) = delete;

private:
    TFormatSettings m_previous;
};

// The int32 minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in
// int. The cases fix the accepted form: blanks around the number, at most one sign directly before
// decimal digits, no hex or fraction, and overflow refused rather than wrapped.
TEST(Locale, TryStrToInt) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"12", 12},
        {" -7 ", -7},
        {"\t+42\t", 42},
        {"007", 7},
        {"-0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-", std::nullopt},
        {"1x", std::nullopt},
        {"1 2", std::nullopt},
        {"- 5", std::nullopt},
        {"0x10", std::nullopt},
        {"1.0", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        // No valid case yields 99, so value_or(99) checks that a failed parse leaves the output as
        // it was.
        std::int32_t value = 99;
        EXPECT_EQ(TryStrToInt(c.text, value), c.value.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value.value_or(99)) << '"' << c.text << '"';
    }
}

// Only the settings' decimal separator marks the fraction, and thousands separators are refused
// rather than skipped. Digits may be missing on one side of the separator but not on both. An
// exponent needs digits. Results beyond double range ("1e400"), inf, nan and hex floats all fail.
TEST(Locale, TryStrToFloat) {
    const struct {
        const char* text;
        const TFormatSettings& settings;
        std::optional<double> value;
    } cases[] = {
        {"1,5", kDmy, 1.5},
        {"1.5", kDmy, std::nullopt},
        {"1.5", kMdy, 1.5},
        {"1,5", kMdy, std::nullopt},
        {" -2,5E3 ", kDmy, -2500},
        {"+,5", kDmy, 0.5},
        {"5,", kDmy, 5},
        {"1e-3", kMdy, 0.001},
        {"12345678901234567890", kMdy, 12345678901234567890.0},
        {",", kDmy, std::nullopt},
        {"", kDmy, std::nullopt},
        {"1e", kMdy, std::nullopt},
        {"1e+", kMdy, std::nullopt},
        {"1,000.5", kMdy, std::nullopt},  // no thousands separators
        {"1.000,5", kDmy, std::nullopt},
        {"1e400", kMdy, std::nullopt},
        {"inf", kMdy, std::nullopt},
        {"nan", kMdy, std::nullopt},
        {"0x1p3", kMdy, std::nullopt},
        {"1.5x", kMdy, std::nullopt},
    };
    for (const auto& c : cases) {
        double value = -99;
        EXPECT_EQ(TryStrToFloat(c.text, value, c.settings), c.value.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value.value_or(-99)) << '"' << c.text << '"';
    }
}

// Only two-digit years go through the clock window: "0" becomes 2000, but "175" stays year 175. In
// the -363.25 case, 1899-01-01 lies 363 days before day 0 (1899-12-30). The quarter day for 06:00
// adds to the magnitude, giving -363.25 rather than -362.75.
TEST(Locale, TryStrToDateTime) {
    test::ScopedFakeClock clock;  // 2025: two-digit years fall between 1975 and 2074
    const TDateTime newYearsEve = EncodeDate(2024, 12, 31);
    const struct {
        const char* text;
        const TFormatSettings& settings;
        std::optional<TDateTime> value;
    } cases[] = {
        {"31.12.2024", kDmy, newYearsEve},
        {"12/31/2024", kMdy, newYearsEve},
        {"2024-12-31", kIso, newYearsEve},
        {"  31.12.2024  ", kDmy, newYearsEve},
        {"31.12.2024 13:45", kDmy, newYearsEve + EncodeTime(13, 45, 0, 0)},
        {"12/31/2024  1:02:03", kMdy, newYearsEve + EncodeTime(1, 2, 3, 0)},
        {"1.2.24", kDmy, EncodeDate(2024, 2, 1)},
        {"1.2.75", kDmy, EncodeDate(1975, 2, 1)},
        {"1.2.74", kDmy, EncodeDate(2074, 2, 1)},
        {"1.2.0", kDmy, EncodeDate(2000, 2, 1)},
        {"1.2.175", kDmy, EncodeDate(175, 2, 1)},
        {"1. 2. 2024", kDmy, EncodeDate(2024, 2, 1)},
        {"1.1.1899 06:00", kDmy, -363.25},   // before 1899-12-30 the time counts forward from midnight
        {"31/12/2024", kDmy, std::nullopt},  // another locale's separator
        {"13/31/2024", kDmy, std::nullopt},
        {"31.12.2024", kMdy, std::nullopt},
        {"29.2.2023", kDmy, std::nullopt},
        {"31.12.2024x", kDmy, std::nullopt},
        {"31.12.2024 25:00", kDmy, std::nullopt},
        {"31.12.2024 13", kDmy, std::nullopt},
        {"31.12.2024 13:", kDmy, std::nullopt},
        {"31.12.2024 13:45:", kDmy, std::nullopt},
        {"31.12.2024T13:45", kDmy, std::nullopt},
        {"31.12", kDmy, std::nullopt},
        {"31.12.12024", kDmy, std::nullopt},
        {"", kDmy, std::nullopt},
    };
    // Separators must match the settings exactly and the whole text must be used. A time needs
    // hours and minutes with no dangling ':'. Invalid calendar dates such as 29 February 2023
    // fail.
    for (const auto& c : cases) {
        TDateTime value = -99;
        EXPECT_EQ(TryStrToDateTime(c.text, value, c.settings), c.value.has_value()) << '"' << c.text << '"';
        // A tolerance of 1e-9 day, about 86 microseconds, absorbs rounding from adding the time
        // fraction to the date.
        EXPECT_NEAR(value, c.value.value_or(-99), 1e-9) << '"' << c.text << '"';
    }

    // TryStrToDate accepts the same date text but refuses a trailing time, which TryStrToDateTime
    // accepts.
    TDateTime value = -99;
    EXPECT_TRUE(TryStrToDate("31.12.2024", value, kDmy));
    EXPECT_EQ(value, newYearsEve);
    EXPECT_FALSE(TryStrToDate("31.12.2024 13:45", value, kDmy));  // a date alone
}

// With now in 1990, "24" becomes 2024 and "40" becomes 1940. Together with the 2025 cases above,
// both results fit a span from 50 years before to 49 years after the current year.
TEST(Locale, TwoDigitYearsFollowTheClock) {
    test::ScopedFakeClock clock;
    clock.clock.now = EncodeDate(1990, 6, 1);
    TDateTime value;
    ASSERT_TRUE(TryStrToDate("1.2.24", value, kDmy));
    EXPECT_EQ(value, EncodeDate(2024, 2, 1));
    ASSERT_TRUE(TryStrToDate("1.2.40", value, kDmy));
    EXPECT_EQ(value, EncodeDate(1940, 2, 1));
}

// Rounds to the given number of significant digits and drops trailing zeros. Exponent form is used
// when the decimal exponent is at least the precision or below -4, written with 'E' and no
// padding. So 1e15 (exponent 15, precision 15) prints "1E15", while 1e14 prints all its digits.
// 0.0001 (exponent -4) stays fixed and 1e-5 does not. Negative zero prints "0".
TEST(Locale, FloatToStrGeneral) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {1, "1"},
        {0.1, "0.1"},
        {1.0 / 3, "0.333333333333333"},
        {2.0 / 3, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e14, "100000000000000"},
        {1e15, "1E15"},
        {999999999999999.9, "1E15"},  // rounds up into the next decade
        {123456789012345678.0, "1.23456789012346E17"},
        {1.5e20, "1.5E20"},
        {0.0001, "0.0001"},
        {0.00012345, "0.00012345"},
        {1e-5, "1E-5"},
        {-1.25e-10, "-1.25E-10"},
        {1.7976931348623157e308, "1.79769313486232E308"},
        {std::numeric_limits<double>::quiet_NaN(), "NAN"},
        {std::numeric_limits<double>::infinity(), "INF"},
        {-std::numeric_limits<double>::infinity(), "-INF"},
    };
    for (const auto& c : cases) EXPECT_EQ(FloatToStrGeneral(c.value, 15, kIso), c.text) << c.text;

    // The decimal separator comes from the settings, also inside exponent form. With precision 3,
    // 12345.6 has exponent 4 ≥ 3, hence "1.23E4".
    EXPECT_EQ(FloatToStrGeneral(-2.5, 15, kDmy), "-2,5");
    EXPECT_EQ(FloatToStrGeneral(1.5e20, 15, kDmy), "1,5E20");
    EXPECT_EQ(FloatToStrGeneral(1.0 / 3, 5, kIso), "0.33333");
    EXPECT_EQ(FloatToStrGeneral(12345.6, 3, kIso), "1.23E4");
}

TEST(Locale, FloatToStrGeneralMatchesPrintfGeneralFormat) {
    // "%.15g" chooses notation by the same rule; only its exponent is written differently.
    std::mt19937_64 random(12345);
    std::uniform_real_distribution<double> mantissa(-10, 10);
    std::uniform_int_distribution<int> exponent(-30, 30);
    for (int i = 0; i < 5000; ++i) {
        // Magnitudes range up to about 1e31 and down to tiny values of both signs, crossing both
        // notation thresholds.
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.15g", value);
        std::string expected(buffer);
        // printf writes exponents as "e+07" or "e-05". Parsing with atoi and printing with
        // to_string turns these into "E7" and "E-5", the style FloatToStrGeneral uses.
        if (const auto e = expected.find('e'); e != std::string::npos) {
            const int power = std::atoi(expected.c_str() + e + 1);
            expected = expected.substr(0, e) + "E" + std::to_string(power);
        }
        ASSERT_EQ(FloatToStrGeneral(value, 15, kIso), expected) << buffer;
    }
}

// Formatting follows each settings' date format, leaves out the time at exact midnight, zero-pads
// years to four digits and gives an empty string for NaN.
TEST(Locale, DateTimeToStrAndBack) {
    const TDateTime value = EncodeDateTime(2024, 2, 3, 4, 5, 6, 0);
    EXPECT_EQ(DateTimeToStr(value, kDmy), "03.02.2024 04:05:06");
    EXPECT_EQ(DateTimeToStr(value, kMdy), "2/3/2024 4:05:06");
    EXPECT_EQ(DateTimeToStr(value, kIso), "2024-02-03 04:05:06");
    EXPECT_EQ(DateTimeToStr(EncodeDate(2024, 2, 3), kIso), "2024-02-03");  // midnight: no time
    EXPECT_EQ(DateToStr(value, kMdy), "2/3/2024");
    EXPECT_EQ(DateTimeToStr(EncodeDate(5, 1, 1), kIso), "0005-01-01");
    EXPECT_EQ(DateTimeToStr(std::numeric_limits<double>::quiet_NaN(), kIso), "");
    // A two-digit-year format; "3.2.24" shows d and m unpadded and yy as the last two digits of
    // the year.
    const TFormatSettings shortYear = [] {
        TFormatSettings s = Dmy();
        s.ShortDateFormat = "d/m/yy";
        return s;
    }();
    EXPECT_EQ(DateToStr(value, shortYear), "3.2.24");

    // Parsing two-digit years back depends on the clock, so it is fixed for the round trip.
    test::ScopedFakeClock clock;
    const TDateTime samples[] = {value, EncodeDate(1999, 12, 31), EncodeDateTime(1850, 7, 14, 23, 59, 59, 0),
                                 EncodeDateTime(9999, 12, 31, 12, 0, 1, 0)};
    for (const TFormatSettings* settings : {&kDmy, &kMdy, &kIso, &shortYear}) {
        for (TDateTime sample : samples) {
            const std::string text = DateTimeToStr(sample, *settings);
            // With yy, only dates inside the clock's two-digit window return to the same century,
            // so the 1850 and 9999 samples are skipped for shortYear.
            if (settings == &shortYear && (sample < EncodeDate(1975, 1, 1) || sample > EncodeDate(2075, 1, 1)))
                continue;
            TDateTime back;
            ASSERT_TRUE(TryStrToDateTime(text, back, *settings)) << text;
            EXPECT_NEAR(back, sample, 1e-9) << text;
        }
    }
}

// Calls without a settings argument use the process-wide settings. Inside the scope, kDmy makes
// comma decimals and day-first dates apply; after it, the defaults must be back.
TEST(Locale, ProcessWideSettingsAreTheDefaultArgument) {
    EXPECT_EQ(FormatSettings().DecimalSeparator, '.');
    EXPECT_EQ(FormatSettings().ShortDateFormat, "yyyy/mm/dd");
    {
        ScopedFormatSettings german(kDmy);
        double value;
        ASSERT_TRUE(TryStrToFloat("1,5", value));
        EXPECT_EQ(value, 1.5);
        EXPECT_EQ(FloatToStrGeneral(0.25), "0,25");
        TDateTime date;
        ASSERT_TRUE(TryStrToDate("02.01.2024", date));
        EXPECT_EQ(date, EncodeDate(2024, 1, 2));
        EXPECT_EQ(SetFormatSettings(kDmy).DateSeparator, '.');  // returns the previous settings
    }
    EXPECT_EQ(FormatSettings().DecimalSeparator, '.');
    EXPECT_EQ(FloatToStrGeneral(0.25), "0.25");
}

// Builds settings from a decimal string, a thousands string and strftime-style date and time
// formats. An empty or multi-byte decimal separator falls back to '.'. An empty or multi-byte
// thousands separator falls back to whichever of '.' and ',' the decimal separator is not. The
// date separator is the single-byte character between fields, and field order and padding give the
// short format. %D counts as month/day/year. %F, multi-byte separators and month names fall back
// to yyyy/mm/dd with '-'. The long time format is hh:nn:ss in every case.
TEST(Locale, SettingsFromLangInfo) {
    const struct {
        const char *decimal, *thousands, *date, *time;
        char decimalSeparator, thousandSeparator, dateSeparator, timeSeparator;
        const char* shortDateFormat;
    } cases[] = {
        {".", "", "%m/%d/%y", "%H:%M:%S", '.', ',', '/', ':', "mm/dd/yy"},  // C
        {",", ".", "%d.%m.%Y", "%T", ',', '.', '.', ':', "dd/mm/yyyy"},
        {",", "\u202f", "%d/%m/%Y", "%T", ',', '.', '/', ':', "dd/mm/yyyy"},  // multi-byte thousands
        {".", ",", "%D", "%r", '.', ',', '/', ':', "mm/dd/yy"},
        {".", ",", "%F", "%I.%M.%S %p", '.', ',', '-', '.', "yyyy/mm/dd"},
        {",", " ", "%e. %-m. %Y", "%k:%M", ',', ' ', '.', ':', "d/m/yyyy"},
        {".", ",", "%Y\u5e74%m\u6708%d\u65e5", "%H\u6642%M\u5206", '.', ',', '-', ':', "yyyy/mm/dd"},
        {".", ",", "%b %d %Y", "%H:%M", '.', ',', '-', ':', "yyyy/mm/dd"},  // month names: not ours
        {"\u066b", "\u066c", "%d/%m/%Y", "%H:%M", '.', ',', '/', ':', "dd/mm/yyyy"},
    };
    for (const auto& c : cases) {
        const TFormatSettings s = FormatSettingsFromLangInfo(c.decimal, c.thousands, c.date, c.time);
        EXPECT_EQ(s.DecimalSeparator, c.decimalSeparator) << c.date;
        EXPECT_EQ(s.ThousandSeparator, c.thousandSeparator) << c.date;
        EXPECT_EQ(s.DateSeparator, c.dateSeparator) << c.date;
        EXPECT_EQ(s.TimeSeparator, c.timeSeparator) << c.date;
        EXPECT_EQ(s.ShortDateFormat, c.shortDateFormat) << c.date;
        EXPECT_EQ(s.LongTimeFormat, "hh:nn:ss") << c.date;
    }
}

// LC_ALL is restored or unset before any expectation can fail, so the change cannot leak into
// later tests. The C locale gives the same answers as the first SettingsFromLangInfo case.
TEST(Locale, SystemSettingsUnderTheCLocale) {
    const char* old = std::getenv("LC_ALL");
    // The value is copied because setenv may invalidate the storage that getenv returned.
    const std::string saved = old != nullptr ? old : "";
    setenv("LC_ALL", "C", 1);
    const TFormatSettings s = SystemFormatSettings();
    if (old != nullptr) {
        setenv("LC_ALL", saved.c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
    EXPECT_EQ(s.DecimalSeparator, '.');
    EXPECT_EQ(s.DateSeparator, '/');
    EXPECT_EQ(s.ShortDateFormat, "mm/dd/yy");
    EXPECT_EQ(s.TimeSeparator, ':');
}

}  // namespace
}  // namespace qv
