/*
 * Holds the process-wide format settings and converts numbers and dates to and from text with
 * them. FormatSettings and SetFormatSettings copy the shared settings in or out under one mutex.
 * FormatSettingsFromLangInfo turns the system locale's strftime-style formats into the letter
 * formats that ExpandFormat and ParseDate use. The Try... parsers trim blanks, must consume the
 * whole text, and leave value unchanged when they return false. The formatters expand
 * ShortDateFormat and LongTimeFormat, and FloatToStrGeneral lets printf round before it places the
 * decimal separator.
 */
#include "base/Locale.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/DateTime.h"

namespace qv {

namespace {

// g_settings is only read or replaced while g_settingsLock is held, and callers get a copy.
std::mutex g_settingsLock;
TFormatSettings g_settings;

// Only space and tab count as blanks; other whitespace makes a parse fail.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// An ASCII-only lowercase, so format letters do not depend on the C locale.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

/// Reads up to maxDigits digits at text[at]; false when there is none or more follow.
bool ReadNumber(std::string_view text, std::size_t& at, int maxDigits, int& value, int& digits) {
    // On success at rests on the first non-digit. On too many digits it stops at the extra digit:
    // "2024" with maxDigits 2 fails.
    value = 0;
    digits = 0;
    while (at < text.size() && IsDigit(text[at])) {
        if (++digits > maxDigits) return false;
        value = value * 10 + (text[at++] - '0');
    }
    return digits > 0;
}

void SkipBlanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
}

/// The positions of day, month and year in a date format: 'd', 'm' and 'y' in their order of
/// first appearance; letters the format lacks follow in the order y, m, d.
std::string DateOrder(std::string_view format) {
    // Example: "dd/mm/yyyy" gives "dmy" and "yyyy-mm-dd" gives "ymd". A format holding only "m"
    // gives "myd".
    std::string order;
    for (char c : format) {
        const char l = Lower(c);
        if ((l == 'd' || l == 'm' || l == 'y') && order.find(l) == std::string::npos) order += l;
    }
    for (char l : {'y', 'm', 'd'}) {
        if (order.find(l) == std::string::npos) order += l;
    }
    return order;
}

int CurrentYear() {
    int year;
    int month;
    int day;
    // Falls back to 2000 when the clock's value cannot be decoded.
    return DecodeDate(Clock().Now(), year, month, day) ? year : 2000;
}

/// The year within 50 years of the current one that ends in the two given digits.
int WindowYear(int twoDigits) {
    const int current = CurrentYear();
    // Keeps the year within [current-50, current+50). With current 2024, 10 gives 2010, while 80
    // gives 2080, which is at or past 2074 and becomes 1980.
    int year = current - current % 100 + twoDigits;
    if (year < current - 50) {
        year += 100;
    } else if (year >= current + 50) {
        year -= 100;
    }
    return year;
}

bool ParseDate(std::string_view text, std::size_t& at, const TFormatSettings& settings, TDateTime& date) {
    // Reads three fields in DateOrder, separated by DateSeparator. Day and month take up to 2
    // digits and the year up to 4, and a year of 1 or 2 digits is windowed. at is left after the
    // last field, so callers decide about trailing text; TryEncodeDate rejects impossible dates
    // such as 31.02.
    const std::string order = DateOrder(settings.ShortDateFormat);
    int day = 0;
    int month = 0;
    int year = 0;
    for (std::size_t field = 0; field < 3; ++field) {
        if (field > 0) {
            if (at >= text.size() || text[at] != settings.DateSeparator) return false;
            ++at;
            // Some locales write a blank after the separator ("1. 2. 2024").
            SkipBlanks(text, at);
        }
        int value;
        int digits;
        switch (order[field]) {
            case 'd':
                if (!ReadNumber(text, at, 2, value, digits)) return false;
                day = value;
                break;
            case 'm':
                if (!ReadNumber(text, at, 2, value, digits)) return false;
                month = value;
                break;
            default:
                if (!ReadNumber(text, at, 4, value, digits)) return false;
                year = digits <= 2 ? WindowYear(value) : value;
                break;
        }
    }
    return TryEncodeDate(year, month, day, date);
}

bool ParseTime(std::string_view text, std::size_t& at, const TFormatSettings& settings, TDateTime& time) {
    int hour;
    int minute;
    int second = 0;
    int digits;
    // Accepts hour:minute with optional :second and no fraction, so milliseconds are always 0.
    // Range checks are left to TryEncodeTime.
    if (!ReadNumber(text, at, 2, hour, digits)) return false;
    if (at >= text.size() || text[at++] != settings.TimeSeparator) return false;
    if (!ReadNumber(text, at, 2, minute, digits)) return false;
    if (at < text.size() && text[at] == settings.TimeSeparator) {
        ++at;
        if (!ReadNumber(text, at, 2, second, digits)) return false;
    }
    return TryEncodeTime(hour, minute, second, 0, time);
}

void AppendNumber(std::string& out, int value, int width) {
    char buffer[16];
    // Zero-pads to width but never truncates: year 12345 at width 4 prints five digits. 16 bytes
    // hold any int.
    const int n = std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
    out.append(buffer, static_cast<std::size_t>(n));
}

/// Expands a date or time format: runs of the letters d m y h n s become the fields, "/" and ":"
/// the separators, everything else is copied.
std::string ExpandFormat(std::string_view format, const TFormatSettings& settings, int year, int month, int day,
                         int hour, int minute, int second) {
    std::string out;
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = Lower(format[i]);
        // A run of one letter gives width 1 and longer runs width 2. For 'y', runs of one or two
        // print the last two digits and longer runs four. Example: "d/m/yyyy" with separator '.'
        // gives "5.3.2024" for 5 March 2024. 'm' is always the month and 'n' the minute.
        std::size_t run = 1;
        while (i + run < format.size() && Lower(format[i + run]) == c) ++run;
        const int width = run >= 2 ? 2 : 1;
        switch (c) {
            case 'd':
                AppendNumber(out, day, width);
                break;
            case 'm':
                AppendNumber(out, month, width);
                break;
            case 'y':
                if (run <= 2) {
                    AppendNumber(out, year % 100, 2);
                } else {
                    AppendNumber(out, year, 4);
                }
                break;
            case 'h':
                AppendNumber(out, hour, width);
                break;
            case 'n':
                AppendNumber(out, minute, width);
                break;
            case 's':
                AppendNumber(out, second, width);
                break;
            case '/':
                out.append(run, settings.DateSeparator);
                break;
            case ':':
                out.append(run, settings.TimeSeparator);
                break;
            default:
                // Any other character, including spaces and letters outside dmyhns, is copied run
                // by run unchanged.
                out.append(format.substr(i, run));
                break;
        }
        i += run;
    }
    return out;
}

