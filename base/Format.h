#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {

/// One argument of Format: an integer (with its width, so %x of -1 as a 32-bit value gives
/// FFFFFFFF), a floating-point number or a text.
class FormatArg final {
public:
    enum class Kind { Signed, Unsigned, Float, Text };

    template <std::signed_integral T>
    FormatArg(T v) : m_kind(Kind::Signed), m_int(v), m_bits(sizeof(T) * 8) {}  // NOLINT
    template <std::unsigned_integral T>
    FormatArg(T v) : m_kind(Kind::Unsigned), m_uint(v), m_bits(sizeof(T) * 8) {}  // NOLINT
    FormatArg(double v) : m_kind(Kind::Float), m_float(v) {}                      // NOLINT
    FormatArg(std::string_view v) : m_kind(Kind::Text), m_text(v) {}              // NOLINT
    FormatArg(const std::string& v) : m_kind(Kind::Text), m_text(v) {}            // NOLINT
    FormatArg(const char* v) : m_kind(Kind::Text), m_text(v) {}                   // NOLINT

    Kind GetKind() const { return m_kind; }
    std::int64_t Signed() const { return m_int; }
    std::uint64_t Unsigned() const { return m_uint; }
    double Float() const { return m_float; }
    std::string_view Text() const { return m_text; }
    int Bits() const { return m_bits; }

private:
    Kind m_kind;
    union {
        std::int64_t m_int;
        std::uint64_t m_uint;
        double m_float;
    };
    std::string_view m_text;
    int m_bits = 64;
};

/// Formats the message-text forms our resource texts use: %s %d %u %x %f, each with an optional
/// argument index ("%0:s"), "-" for left alignment, a width and a precision ("%.2f"), and "%%".
/// After an indexed item the following items take the next arguments. A malformed item, a
/// missing argument or one of the wrong kind raises qv::Exception.
std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args);

/// The text without the control characters and spaces (every byte up to 32) at either end, as
/// users paste text from anywhere. Bytes of multi-byte UTF-8 characters are never cut.
std::string_view Trimmed(std::string_view text);

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
    return FormatArgs(format, {FormatArg(args)...});
}

}  // namespace qv
