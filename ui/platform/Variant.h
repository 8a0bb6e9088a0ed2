#pragma once

// The value type of the settings store: null, a 32- or 64-bit integer, a double, a date-time, a
// Boolean or a text. It knows which one it holds, because the store writes each kind with its own
// type letter and reads the letter back into the same kind. Qt-free, so that the store and its
// tests need no widgets.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/Clock.h"
#include "base/Exception.h"

namespace qv {

#define QV_VARIANTS_STRINGS(X)                                                      \
    X(sInvalidVarCast, "Could not convert variant of type (%s) into type (%s)")     \
    X(sVarOverflow, "Overflow while converting variant of type (%s) into type (%s)")
namespace res::variants {
#define QV_VARIANTS_CONSTANT(ident, text) constexpr char ident[] = text;
QV_VARIANTS_STRINGS(QV_VARIANTS_CONSTANT)
#undef QV_VARIANTS_CONSTANT
}  // namespace res::variants

/// A conversion a value cannot make (a null or a text that is no number into a number).
class EVariantError : public Exception {
public:
    using Exception::Exception;
};

/// A date-time inside a TVariant: its own type, since TDateTime is a plain double and the store
/// writes the two under different letters.
struct TVarDateTime {
    TDateTime Value = 0;
    friend bool operator==(const TVarDateTime&, const TVarDateTime&) = default;
};

enum class TVarType { Null, Int32, Int64, Double, DateTime, Bool, String };

class TVariant final {
public:
    /// Null.
    TVariant() = default;
    TVariant(std::int32_t value) : m_value(value) {}             // NOLINT: implicit like the values it stands for
    TVariant(std::int64_t value) : m_value(value) {}             // NOLINT
    TVariant(double value) : m_value(value) {}                   // NOLINT
    TVariant(TVarDateTime value) : m_value(value) {}             // NOLINT
    TVariant(bool value) : m_value(value) {}                     // NOLINT
    TVariant(std::string value) : m_value(std::move(value)) {}   // NOLINT
    TVariant(std::string_view value) : m_value(std::string(value)) {}  // NOLINT
    /// Without it a literal would become a Boolean.
    TVariant(const char* value) : m_value(std::string(value)) {}  // NOLINT

    static TVariant DateTime(TDateTime value) { return TVariant(TVarDateTime{value}); }

    TVarType Type() const { return static_cast<TVarType>(m_value.index()); }
    bool IsNull() const { return Type() == TVarType::Null; }

    // Conversions. Numbers convert among themselves (a double is rounded half to even for an
    // integer), a Boolean is 1 or 0, a text is parsed with the user's number format. A null, a
    // text that does not parse or a value out of range raises EVariantError.
    std::int32_t AsInt32() const;
    std::int64_t AsInt64() const;
    double AsDouble() const;
    TDateTime AsDateTime() const;
    /// A number is true when not 0; a text is "true"/"false" (any case) or a number.
    bool AsBool() const;
    /// Null gives '' (the settings store writes a null as an empty text); numbers and dates in
    /// the user's format; a Boolean as "True" or "False".
    std::string AsString() const;

    /// The same kind and the same value (a 32-bit 5 is not a 64-bit 5).
    friend bool operator==(const TVariant&, const TVariant&) = default;

    /// "Null", "Integer", "Int64", "Double", "Date", "Boolean", "String".
    static const char* TypeName(TVarType type);

private:
    std::variant<std::monostate, std::int32_t, std::int64_t, double, TVarDateTime, bool, std::string> m_value;
};

}  // namespace qv
