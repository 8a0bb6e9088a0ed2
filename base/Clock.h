#pragma once

#include <cstdint>

namespace qv {

/// Days since 1899-12-30, the time of day as the fraction.
using TDateTime = double;

/// Time and waiting, injected so that tests of delays and time-outs run without real time.
class TClock {
public:
    virtual ~TClock() = default;
    /// Milliseconds from an arbitrary start; 64 bits never wrap.
    virtual std::uint64_t TickCount64() = 0;
    /// The same counter cut to 32 bits, wrapping at 2^32; compare by subtraction.
    std::uint32_t TickCount() { return static_cast<std::uint32_t>(TickCount64()); }
    virtual void Sleep(std::uint32_t milliseconds) = 0;
    /// The local date and time.
    virtual TDateTime Now() = 0;
};

/// The process-wide clock: the system's unless a test installed its own.
TClock& Clock();
/// Installs clock (not owned); nullptr restores the system clock. Returns the previous one.
TClock* SetClock(TClock* clock);

}  // namespace qv
