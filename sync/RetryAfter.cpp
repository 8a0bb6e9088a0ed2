/*
 * Reads HTTP-dates and Retry-After values into date-times and wait times. TReader consumes pieces
 * from the front of a string view and moves only when a piece matches. Each date reader gets its
 * own TReader by value, so a form that fails leaves nothing behind for the next one to trip over.
 * TryHttpDateToDateTime tries IMF-fixdate, then RFC 850, then asctime. TryRetryAfterToMilliseconds
 * tries delay-seconds first and falls back to a date measured against nowUtc.
 */
#include "sync/RetryAfter.h"

#include <cmath>
#include <limits>

#include "base/DateTime.h"
#include "base/Locale.h"

namespace qv {

namespace {

constexpr std::string_view kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// Reads the grammar's pieces from the front of a text; every reader fails without moving.
class TReader final {
public:
    explicit TReader(std::string_view text) : m_text(text) {}

    bool AtEnd() const { return m_text.empty(); }

    bool Literal(std::string_view expected) {
        // substr clamps to what is left, so a text shorter than expected is compared as it stands
        // rather than throwing.
        if (!SameTextAscii(m_text.substr(0, expected.size()), expected)) return false;
        m_text.remove_prefix(expected.size());
        return true;
    }

    /// Exactly count digits.
    bool Digits(int count, int& value) {
        // Checking the length first keeps the indexing below in range; Digits(2) on "7" fails
        // here.
        if (m_text.size() < static_cast<std::size_t>(count)) return false;
        int result = 0;
        for (int i = 0; i < count; ++i) {
            const char c = m_text[static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return false;
            // At most four digits are ever asked for, so result stays at or below 9999.
            result = result * 10 + (c - '0');
        }
        // The text and value change only once every digit has passed, so a failure moves nothing.
        m_text.remove_prefix(static_cast<std::size_t>(count));
        value = result;
        return true;
    }

    /// One of names; its index.
    template <std::size_t N>
    bool Name(const std::string_view (&names)[N], int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            // Literal consumes on a match, so the first matching entry wins; within each table no
            // name is a prefix of another.
            if (Literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    /// hour ":" minute ":" second
    bool Time(int& hour, int& minute, int& second) {
        // Time chains five readers, so it works on a copy; otherwise a failure after the hour
        // would leave the hour consumed.
        TReader copy = *this;
        if (!copy.Digits(2, hour) || !copy.Literal(":") || !copy.Digits(2, minute) || !copy.Literal(":") ||
            !copy.Digits(2, second))
            return false;
        *this = copy;
        return true;
    }

private:
    std::string_view m_text;
};

/// The year of nowUtc; 1970 for a value that does not decode.
int YearOf(TDateTime nowUtc) {
    int year = 1970;
    int month = 0;
    int day = 0;
    if (!DecodeDate(nowUtc, year, month, day)) return 1970;
    return year;
}

bool Compose(int year, int month, int day, int hour, int minute, int second, TDateTime& value) {
    // RFC 5322 allows a leap second; a TDateTime has no room for it.
    if (second == 60) second = 59;
    return TryEncodeDateTime(year, month, day, hour, minute, second, 0, value);
}

// Sun, 06 Nov 1994 08:49:37 GMT
bool ReadImfFixdate(TReader r, TDateTime& value) {
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!r.Name(kDayNames, weekday) || !r.Literal(", ") || !r.Digits(2, day) || !r.Literal(" ") ||
        !r.Name(kMonthNames, month) || !r.Literal(" ") || !r.Digits(4, year) || !r.Literal(" ") ||
        !r.Time(hour, minute, second) || !r.Literal(" GMT") || !r.AtEnd())
        return false;
    // Name returns a 0-based index, so January becomes 1.
    return Compose(year, month + 1, day, hour, minute, second, value);
}

// Sunday, 06-Nov-94 08:49:37 GMT
bool ReadRfc850(TReader r, TDateTime nowUtc, TDateTime& value) {
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!r.Name(kLongDayNames, weekday) || !r.Literal(", ") || !r.Digits(2, day) || !r.Literal("-") ||
        !r.Name(kMonthNames, month) || !r.Literal("-") || !r.Digits(2, year) || !r.Literal(" ") ||
        !r.Time(hour, minute, second) || !r.Literal(" GMT") || !r.AtEnd())
        return false;
    // RFC 9110 5.6.7: a year that would be more than 50 years ahead is the last one with those
    // digits in the past.
    const int nowYear = YearOf(nowUtc);
    // This puts the two digits into the current century: with nowYear 2024, "94" gives 2094, which
    // is past 2074 and so becomes 1994, while "30" stays 2030.
    year += nowYear - nowYear % 100;
    if (year > nowYear + 50)
        year -= 100;
    else if (year <= nowYear - 50)
        year += 100;
    return Compose(year, month + 1, day, hour, minute, second, value);
}

// Sun Nov  6 08:49:37 1994
bool ReadAsctime(TReader r, TDateTime& value) {
    int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!r.Name(kDayNames, weekday) || !r.Literal(" ") || !r.Name(kMonthNames, month) || !r.Literal(" ")) return false;
    // Digits(2) does not move on failure, so the padded form "Nov  6" can still be read as a space
    // followed by one digit.
    if (!r.Digits(2, day) && !(r.Literal(" ") && r.Digits(1, day))) return false;
    if (!r.Literal(" ") || !r.Time(hour, minute, second) || !r.Literal(" ") || !r.Digits(4, year) || !r.AtEnd())
        return false;
    return Compose(year, month + 1, day, hour, minute, second, value);
}

}  // namespace

bool TryHttpDateToDateTime(std::string_view text, TDateTime nowUtc, TDateTime& value) {
    TDateTime result = 0;
    // Each form starts from the whole text. The result reaches value only on success, which leaves
    // value untouched on failure.
    if (!ReadImfFixdate(TReader(text), result) && !ReadRfc850(TReader(text), nowUtc, result) &&
        !ReadAsctime(TReader(text), result))
        return false;
    value = result;
    return true;
}

bool TryRetryAfterToMilliseconds(std::string_view value, TDateTime nowUtc, std::uint64_t& milliseconds) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // delay-seconds = 1*DIGIT
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t seconds = 0;
        for (const char c : value) {
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            // This keeps seconds * 10 + digit at or below kMax / 1000, so the multiplication by
            // 1000 cannot wrap; any longer count saturates to kMax.
            if (seconds > (kMax / 1000 - digit) / 10) {
                milliseconds = kMax;
                return true;
            }
            seconds = seconds * 10 + digit;
        }
        milliseconds = seconds * 1000;
        return true;
    }
    TDateTime date = 0;
    if (!TryHttpDateToDateTime(value, nowUtc, date)) return false;
    // A clock that reads nonsense (NaN) asks for no wait rather than the longest.
    const double difference = std::round((date - nowUtc) * static_cast<double>(kMSecsPerDay));
    // This test is also false for NaN, not only for zero or a negative difference.
    if (!(difference > 0))
        milliseconds = 0;
    else if (difference >= 1e19)
        milliseconds = kMax;
    else
        milliseconds = static_cast<std::uint64_t>(difference);
    return true;
}

}  // namespace qv
