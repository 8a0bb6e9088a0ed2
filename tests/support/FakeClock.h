#pragma once

#include <cstdint>
#include <vector>

#include "base/Clock.h"

namespace qv::test {

/// A clock whose time moves only when a test moves it or something sleeps; sleeps are recorded
/// and return at once.
class FakeClock final : public TClock {
public:
    std::uint64_t TickCount64() override { return tick; }
    void Sleep(std::uint32_t milliseconds) override {
        sleeps.push_back(milliseconds);
        tick += milliseconds;
    }
    TDateTime Now() override { return now; }

    void Advance(std::uint64_t milliseconds) { tick += milliseconds; }

    std::uint64_t tick = 1000;
    TDateTime now = 46000.5;  // 2025-12-09 12:00
    std::vector<std::uint32_t> sleeps;
};

/// Installs a FakeClock for the scope of a test.
class ScopedFakeClock final {
public:
    ScopedFakeClock() : m_previous(SetClock(&clock)) {}
    ~ScopedFakeClock() { SetClock(m_previous); }
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    FakeClock clock;

private:
    TClock* m_previous;
};

}  // namespace qv::test
