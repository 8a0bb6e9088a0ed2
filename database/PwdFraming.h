#pragma once

// The two fixed values of the container's block framing. Every reader and writer of the file
// format shares them, so they live here once; changing either makes earlier files unreadable.

#include <cstddef>
#include <cstdint>

namespace qv {

/// XORed with the length of a container's first block where that length is stored in the clear,
/// so the four bytes in front of the enciphered data do not read as a small plain integer.
constexpr std::uint32_t FirstBlockMask = 0x6B3D94C7u;

/// The keystream byte for position i of an n-byte block. It depends on i only through
/// i * (n - 1 - i), which is the same for i and its mirror position n - 1 - i; that symmetry is
/// what makes ScrambleFirstBlock its own inverse.
constexpr std::uint8_t FirstBlockScrambleByte(std::size_t i, std::size_t n) noexcept {
    std::uint32_t v = static_cast<std::uint32_t>(i * (n - 1 - i)) ^ (static_cast<std::uint32_t>(n) * 0x9E3779B9u);
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    v ^= v >> 12;
    v *= 0x297A2D39u;
    v ^= v >> 15;
    return static_cast<std::uint8_t>(v);
}

/// The keyless scramble of a container's first block: reverses the bytes and XORs each with a
/// byte that depends only on its position and the block length. Applying it twice restores the
/// block: position i receives byte n-1-i XOR k(i), and the second pass brings back
/// (byte i XOR k(n-1-i)) XOR k(i), where k(i) == k(n-1-i) by construction (see
/// FirstBlockScrambleByte). It keeps the length and needs nothing but the bytes themselves.
constexpr void ScrambleFirstBlock(std::uint8_t* data, std::size_t count) noexcept {
    if (count == 0) return;
    std::size_t lo = 0;
    std::size_t hi = count - 1;
    while (lo < hi) {
        const std::uint8_t k = FirstBlockScrambleByte(lo, count);
        const std::uint8_t a = data[lo];
        data[lo] = static_cast<std::uint8_t>(data[hi] ^ k);
        data[hi] = static_cast<std::uint8_t>(a ^ k);
        ++lo;
        --hi;
    }
    if (lo == hi) data[lo] = static_cast<std::uint8_t>(data[lo] ^ FirstBlockScrambleByte(lo, count));
}

}  // namespace qv
