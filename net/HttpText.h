#pragma once

// Small text routines that the HTTP client, its response reader and the server share.

#include <string>
#include <string_view>

namespace qv::http {

/// Blanks of HTTP's grammar (RFC 9110 5.6.3): space and horizontal tab.
inline bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

/// A byte of a token (RFC 9110 5.6.2), which is what a field name is: visible ASCII but the
/// delimiters.
inline bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

inline std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

/// The value of a hexadecimal digit, -1 for any other character.
inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// text with every byte that needsEscape picks written as "%" and two upper-case hex digits.
template <class TNeedsEscape>
std::string PercentEncode(std::string_view text, TNeedsEscape needsEscape) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (needsEscape(c)) {
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qv::http
