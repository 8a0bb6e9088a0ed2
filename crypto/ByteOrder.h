#pragma once

// Loads and stores of words in a given byte order, for the algorithm units. One memcpy and at most
// one byte swap: GCC turns them into a single move (and bswap) instead of byte-by-byte shifts.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qv::detail {

template <typename Word>
inline Word SwapBytes(Word w) noexcept {
    static_assert(std::is_same_v<Word, std::uint32_t> || std::is_same_v<Word, std::uint64_t>);
    if constexpr (sizeof(Word) == 4)
        return __builtin_bswap32(w);
    else
        return __builtin_bswap64(w);
}

template <std::endian Order, typename Word>
inline Word LoadWord(const std::uint8_t* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (Order != std::endian::native) w = SwapBytes(w);
    return w;
}

template <std::endian Order, typename Word>
inline void StoreWord(std::uint8_t* p, Word w) noexcept {
    if constexpr (Order != std::endian::native) w = SwapBytes(w);
    std::memcpy(p, &w, sizeof w);
}

inline std::uint32_t LoadBig32(const std::uint8_t* p) noexcept {
    return LoadWord<std::endian::big, std::uint32_t>(p);
}
inline std::uint64_t LoadBig64(const std::uint8_t* p) noexcept {
    return LoadWord<std::endian::big, std::uint64_t>(p);
}
inline std::uint32_t LoadLittle32(const std::uint8_t* p) noexcept {
    return LoadWord<std::endian::little, std::uint32_t>(p);
}
inline void StoreBig32(std::uint8_t* p, std::uint32_t w) noexcept {
    StoreWord<std::endian::big>(p, w);
}
inline void StoreBig64(std::uint8_t* p, std::uint64_t w) noexcept {
    StoreWord<std::endian::big>(p, w);
}
inline void StoreLittle32(std::uint8_t* p, std::uint32_t w) noexcept {
    StoreWord<std::endian::little>(p, w);
}

}  // namespace qv::detail
