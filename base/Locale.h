#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Clock.h"

namespace qv {

// Names in files (settings keys, file-name templates, resource names) compare ignoring the case of
// the ASCII letters only: the result must not depend on the user's locale, or a file would change
// meaning between two machines.
inline char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline std::string AsciiLowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = AsciiLower(c);
    return lower;
}
inline bool SameTextAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

/// How numbers and dates are written for the user. A default-constructed value is the fixed,
/// locale-independent form ("." decimals, ISO dates), which is also the process default until
/// the program installs the user's settings.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = ',';
    char DateSeparator = '-';
    char TimeSeparator = ':';
    /// d, dd, m, mm, yy, yyyy (letters in either case); "/" stands for DateSeparator. The order of
    /// d, m and y is also the order in which dates are parsed.
    std::string ShortDateFormat = "yyyy/mm/dd";
    /// h, hh, n, nn, s, ss; ":" stands for TimeSeparator.
    std::string LongTimeFormat = "hh:nn:ss";
};

/// The process-wide settings (a copy: they may be replaced while another thread reads them).
TFormatSettings FormatSettings();
/// Replaces the process-wide settings; returns the previous ones so that a test can restore them.
TFormatSettings SetFormatSettings(const TFormatSettings& settings);
/// The user's settings from the environment's locale (LC_ALL, LC_NUMERIC, LC_TIME, LANG);
/// the default form where the locale cannot be loaded.
TFormatSettings SystemFormatSettings();
/// Builds settings from a locale's decimal point, thousands separator and strftime date and time
/// formats (nl_langinfo's RADIXCHAR, THOUSEP, D_FMT, T_FMT). Parts it cannot express keep their
/// default: a separator of more than one byte, a date format without day, month and year.
TFormatSettings FormatSettingsFromLangInfo(std::string_view decimalPoint, std::string_view thousandsSeparator,
                                           std::string_view dateFormat, std::string_view timeFormat);

/// A decimal 32-bit integer with an optional sign; blanks around it are allowed, nothing else.
bool TryStrToInt(std::string_view text, std::int32_t& value);
/// [sign] digits [separator digits] [E [sign] digits], with the settings' decimal separator and
/// no thousands separators; blanks around it are allowed. Values beyond the double range fail.
bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings = FormatSettings());
/// Three numbers in the order of ShortDateFormat, separated by DateSeparator. A year of one or
/// two digits is taken within 50 years of the current year (Clock().Now()).
bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& settings = FormatSettings());
/// A date as TryStrToDate reads it, optionally followed by blanks and a time h:n or h:n:s (with
/// TimeSeparator, 24-hour clock).
bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings = FormatSettings());

/// General number format: at most precision (1..17) significant digits, no trailing zeros, fixed
/// notation unless the decimal exponent is >= precision or < -4, then "1.5E20" / "1E-5".
/// NaN and infinities give "NAN", "INF" and "-INF".
std::string FloatToStrGeneral(double value, int precision = 15, const TFormatSettings& settings = FormatSettings());
/// The date in ShortDateFormat; empty for a value outside 0001..9999.
std::string DateToStr(TDateTime value, const TFormatSettings& settings = FormatSettings());
/// The date, then a blank and the time in LongTimeFormat unless the time is midnight; text that
/// TryStrToDateTime reads back (to the second).
std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings = FormatSettings());

}  // namespace qv
