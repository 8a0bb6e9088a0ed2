/*
 * Implements Format's small printf-like language. FormatArgs walks the format once, copying plain
 * text and, for each % item, reading an optional index, alignment, width and precision before
 * converting one FormatArg according to its kind. A running argument position serves items without
 * an index, and an index resets it, so the items after an indexed one continue from there. Every
 * malformed or mismatched item ends in Invalid, which throws Exception.
 */
#include "base/Format.h"

#include <cstdio>
#include <vector>

#include "base/Exception.h"

namespace qv {

namespace res::format {
constexpr char sInvalidFormat[] = "Format '%s' invalid or incompatible with argument";
}

namespace {

// The message is the resource text with its single %s replaced by the offending format.
[[noreturn]] void Invalid(std::string_view format) {
    // Built by hand: raising through Format itself could recurse on a bad resource text.
    const std::string_view text(res::format::sInvalidFormat);
    const std::size_t at = text.find("%s");
    std::string message(text.substr(0, at));
    message.append(format).append(text.substr(at + 2));
    throw Exception(message);
}

// Builds the digits from the lowest up; the do loop makes 0 give "0".
std::string Digits(std::uint64_t value, int base) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[value % base]);
        value /= base;
    } while (value != 0);
    return out;
}

}  // namespace

std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> argList) {
    // Copied into a vector so that arguments can be taken by index.
    const std::vector<FormatArg> args(argList);
    std::string out;
    std::size_t next = 0;
    std::size_t i = 0;
    // Reads decimal digits at i into value and returns whether any were read; stopping above
    // 100000 keeps the next multiply-and-add far from int overflow, so an absurd width or index is
    // reported as invalid.
    const auto readNumber = [&](int& value) {
        bool any = false;
        value = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            if (value > 100000) Invalid(format);
            value = value * 10 + (format[i++] - '0');
            any = true;
        }
        return any;
    };
    while (i < format.size()) {
        const char c = format[i++];
        if (c != '%') {
            out += c;
            continue;
        }
        // A '%' at the very end has no conversion letter.
        if (i >= format.size()) Invalid(format);
        if (format[i] == '%') {
            out += '%';
            ++i;
            continue;
        }
        bool leftAlign = false;
        int width = 0;
        int precision = -1;
        const std::size_t specStart = i;
        int number = 0;
        // Digits followed by ':' are an argument index, as in "%1:s"; digits without ':' are a
        // width, so i goes back to read them again as such.
        if (readNumber(number) && i < format.size() && format[i] == ':') {
            next = static_cast<std::size_t>(number);
            ++i;
        } else {
            i = specStart;
        }
        if (i < format.size() && format[i] == '-') {
            leftAlign = true;
            ++i;
        }
        readNumber(width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            if (!readNumber(precision)) Invalid(format);
        }
        // Both the end of the format and an argument position past the last argument are invalid
        // here.
        if (i >= format.size() || next >= args.size()) Invalid(format);
        const char conv = static_cast<char>(format[i++] | 0x20);  // the letter in either case
        const FormatArg& arg = args[next++];
        std::string item;
        switch (conv) {
            case 's':
                if (arg.GetKind() != FormatArg::Kind::Text) Invalid(format);
                item = arg.Text();
                // Precision cuts a text to at most that many bytes.
                if (precision >= 0 && item.size() > static_cast<std::size_t>(precision)) item.resize(precision);
                break;
            case 'd':
            case 'u': {
                bool negative = false;
                std::uint64_t magnitude = 0;
                if (arg.GetKind() == FormatArg::Kind::Signed) {
                    negative = arg.Signed() < 0;
                    // The magnitude is taken in unsigned arithmetic so that the lowest int64
                    // value, whose signed negation overflows, still comes out right.
                    magnitude = negative ? 0 - static_cast<std::uint64_t>(arg.Signed()) : arg.Signed();
                } else if (arg.GetKind() == FormatArg::Kind::Unsigned) {
                    magnitude = arg.Unsigned();
                } else {
                    Invalid(format);
                }
                item = Digits(magnitude, 10);
                // Zeros pad the digits before the sign is added: %.3d of -5 gives -005.
                if (precision > 0 && item.size() < static_cast<std::size_t>(precision))
                    item.insert(0, precision - item.size(), '0');
                if (negative) item.insert(item.begin(), '-');
                break;
            }
            case 'x': {
                std::uint64_t value = 0;
                if (arg.GetKind() == FormatArg::Kind::Signed) {
                    value = static_cast<std::uint64_t>(arg.Signed());
                    // A negative value is cut to its own width: an int32 -1 gives FFFFFFFF, while
                    // an int64 -1 keeps sixteen F digits.
                    if (arg.Bits() < 64) value &= (std::uint64_t{1} << arg.Bits()) - 1;
                } else if (arg.GetKind() == FormatArg::Kind::Unsigned) {
                    value = arg.Unsigned();
                } else {
                    Invalid(format);
                }
                item = Digits(value, 16);
                if (precision > 0 && item.size() < static_cast<std::size_t>(precision))
                    item.insert(0, precision - item.size(), '0');
                break;
            }
            case 'f': {
                double value = 0;
                if (arg.GetKind() == FormatArg::Kind::Float)
                    value = arg.Float();
                else if (arg.GetKind() == FormatArg::Kind::Signed)
                    value = static_cast<double>(arg.Signed());
                else if (arg.GetKind() == FormatArg::Kind::Unsigned)
                    value = static_cast<double>(arg.Unsigned());
                else
                    Invalid(format);
                // Without a precision two decimals are written; more than 18 is refused.
                if (precision < 0) precision = 2;
                if (precision > 18) Invalid(format);
                char buf[512];
                // The decimal separator follows the process's C locale; a result that does not fit
                // the 512 bytes counts as invalid.
                const int n = std::snprintf(buf, sizeof buf, "%.*f", precision, value);
                if (n < 0 || n >= static_cast<int>(sizeof buf)) Invalid(format);
                item.assign(buf, n);
                break;
            }
            default:
                Invalid(format);
        }
        // Width pads with spaces on the left, or on the right after '-': %-5d of 42 gives "42"
        // followed by three spaces.
        if (item.size() < static_cast<std::size_t>(width)) {
            const std::string pad(width - item.size(), ' ');
            item = leftAlign ? item + pad : pad + item;
        }
        out += item;
    }
    return out;
}

// Bytes are compared as unsigned so that UTF-8 lead and continuation bytes, all 128 or above, are
// never taken for blanks.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return text;
}

}  // namespace qv
