#pragma once

// Holds a server's handler until the test lets it go, so a test can keep a worker busy for as
// long as it needs. Opened at the latest when it goes out of scope: a failing test never leaves a
// worker blocked (declare it after the server, so it goes first).
//
//     qv::test::Gate gate;
//     handler: gate.Pass();          test: ASSERT_TRUE(gate.Reached()); ...; gate.Open();

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::test {

class Gate final {
public:
    Gate() = default;
    ~Gate() { Open(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    /// Called by the handler: waits until the gate is open.
    void Pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    /// A handler has come to the gate (a generous bound that only a broken build reaches).
    bool Reached() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_reached; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_reached = false;
};

}  // namespace qv::test