/// The separator when it is a single byte, else fallback.
char SingleByte(std::string_view text, char fallback) {
    // A separator held in more than one byte (such as a multi-byte UTF-8 character) cannot fit a
    // char, so the default stays.
    return text.size() == 1 ? text.front() : fallback;
}

}  // namespace

TFormatSettings FormatSettings() {
    std::lock_guard lock(g_settingsLock);
    return g_settings;
}

TFormatSettings SetFormatSettings(const TFormatSettings& settings) {
    std::lock_guard lock(g_settingsLock);
    // The previous settings are returned so a caller can restore them.
    TFormatSettings previous = g_settings;
    g_settings = settings;
    return previous;
}

TFormatSettings FormatSettingsFromLangInfo(std::string_view decimalPoint, std::string_view thousandsSeparator,
                                           std::string_view dateFormat, std::string_view timeFormat) {
    // Starts from the default settings and changes only what the given strings express fully. If
    // the thousands separator is missing or equals the decimal one, '.' is used when the decimal
    // separator is ','; otherwise the default stays.
    TFormatSettings settings;
    settings.DecimalSeparator = SingleByte(decimalPoint, settings.DecimalSeparator);
    const char thousands = SingleByte(thousandsSeparator, '\0');
    if (thousands != '\0' && thousands != settings.DecimalSeparator) {
        settings.ThousandSeparator = thousands;
    } else if (settings.DecimalSeparator == ',') {
        settings.ThousandSeparator = '.';
    }

    // strftime's shorthands for whole dates.
    std::string date(dateFormat);
    // The shorthands are expanded first so that their three fields are counted. Each loop repeats
    // until no copy is left.
    for (std::size_t at; (at = date.find("%D")) != std::string::npos;) date.replace(at, 2, "%m/%d/%y");
    for (std::size_t at; (at = date.find("%F")) != std::string::npos;) date.replace(at, 2, "%Y-%m-%d");
    std::string fields;
    std::string separator;  // the text between the first and the second field
    int fieldCount = 0;
    bool known = true;
    // fields joins the tokens with '/', which ExpandFormat later prints as DateSeparator. Only the
    // literal text between the first and second field becomes the separator. Example: "%d.%m.%Y"
    // gives "dd/mm/yyyy" and ".".
    for (std::size_t i = 0; i < date.size(); ++i) {
        if (date[i] != '%') {
            if (fieldCount == 1) separator += date[i];
            continue;
        }
        // A '%' at the very end stops the scan.
        if (++i >= date.size()) break;
        char c = date[i];
        // Flags and modifiers of GNU strftime ("%-d", "%0e", "%Ey"); "-" drops the padding.
        bool unpadded = false;
        // A flag in the last position stays in c and falls to default, marking the format unknown.
        while ((c == '-' || c == '_' || c == '0' || c == '^' || c == '#' || c == 'E' || c == 'O') &&
               i + 1 < date.size()) {
            unpadded = unpadded || c == '-';
            c = date[++i];
        }
        const char* token = nullptr;
        switch (c) {
            case 'd':
                token = unpadded ? "d" : "dd";
                break;
            case 'e':
                token = "d";
                break;
            case 'm':
                token = unpadded ? "m" : "mm";
                break;
            case 'y':
                token = "yy";
                break;
            case 'Y':
                token = "yyyy";
                break;
            default:
                // Any other conversion, such as a month name, marks the format unknown, so
                // ShortDateFormat keeps its default.
                known = false;
                break;
        }
        if (token == nullptr) continue;
        if (fieldCount++ > 0) fields += '/';
        fields += token;
    }
    // Three fields are needed, covering each of d, m and y: "%d/%m/%d" is rejected.
    const bool complete = known && fieldCount == 3 && fields.find('d') != std::string::npos &&
                          fields.find('m') != std::string::npos && fields.find('y') != std::string::npos;
    if (complete) {
        settings.ShortDateFormat = fields;
        // The separator is trimmed, so "%d. %m. %Y" yields '.'; ParseDate skips the blank again
        // when reading.
        settings.DateSeparator = SingleByte(Trim(separator), settings.DateSeparator);
    }

    // The time separator follows the hour: "%H:%M:%S", "%I.%M.%S %p"; "%T" and "%R" mean ':'.
    for (std::size_t i = 0; i + 2 < timeFormat.size(); ++i) {
        if (timeFormat[i] != '%') continue;
        const char c = timeFormat[i + 1];
        if (c == 'H' || c == 'I' || c == 'k' || c == 'l') {
            // Only ASCII punctuation: a byte of a multi-byte character ("時") cannot stand alone.
            const auto next = static_cast<unsigned char>(timeFormat[i + 2]);
            if (next < 0x80 && std::ispunct(next) != 0 && next != '%') settings.TimeSeparator = static_cast<char>(next);
            break;
        }
    }
    return settings;
}

