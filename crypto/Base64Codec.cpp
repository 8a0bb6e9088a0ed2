/*
 * Converts between bytes and Base64 text with the standard 64-character alphabet and "=" padding.
 * Encoding turns each 3-byte group into 4 characters and pads a 1- or 2-byte remainder. Decoding
 * reads whole 4-character groups through a 256-entry table built at compile time, and carries slot
 * values from group to group for characters the table does not know. The text wrappers size a
 * std::string from the input length and let the buffer functions fill it.
 */
#include "crypto/Base64Codec.h"

#include <array>

namespace qv {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kPad = 255;   // the value of "="
constexpr std::uint8_t kKeep = 254;  // a character outside the alphabet

// Every entry starts as kKeep, then the 64 alphabet characters get 0..63 and "=" gets kPad;
// neither marker can be mistaken for a 6-bit value.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kKeep;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    table['='] = kPad;
    return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::int32_t Base64EncodeBuf(const void* in, void* out, std::int32_t size) {
    if (size <= 0) return 0;
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<char*>(out);
    // Example: size 4 gives whole = 1 and remainder 1, so four characters, then two more and "==",
    // 8 in all.
    const std::int32_t whole = size / 3;
    for (std::int32_t g = 0; g < whole; ++g, src += 3) {
        *dst++ = kAlphabet[src[0] >> 2];
        *dst++ = kAlphabet[((src[0] & 3) << 4) | (src[1] >> 4)];
        *dst++ = kAlphabet[((src[1] & 15) << 2) | (src[2] >> 6)];
        *dst++ = kAlphabet[src[2] & 63];
    }
    switch (size % 3) {
        case 1:
            *dst++ = kAlphabet[src[0] >> 2];
            *dst++ = kAlphabet[(src[0] & 3) << 4];
            *dst++ = '=';
            *dst++ = '=';
            break;
        case 2:
            *dst++ = kAlphabet[src[0] >> 2];
            *dst++ = kAlphabet[((src[0] & 3) << 4) | (src[1] >> 4)];
            *dst++ = kAlphabet[(src[1] & 15) << 2];
            *dst++ = '=';
            break;
        default:
            break;
    }
    return static_cast<std::int32_t>(dst - static_cast<char*>(out));
}

std::string Base64EncodeText(std::string_view bytes) {
    // Exactly the encoder's output length: 5 bytes give (5 + 2) / 3 * 4 = 8 characters, so no
    // resize follows.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    Base64EncodeBuf(bytes.data(), out.data(), static_cast<std::int32_t>(bytes.size()));
    return out;
}

std::int32_t Base64DecodeBuf(const void* text, void* out, std::int32_t size) {
    if (size <= 0) return 0;
    const auto* src = static_cast<const unsigned char*>(text);
    auto* dst = static_cast<std::uint8_t*>(out);
    // s lives across groups, so a slot whose character is not in the alphabet keeps the previous
    // group's value.
    std::uint8_t s[4] = {0, 0, 0, 0};
    for (std::int32_t g = 0; g < size / 4; ++g, src += 4) {
        for (int k = 0; k < 4; ++k) {
            const std::uint8_t v = kDecode[src[k]];
            if (v != kKeep) s[k] = v;
        }
        // A "=" in s0 or s1 is not a valid group, but its low bits still make a byte; the
        // arithmetic keeps only the low 8 bits as the lenient decoder always has.
        *dst++ = static_cast<std::uint8_t>((s[0] << 2) | (s[1] >> 4));
        // Example: "QQ==" gives s = {16, 16, kPad, kPad}, writes (16 << 2) | (16 >> 4) = 65 and
        // stops this group here, so the call returns 1.
        if (s[2] == kPad) continue;
        *dst++ = static_cast<std::uint8_t>((s[1] << 4) | (s[2] >> 2));
        if (s[3] == kPad) continue;
        *dst++ = static_cast<std::uint8_t>((s[2] << 6) | s[3]);
    }
    return static_cast<std::int32_t>(dst - static_cast<std::uint8_t*>(out));
}

std::string Base64DecodeText(std::string_view text) {
    // Room for the most bytes the whole groups can give; the resize cuts it to what the padding
    // left.
    std::string out(text.size() / 4 * 3, '\0');
    out.resize(
        static_cast<std::size_t>(Base64DecodeBuf(text.data(), out.data(), static_cast<std::int32_t>(text.size()))));
    return out;
}

}  // namespace qv
