#pragma once

// The read operations both container fuzzers drive from their input: a few bytes choose which
// reads run, in which part, so the fuzzer explores orders a real caller might use and orders it
// would not.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/SecureBytes.h"
#include "database/CryptStream.h"

namespace qv::fuzz {

/// Runs the operations chosen by ops on reader; returns the block-store entries that
/// EndReadBlock handed out. Every failure the container reports is a qv::Exception and ends the
/// run; anything else escapes and is a finding.
inline std::vector<std::int32_t> RunReadOps(TCryptStream& reader, const std::uint8_t* ops, std::size_t count,
                                            bool clear) {
    std::vector<std::int32_t> kept;
    SecureBytes buffer(4096);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t op = ops[i];
            const std::size_t amount = static_cast<std::size_t>(op >> 4) * 37;
            switch (op % 10) {
                case 0:
                    reader.ReadString(clear);
                    break;
                case 1:
                    reader.ReadBytes(clear);
                    break;
                case 2:
                    reader.ReadInt32(clear);
                    break;
                case 3:
                    reader.ReadByte(clear);
                    break;
                case 4:
                    reader.BeginReadBlock(clear);
                    break;
                case 5: {
                    std::int32_t index = 0;
                    reader.EndReadBlock(index, clear);
                    if (index > 0) kept.push_back(index);
                    break;
                }
                case 6:
                    reader.Skip(static_cast<std::int64_t>(amount), clear);
                    break;
                case 7:
                    reader.ReadData(buffer.data(), amount, clear, true);
                    break;
                case 8:
                    clear = !clear;
                    break;
                default:
                    reader.ReadString(clear);
                    break;
            }
        }
    } catch (const Exception&) {
    }
    return kept;
}

}  // namespace qv::fuzz