TFormatSettings SystemFormatSettings() {
    // The empty name takes the locale from the environment. When it cannot be created, the
    // defaults are returned.
    locale_t locale = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) return TFormatSettings{};
    TFormatSettings settings =
        FormatSettingsFromLangInfo(nl_langinfo_l(RADIXCHAR, locale), nl_langinfo_l(THOUSEP, locale),
                                   nl_langinfo_l(D_FMT, locale), nl_langinfo_l(T_FMT, locale));
    // The nl_langinfo_l strings belong to the locale, so they are converted before it is freed.
    freelocale(locale);
    return settings;
}

// Accepts a leading '+' or '-' and decimal digits only. The magnitude stops growing past 2^31, so
// it never overflows int64. 2^31 itself passes for "-2147483648", while "2147483648" then fails
// the INT32_MAX check.
bool TryStrToInt(std::string_view text, std::int32_t& value) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    std::int64_t magnitude = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > std::int64_t{1} << 31) return false;
    }
    const std::int64_t result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX) return false;
    value = static_cast<std::int32_t>(result);
    return true;
}

// Accepts [sign]digits[sep digits][e[sign]digits], with DecimalSeparator as the separator. Either
// side of it may lack digits (".5"), but not both. Thousand separators, "inf" and "nan" fail.
bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& settings) {
    text = Trim(text);
    // Rewritten with '.' for from_chars, which is locale-independent and accepts no leading '+'.
    std::string plain;
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        if (text[at] == '-') plain += '-';
        ++at;
    }
    std::size_t digits = 0;
    while (at < text.size() && IsDigit(text[at])) {
        plain += text[at++];
        ++digits;
    }
    if (at < text.size() && text[at] == settings.DecimalSeparator) {
        plain += '.';
        ++at;
        while (at < text.size() && IsDigit(text[at])) {
            plain += text[at++];
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        plain += 'e';
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) plain += text[at++];
        std::size_t exponentDigits = 0;
        while (at < text.size() && IsDigit(text[at])) {
            plain += text[at++];
            ++exponentDigits;
        }
        if (exponentDigits == 0) return false;
    }
    if (at != text.size()) return false;
    double result = 0;
    const auto [end, error] = std::from_chars(plain.data(), plain.data() + plain.size(), result);
    // from_chars reports an out-of-range value such as "1e999" as an error, so it yields false.
    if (error != std::errc() || end != plain.data() + plain.size()) return false;
    value = result;
    return true;
}

