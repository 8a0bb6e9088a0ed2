#pragma once

// How long a service asks us to wait before a request goes again: the HTTP-date and the
// Retry-After field of RFC 9110.

#include <cstdint>
#include <string_view>

#include "base/Clock.h"

namespace qv {

/// An HTTP-date (RFC 9110 5.6.7) as a UTC date-time: the IMF-fixdate "Sun, 06 Nov 1994 08:49:37
/// GMT" and the two obsolete forms that a recipient still has to read, RFC 850's "Sunday,
/// 06-Nov-94 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994". RFC 850's two-digit year is
/// the year with those digits nearest to nowUtc's that is at most 50 years after it. False, and
/// value untouched, for any other text or a date that does not exist.
bool TryHttpDateToDateTime(std::string_view text, TDateTime nowUtc, TDateTime& value);

/// The wait that a Retry-After value asks for (RFC 9110 10.2.3), in milliseconds: its
/// delay-seconds, or its HTTP-date less nowUtc (0 for a date that is not after nowUtc). Values
/// too large to count come out as the largest count, never wrapped; the caller caps them. False
/// for a value of neither form.
bool TryRetryAfterToMilliseconds(std::string_view value, TDateTime nowUtc, std::uint64_t& milliseconds);

}  // namespace qv
