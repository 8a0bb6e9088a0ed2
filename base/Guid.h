#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv {

/// A GUID as the 16 bytes that files store, in memory order: the first three fields
/// (32, 16 and 16 bits) little-endian, then 8 bytes.
struct TGuid {
    std::uint8_t Bytes[16] = {};

    friend bool operator==(const TGuid& a, const TGuid& b);
};

/// A new random (version 4) GUID from the system's random source; raises qv::Exception with the
/// system's message when none can be had.
TGuid NewGuid();
bool IsNullGuid(const TGuid& guid);
bool SameGuid(const TGuid& a, const TGuid& b);
/// Compares the 16 bytes in memory order as unsigned bytes: the difference of the first
/// unequal pair, 0 when equal.
int CompareGuids(const TGuid& a, const TGuid& b);
/// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, fields as numbers.
std::string GuidToString(const TGuid& guid);
/// Parses the form GuidToString makes (either case); returns false when text is not one.
bool TryStringToGuid(std::string_view text, TGuid& guid);

inline constexpr TGuid kNullGuid{};

/// Hashes a GUID for unordered containers: its two halves mixed (random GUIDs are uniform).
struct TGuidHash {
    std::size_t operator()(const TGuid& guid) const noexcept {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, guid.Bytes, 8);
        std::memcpy(&b, guid.Bytes + 8, 8);
        return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
    }
};

}  // namespace qv