bool TryStrToDate(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
    text = Trim(text);
    std::size_t at = 0;
    TDateTime date;
    // Date only: any text after the date, even a time, fails.
    if (!ParseDate(text, at, settings, date) || at != text.size()) return false;
    value = date;
    return true;
}

bool TryStrToDateTime(std::string_view text, TDateTime& value, const TFormatSettings& settings) {
    text = Trim(text);
    std::size_t at = 0;
    TDateTime date;
    // The date may be followed by blanks and a time; without a time, the time part is 0. Example:
    // "05.03.2024 14:30" with day-first order and '.' reads 14:30 on 5 March.
    if (!ParseDate(text, at, settings, date)) return false;
    TDateTime time = 0;
    if (at < text.size()) {
        if (!IsBlank(text[at])) return false;
        SkipBlanks(text, at);
        if (!ParseTime(text, at, settings, time) || at != text.size()) return false;
    }
    value = ComposeDateTime(date, time);
    return true;
}

std::string FloatToStrGeneral(double value, int precision, const TFormatSettings& settings) {
    // NaN and infinities get fixed text that does not depend on the decimal separator.
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    if (value == 0) return "0";
    precision = std::clamp(precision, 1, 17);

    // printf rounds correctly to the wanted number of significant digits and tells the exponent
    // after rounding (9.9999999999999999 becomes 1.00000000000000e+01).
    char buffer[64];
    // Example: 1234.5 at precision 15 prints "1.23450000000000e+03". That gives the digits "12345"
    // after trailing zeros are dropped, with exponent 3.
    std::snprintf(buffer, sizeof buffer, "%.*e", precision - 1, value);
    std::string_view scientific(buffer);
    std::string digits;
    std::size_t at = 0;
    const bool negative = scientific[0] == '-';
    if (negative) ++at;
    for (; at < scientific.size() && scientific[at] != 'e'; ++at) {
        if (IsDigit(scientific[at])) digits += scientific[at];
    }
    // atoi reads the signed exponent after the 'e'.
    const int exponent = std::atoi(buffer + at + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    std::string out;
    if (negative) out += '-';
    // Scientific form when the exponent reaches the precision or falls below -4: 0.00001 gives
    // "1E-5".
    if (exponent >= precision || exponent < -4) {
        out += digits[0];
        if (digits.size() > 1) {
            out += settings.DecimalSeparator;
            out.append(digits, 1);
        }
        out += 'E';
        out += std::to_string(exponent);
    } else if (exponent >= 0) {
        const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integerDigits) {
            // Integers are padded with zeros to their width: 1200 gives the digits "12" and the
            // exponent 3, so "1200".
            out += digits;
            out.append(integerDigits - digits.size(), '0');
        } else {
            // Example: "12345" with exponent 3 splits into "1234", the separator, then "5".
            out.append(digits, 0, integerDigits);
            out += settings.DecimalSeparator;
            out.append(digits, integerDigits);
        }
    } else {
        // Example: 0.0123 has exponent -2 and digits "123", giving "0", the separator, one zero,
        // then "123".
        out += '0';
        out += settings.DecimalSeparator;
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

std::string DateToStr(TDateTime value, const TFormatSettings& settings) {
    int year;
    int month;
    int day;
    // A value that cannot be decoded gives an empty string.
    if (!DecodeDate(value, year, month, day)) return {};
    return ExpandFormat(settings.ShortDateFormat, settings, year, month, day, 0, 0, 0);
}

std::string DateTimeToStr(TDateTime value, const TFormatSettings& settings) {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
    int msec;
    if (!DecodeDateTime(value, year, month, day, hour, minute, second, msec)) return {};
    std::string out = ExpandFormat(settings.ShortDateFormat, settings, year, month, day, 0, 0, 0);
    // Midnight prints the date alone. Milliseconds count for this test, but LongTimeFormat has no
    // field that shows them.
    if (hour != 0 || minute != 0 || second != 0 || msec != 0) {
        out += ' ';
        out += ExpandFormat(settings.LongTimeFormat, settings, year, month, day, hour, minute, second);
    }
    return out;
}

}  // namespace qv
