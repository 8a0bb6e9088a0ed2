/*
 * Supplies the process-wide TClock: a system clock built on POSIX clock_gettime, nanosleep and
 * localtime_r, and an atomic pointer through which a test's clock replaces it. Clock() reads the
 * pointer and falls back to the system clock, which is created on first use. SetClock swaps the
 * pointer and returns the clock that was in place.
 */
#include "base/Clock.h"

#include <time.h>

#include <atomic>
#include <cerrno>

#include "base/DateTime.h"

namespace qv {

namespace {

class TSystemClock final : public TClock {
public:
    std::uint64_t TickCount64() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    }

    void Sleep(std::uint32_t milliseconds) override {
        timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
        // nanosleep writes the time still left into left, so a sleep cut short by a signal resumes
        // for the rest rather than starting over; any other error ends the wait.
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    TDateTime Now() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        // A leap second (tm_sec 60) has no place in a TDateTime.
        const int second = local.tm_sec > 59 ? 59 : local.tm_sec;
        TDateTime value = 0;
        // If the year falls outside 1..9999 the encoding fails and value stays 0.
        TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, second,
                          static_cast<int>(now.tv_nsec / 1000000), value);
        return value;
    }
};

TSystemClock& SystemClock() {
    static TSystemClock clock;
    return clock;
}

std::atomic<TClock*> g_clock{nullptr};

}  // namespace

TClock& Clock() {
    TClock* clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : SystemClock();
}

TClock* SetClock(TClock* clock) {
    // The system clock is stored as nullptr, so SetClock(&SystemClock()) acts like
    // SetClock(nullptr) and the previous clock reported is never doubled.
    if (clock == &SystemClock()) clock = nullptr;
    TClock* previous = g_clock.exchange(clock, std::memory_order_acq_rel);
    return previous != nullptr ? previous : &SystemClock();
}

}  // namespace qv
