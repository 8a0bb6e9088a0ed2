#pragma once

// A deliberately plain second model of the Tea block cipher, for cross-checking the product's
// implementation in tests. It was written separately from the product code and transcribes the
// steps literally: big-endian words read byte by byte, 32-bit unsigned arithmetic, 32 rounds in
// the stated order. Note the round function is not the published TEA one, so published TEA
// vectors and libraries do not apply.

#include <cstdint>

namespace qv::test {

namespace tea_reference_detail {

inline std::uint32_t ReadBigEndian(const std::uint8_t* p) {
    std::uint32_t w = 0;
    w = w | (static_cast<std::uint32_t>(p[0]) << 24);
    w = w | (static_cast<std::uint32_t>(p[1]) << 16);
    w = w | (static_cast<std::uint32_t>(p[2]) << 8);
    w = w | (static_cast<std::uint32_t>(p[3]) << 0);
    return w;
}

inline void WriteBigEndian(std::uint32_t w, std::uint8_t* p) {
    p[0] = static_cast<std::uint8_t>((w >> 24) & 0xFFu);
    p[1] = static_cast<std::uint8_t>((w >> 16) & 0xFFu);
    p[2] = static_cast<std::uint8_t>((w >> 8) & 0xFFu);
    p[3] = static_cast<std::uint8_t>((w >> 0) & 0xFFu);
}

inline constexpr std::uint32_t kDelta = 0x9E3779B9u;
inline constexpr std::uint32_t kDecryptStartSum = 0xC6EF3720u;  // 32 * kDelta modulo 2^32

}  // namespace tea_reference_detail

/// key: 16 bytes (callers zero-pad shorter keys); in/out: one 8-byte block; in == out allowed.
inline void TeaReferenceEncrypt(const std::uint8_t key[16], const std::uint8_t in[8], std::uint8_t out[8]) {
    using namespace tea_reference_detail;

    // Key words k0..k3 from key bytes 0-3, 4-7, 8-11, 12-15, big-endian.
    const std::uint32_t k0 = ReadBigEndian(key + 0);
    const std::uint32_t k1 = ReadBigEndian(key + 4);
    const std::uint32_t k2 = ReadBigEndian(key + 8);
    const std::uint32_t k3 = ReadBigEndian(key + 12);

    // x from block bytes 0-3, y from bytes 4-7, big-endian.
    std::uint32_t x = ReadBigEndian(in + 0);
    std::uint32_t y = ReadBigEndian(in + 4);

    std::uint32_t sum = 0;
    for (int round = 0; round < 32; ++round) {
        sum = sum + kDelta;
        x = x + ((y << 4) + (y ^ k0) + ((y >> 5) ^ sum) + k1);
        y = y + ((x << 4) + (x ^ k2) + ((x >> 5) ^ sum) + k3);
    }

    WriteBigEndian(x, out + 0);
    WriteBigEndian(y, out + 4);
}

/// key: 16 bytes (callers zero-pad shorter keys); in/out: one 8-byte block; in == out allowed.
inline void TeaReferenceDecrypt(const std::uint8_t key[16], const std::uint8_t in[8], std::uint8_t out[8]) {
    using namespace tea_reference_detail;

    const std::uint32_t k0 = ReadBigEndian(key + 0);
    const std::uint32_t k1 = ReadBigEndian(key + 4);
    const std::uint32_t k2 = ReadBigEndian(key + 8);
    const std::uint32_t k3 = ReadBigEndian(key + 12);

    std::uint32_t x = ReadBigEndian(in + 0);
    std::uint32_t y = ReadBigEndian(in + 4);

    std::uint32_t sum = kDecryptStartSum;
    for (int round = 0; round < 32; ++round) {
        y = y - ((x << 4) + (x ^ k2) + ((x >> 5) ^ sum) + k3);
        x = x - ((y << 4) + (y ^ k0) + ((y >> 5) ^ sum) + k1);
        sum = sum - kDelta;
    }

    WriteBigEndian(x, out + 0);
    WriteBigEndian(y, out + 4);
}

}  // namespace qv::test
