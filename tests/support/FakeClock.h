#pragma once

#include <cstdint>
#include <mutex>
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

/// A FakeClock for tests whose other threads read the clock too: under a lock, and a sleep
/// moves the date as well as the tick, so that waits measured in either end at once.
class ThreadedFakeClock final : public TClock {
public:
    std::uint64_t TickCount64() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_tick;
    }
    void Sleep(std::uint32_t milliseconds) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sleeps.push_back(milliseconds);
        m_tick += milliseconds;
        m_now += milliseconds / 86400000.0;
    }
    TDateTime Now() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_now;
    }
    void Advance(TDateTime days) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_now += days;
        m_tick += static_cast<std::uint32_t>(days * 86400000.0);
    }
    std::vector<std::uint32_t> Sleeps() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sleeps;
    }
    void ClearSleeps() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sleeps.clear();
    }

private:
    std::mutex m_lock;
    std::uint32_t m_tick = 1000;
    TDateTime m_now = 46000.5;
    std::vector<std::uint32_t> m_sleeps;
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
