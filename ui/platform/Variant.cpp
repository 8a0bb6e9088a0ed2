/*
 * Converts the value a TVariant holds into integers, doubles, date-times, booleans and strings.
 * Each As method switches on Type() and reads the matching alternative of m_value. Text is parsed
 * with the locale helpers, and doubles are rounded half to even. A conversion that cannot be made
 * throws EVariantError through CastError, and one outside the target's range through
 * OverflowError; both name the two types by TypeName.
 */
#include "ui/platform/Variant.h"

#include <cmath>
#include <limits>

#include "base/Format.h"
#include "base/Locale.h"

namespace qv {

namespace {

[[noreturn]] void CastError(TVarType from, TVarType to) {
    throw EVariantError(Format(res::variants::sInvalidVarCast, TVariant::TypeName(from), TVariant::TypeName(to)));
}

[[noreturn]] void OverflowError(TVarType from, TVarType to) {
    throw EVariantError(Format(res::variants::sVarOverflow, TVariant::TypeName(from), TVariant::TypeName(to)));
}

// Whole numbers from a double, rounded half to even (the rounding of the program's number
// conversions); NaN and values beyond 64 bits do not convert.
std::int64_t RoundedInt64(double value, TVarType from, TVarType to) {
    // nearbyint rounds in the current rounding mode, by default to nearest with halves to even:
    // 2.5 gives 2 and 3.5 gives 4.
    const double rounded = std::nearbyint(value);
    // Written as a negated range test so that NaN, which fails every comparison, also counts as
    // overflow. -2^63 passes and 2^63 does not.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) OverflowError(from, to);
    return static_cast<std::int64_t>(rounded);
}

bool ParseInt64(std::string_view text, std::int64_t& value) {
    std::int32_t small = 0;
    // Text within 32-bit range parses as an integer first; anything larger, or written with an
    // exponent, goes through the float parse.
    if (TryStrToInt(text, small)) {
        value = small;
        return true;
    }
    double number = 0;
    // Only whole numbers: TryStrToFloat also takes fractions, which are no integer text.
    if (!TryStrToFloat(text, number) || number != std::floor(number) || std::fabs(number) >= 9223372036854775808.0)
        return false;
    value = static_cast<std::int64_t>(number);
    return true;
}

}  // namespace

const char* TVariant::TypeName(TVarType type) {
    switch (type) {
        case TVarType::Null: return "Null";
        case TVarType::Int32: return "Integer";
        case TVarType::Int64: return "Int64";
        case TVarType::Double: return "Double";
        case TVarType::DateTime: return "Date";
        case TVarType::Bool: return "Boolean";
        case TVarType::String: return "String";
    }
    // Reached only for a type outside the named cases.
    return "Unknown";
}

std::int64_t TVariant::AsInt64() const {
    switch (Type()) {
        case TVarType::Int32: return std::get<std::int32_t>(m_value);
        case TVarType::Int64: return std::get<std::int64_t>(m_value);
        // Double and date-time values are rounded half to even, so 2.5 gives 2; beyond 64 bits
        // they raise an overflow error.
        case TVarType::Double: return RoundedInt64(std::get<double>(m_value), Type(), TVarType::Int64);
        case TVarType::DateTime: return RoundedInt64(std::get<TVarDateTime>(m_value).Value, Type(), TVarType::Int64);
        case TVarType::Bool: return std::get<bool>(m_value) ? 1 : 0;
        case TVarType::String: {
            std::int64_t value = 0;
            if (!ParseInt64(std::get<std::string>(m_value), value)) CastError(Type(), TVarType::Int64);
            return value;
        }
        // Null has no number and falls through to the cast error.
        case TVarType::Null: break;
    }
    CastError(Type(), TVarType::Int64);
}

std::int32_t TVariant::AsInt32() const {
    if (Type() == TVarType::Null) CastError(Type(), TVarType::Int32);
    std::int64_t value = 0;
    try {
        // Any failure of the 64-bit conversion, its overflow included, is reported as a cast to
        // Integer. A double of 1e20 raises a cast error, while 3e9 converts and then fails the
        // range check below with an overflow error.
        value = AsInt64();
    } catch (const EVariantError&) {
        CastError(Type(), TVarType::Int32);
    }
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        OverflowError(Type(), TVarType::Int32);
    return static_cast<std::int32_t>(value);
}

double TVariant::AsDouble() const {
    switch (Type()) {
        case TVarType::Int32: return std::get<std::int32_t>(m_value);
        // Above 2^53 a 64-bit integer may not convert exactly.
        case TVarType::Int64: return static_cast<double>(std::get<std::int64_t>(m_value));
        case TVarType::Double: return std::get<double>(m_value);
        case TVarType::DateTime: return std::get<TVarDateTime>(m_value).Value;
        case TVarType::Bool: return std::get<bool>(m_value) ? 1 : 0;
        case TVarType::String: {
            double value = 0;
            if (!TryStrToFloat(std::get<std::string>(m_value), value)) CastError(Type(), TVarType::Double);
            return value;
        }
        case TVarType::Null: break;
    }
    CastError(Type(), TVarType::Double);
}

TDateTime TVariant::AsDateTime() const {
    // Text is parsed as a date and time rather than as a number, while every numeric kind gives
    // its double as the date value.
    if (Type() == TVarType::String) {
        TDateTime value = 0;
        if (!TryStrToDateTime(std::get<std::string>(m_value), value)) CastError(Type(), TVarType::DateTime);
        return value;
    }
    if (Type() == TVarType::Null) CastError(Type(), TVarType::DateTime);
    return AsDouble();
}

bool TVariant::AsBool() const {
    switch (Type()) {
        case TVarType::Bool: return std::get<bool>(m_value);
        case TVarType::String: {
            const std::string& text = std::get<std::string>(m_value);
            // "true" and "false" in any ASCII case are checked first, then any number, where
            // non-zero means true.
            if (SameTextAscii(text, "true")) return true;
            if (SameTextAscii(text, "false")) return false;
            double value = 0;
            if (!TryStrToFloat(text, value)) CastError(Type(), TVarType::Bool);
            return value != 0;
        }
        case TVarType::Null: CastError(Type(), TVarType::Bool);
        // Integers, doubles and date-times are true when non-zero, through AsDouble.
        default: return AsDouble() != 0;
    }
}

std::string TVariant::AsString() const {
    switch (Type()) {
        // Null reads as empty text rather than an error, unlike every other As method.
        case TVarType::Null: return {};
        case TVarType::Int32: return std::to_string(std::get<std::int32_t>(m_value));
        case TVarType::Int64: return std::to_string(std::get<std::int64_t>(m_value));
        case TVarType::Double: return FloatToStrGeneral(std::get<double>(m_value));
        case TVarType::DateTime: return DateTimeToStr(std::get<TVarDateTime>(m_value).Value);
        // Booleans are written as "True" and "False", which AsBool reads back.
        case TVarType::Bool: return std::get<bool>(m_value) ? "True" : "False";
        case TVarType::String: return std::get<std::string>(m_value);
    }
    return {};
}

}  // namespace qv
