#pragma once

// What a test reads from a failure: its message, and that the message gives no secret away.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace qv::test {

/// The message of what fn raises; fails the test when it raises nothing.
template <typename TFn>
std::string FailureOf(TFn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    ADD_FAILURE() << "nothing raised";
    return {};
}

/// Every token, code and secret the fake services issue contains "secret"; the name of the
/// header that carries a token must not show either.
inline void ExpectNoSecret(const std::string& text) {
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
}

}  // namespace qv::test
