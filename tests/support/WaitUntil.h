#pragma once

// Waits for what a server's own threads do: polls a condition for a bounded time of the real clock.
//
//     EXPECT_TRUE(qv::test::WaitUntil([&] { return server.ConnectionCount() == 0; }));

#include <chrono>
#include <functional>
#include <thread>

namespace qv::test {

/// True as soon as condition holds; false when it still does not after limit.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace qv::test
