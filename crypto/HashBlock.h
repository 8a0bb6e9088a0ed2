#pragma once

// Internal to the digest units: the Merkle-Damgard frame that MD5 and the SHA family share
// (bit count, block buffer, padding, output byte order) around an algorithm's compression.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/SecureBytes.h"
#include "crypto/ByteOrder.h"
#include "crypto/CryptoBase.h"

namespace qv::detail {

/// Runs the compression over count whole blocks at blocks, adding into the chaining state. It
/// zeroes any message schedule of its own before returning.
template <typename Word>
using TCompressFn = void (*)(Word* state, const std::uint8_t* blocks, std::size_t count) noexcept;

/// Bit count, block buffer and chaining state of a digest whose message is padded with 0x80,
/// zeros and a bit count of two words at the end of the last block. Order is the byte order of
/// both that count and the words of the digest put out.
///
/// Invariant: the buffer holds zeros from the fill index on, so padding needs only the 0x80.
template <typename Word, std::size_t StateWords, std::size_t BlockBytes, std::endian Order, TCompressFn<Word> Compress>
class THashBlock {
public:
    static constexpr std::size_t kCountBytes = 2 * sizeof(Word);

    void Wipe() noexcept {
        SecureWipe(&m_countHigh, sizeof m_countHigh);
        SecureWipe(&m_countLow, sizeof m_countLow);
        SecureWipe(&m_index, sizeof m_index);
        SecureWipe(m_state, sizeof m_state);
        SecureWipe(m_buffer, sizeof m_buffer);
    }

    void Start(const Word (&initial)[StateWords]) noexcept {
        Wipe();
        std::memcpy(m_state, initial, sizeof m_state);
    }

    void Add(const void* data, std::uint32_t size) noexcept {
        // The count is kept modulo 2^(2 * word bits); size * 8 needs 35 bits, so with 32-bit
        // words its top 3 bits go straight to the high word.
        const std::uint64_t bits = std::uint64_t{size} << 3;
        const Word low = m_countLow + static_cast<Word>(bits);
        Word high = m_countHigh + (low < m_countLow ? 1 : 0);
        if constexpr (sizeof(Word) < sizeof bits) high += static_cast<Word>(bits >> (8 * sizeof(Word)));
        m_countLow = low;
        m_countHigh = high;
        // An empty text may come with a null pointer, which memcpy must not see.
        if (size == 0) return;

        const auto* in = static_cast<const std::uint8_t*>(data);
        if (m_index != 0) {
            const std::size_t room = BlockBytes - m_index;
            if (size < room) {
                std::memcpy(m_buffer + m_index, in, size);
                m_index += size;
                return;
            }
            std::memcpy(m_buffer + m_index, in, room);
            in += room;
            size -= static_cast<std::uint32_t>(room);
            CompressBuffer();
        }
        // Whole blocks go from the caller's buffer to the compression without a copy here.
        const std::size_t blocks = size / BlockBytes;
        if (blocks != 0) {
            Compress(m_state, in, blocks);
            in += blocks * BlockBytes;
            size -= static_cast<std::uint32_t>(blocks * BlockBytes);
        }
        if (size != 0) std::memcpy(m_buffer, in, size);
        m_index = size;
    }

    /// Pads, compresses the last block(s) and writes outBytes of the state; the caller wipes.
    void Finish(void* digest, std::size_t outBytes) noexcept {
        m_buffer[m_index] = 0x80;
        // The count must fit behind the 0x80; if it does not, it goes in a block of its own.
        if (m_index >= BlockBytes - kCountBytes) CompressBuffer();
        std::uint8_t* count = m_buffer + BlockBytes - kCountBytes;
        // FIPS 180-4 5.1 puts the high word first; RFC 1321 3.2 the low word.
        if constexpr (Order == std::endian::big) {
            StoreWord<Order>(count, m_countHigh);
            StoreWord<Order>(count + sizeof(Word), m_countLow);
        } else {
            StoreWord<Order>(count, m_countLow);
            StoreWord<Order>(count + sizeof(Word), m_countHigh);
        }
        CompressBuffer();
        auto* out = static_cast<std::uint8_t*>(digest);
        for (std::size_t i = 0; i < outBytes / sizeof(Word); ++i) StoreWord<Order>(out + i * sizeof(Word), m_state[i]);
    }

private:
    void CompressBuffer() noexcept {
        Compress(m_state, m_buffer, 1);
        // The object keeps no message bytes once their block is used.
        std::memset(m_buffer, 0, sizeof m_buffer);
        m_index = 0;
    }

    Word m_countHigh = 0;
    Word m_countLow = 0;
    std::uint32_t m_index = 0;
    Word m_state[StateWords] = {};
    std::uint8_t m_buffer[BlockBytes] = {};
};

struct TKnownAnswer {
    std::string_view text;
    std::string_view hex;  ///< the published digest of text, lower case
};

/// The body of every SelfCheck: digests each text in one instance of the class and compares.
inline bool RunSelfCheck(const TCrypto_hashclass& hashClass, const TKnownAnswer (&answers)[2]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t size = static_cast<std::size_t>(hashClass.DigestBits / 8);
    std::uint8_t digest[64];
    const auto hash = hashClass.Create();
    bool ok = true;
    for (const TKnownAnswer& answer : answers) {
        hash->BeginDigest();
        hash->AddText(answer.text);
        hash->EndDigest(digest);
        if (answer.hex.size() != 2 * size) return false;
        for (std::size_t i = 0; i < size; ++i)
            if (answer.hex[2 * i] != kDigits[digest[i] >> 4] || answer.hex[2 * i + 1] != kDigits[digest[i] & 15])
                ok = false;
    }
    return ok;
}

}  // namespace qv::detail
