#pragma once

// A clock for tests of servers: their threads read the time while the test moves it, so the tick
// is atomic and only the test moves it (a sleep through the clock moves it too).
//
//     qv::test::ScopedThreadSafeClock clock;   // installed for the scope, frozen until moved
//     clock.clock.Advance(3500);

#include <atomic>
#include <cstdint>

#include "base/Clock.h"

namespace qv::test {

class ThreadSafeClock final : public TClock {
public:
    std::uint64_t TickCount64() override { return tick.load(); }
    void Sleep(std::uint32_t milliseconds) override { tick += milliseconds; }
    TDateTime Now() override { return 46000.5; }
    void Advance(std::uint32_t milliseconds) { tick += milliseconds; }
    std::atomic<std::uint32_t> tick{1000};
};

class ScopedThreadSafeClock final {
public:
    ScopedThreadSafeClock() : m_previous(SetClock(&clock)) {}
    ~ScopedThreadSafeClock() { SetClock(m_previous); }
    ScopedThreadSafeClock(const ScopedThreadSafeClock&) = delete;
    ScopedThreadSafeClock& operator=(const ScopedThreadSafeClock&) = delete;
    ThreadSafeClock clock;

private:
    TClock* m_previous;
};

}  // namespace qv::test
