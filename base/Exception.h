#pragma once

#include <stdexcept>
#include <string>

namespace qv {

/// Root of every failure the system raises; carries the message shown to the user.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    explicit Exception(const char* message) : std::runtime_error(message) {}
};

/// The system's text for an errno value.
std::string SystemMessage(int error);

}  // namespace qv
