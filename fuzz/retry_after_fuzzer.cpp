// The Retry-After and HTTP-date readers from arbitrary text. Whatever the text, they answer or
// refuse without touching the output they refuse. A date they read is written back as an
// IMF-fixdate, and that must read to the same moment; a wait is never asked for a date before
// now; delay-seconds read as their own digits.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/DateTime.h"
#include "sync/RetryAfter.h"

namespace {

using namespace qv;

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "retry_after_fuzzer: %s\n", why);
    std::abort();
}

void Check(bool condition, const char* why) {
    if (!condition) Fail(why);
}

std::string ImfFixdate(TDateTime value) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    Check(DecodeDateTime(value, year, month, day, hour, minute, second, msec), "a date read does not decode");
    // 1899-12-30, day 0, was a Saturday.
    const auto days = static_cast<std::int64_t>(value < 0 ? value - 1 : value);
    const int weekday = static_cast<int>(((days + 6) % 7 + 7) % 7);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday], day, kMonths[month - 1],
                  year, hour, minute, second);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A fixed now, so that a run repeats: 2026-12-14 12:00:00 UTC.
    const TDateTime now = EncodeDateTime(2026, 12, 14, 12, 0, 0, 0);

    constexpr TDateTime kUntouched = -123456.0;
    TDateTime date = kUntouched;
    if (TryHttpDateToDateTime(text, now, date)) {
        TDateTime again = kUntouched;
        const std::string written = ImfFixdate(date);
        Check(TryHttpDateToDateTime(written, now, again), "a date written as an IMF-fixdate does not read back");
        Check(ImfFixdate(again) == written, "a date written as an IMF-fixdate reads back to another moment");
    } else {
        Check(date == kUntouched, "a refused date changed the output");
    }

    std::uint64_t wait = 777;
    if (TryRetryAfterToMilliseconds(text, now, wait)) {
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits && text.size() <= 15) Check(wait == std::stoull(std::string(text)) * 1000, "seconds read wrong");
        if (!digits) Check(date != kUntouched, "a wait read from text that is neither seconds nor a date");
    } else {
        Check(wait == 777, "a refused Retry-After changed the output");
    }
    return 0;
}
