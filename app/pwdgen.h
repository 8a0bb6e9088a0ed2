#pragma once

// The password generator: a password of a given length from up to five character classes, minus
// excluded characters, optionally shaped by a template. Keeps no state between calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

namespace res::pwdgen {
#define QV_PWDGEN_STRINGS(X)                                                                 \
    X(sInvalidPasswordTemplate, "Invalid password template: %s")                             \
    X(sCantGeneratePassword, "Cannot generate a password using the specified parameters.") \
    X(sPasswordTooLong, "The password length %d is too long; the most is %d.")
#define QV_PWDGEN_CONSTANT(ident, text) constexpr char ident[] = text;
QV_PWDGEN_STRINGS(QV_PWDGEN_CONSTANT)
#undef QV_PWDGEN_CONSTANT
}  // namespace res::pwdgen

/// Class flags of GeneratePassword; other bits are ignored.
inline constexpr std::uint8_t pgUpper = 1;
inline constexpr std::uint8_t pgLower = 2;
inline constexpr std::uint8_t pgDigits = 4;
inline constexpr std::uint8_t pgSpecial = 8;

/// The longest password GeneratePassword makes; longer requests are refused, not allocated.
inline constexpr std::int32_t kMaxPasswordLength = 10000;

/// Fills count bytes with random bytes or raises.
using TRandomSource = std::function<void(std::uint8_t* buffer, std::size_t count)>;

/// result receives exactly length bytes (empty when length < 1, without reading the template);
/// on failure it raises and result keeps its value. Template letters outside double quotes: `A`
/// upper case, `a` lower case, `9` digits, `$` symbols, `C` custom characters; quoted bytes are
/// copied. Positions without a usable letter follow a rule that puts every ticked class in the
/// password when the length allows. An empty random source means OpenSSL's (RandomBytes).
void GeneratePassword(std::string& result, std::int32_t length, std::uint8_t flags,
                      const std::string& customChars, const std::string& excludeChars,
                      const std::string& templ, const TRandomSource& random = {});

}  // namespace qv
