#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CryptoBlockCiphers.h"

namespace qv {

/// DES of FIPS 46-3: the key schedule and the block functions that triple DES is built from.
/// It adds no virtual operation; a concrete class keys its schedules and picks the functions.
///
/// Blocks follow FIPS 46-3 byte order: byte 0 carries bits 1 to 8 of the block.
class TCrypto_customdes : public TCrypto_blockcipher64 {
protected:
    /// One DES key schedule: for each of the 16 rounds, two words holding the eight 6-bit
    /// groups of the 48-bit subkey, each group in the low six bits of a byte, laid out to be
    /// xored straight onto the (rotated) right half: word 0 groups 1, 3, 5, 7 from the top byte
    /// down, word 1 groups 2, 4, 6, 8.
    struct TSchedule {
        std::uint32_t words[32];
    };

    TCrypto_customdes() = default;

    /// Builds the schedule of the 8 key bytes at key; the parity bits (the low bit of each
    /// byte) are ignored, as in DES.
    static void ExpandSchedule(const std::uint8_t* key, TSchedule& schedule) noexcept;

    /// Single DES over count blocks; in == out is allowed.
    static void EncipherBlocks(const TSchedule& k, const std::uint8_t* in, std::uint8_t* out,
                               std::size_t count) noexcept;
    static void DecipherBlocks(const TSchedule& k, const std::uint8_t* in, std::uint8_t* out,
                               std::size_t count) noexcept;

    /// E(k3) D(k2) E(k1) over count blocks, and its inverse D(k1) E(k2) D(k3). The initial and
    /// final permutations between the three passes cancel, so they run once per block.
    static void EdeEncipherBlocks(const TSchedule& k1, const TSchedule& k2, const TSchedule& k3, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t count) noexcept;
    static void EdeDecipherBlocks(const TSchedule& k1, const TSchedule& k2, const TSchedule& k3, const std::uint8_t* in,
                                  std::uint8_t* out, std::size_t count) noexcept;
};

/// Triple DES, encrypt-decrypt-encrypt. A key of up to 128 bits is two-key triple DES (K3 =
/// K1); a longer one is padded with zeros to 192 bits, so a 160-bit key ends K3 with four zero
/// bytes.
class TCrypto_3des final : public TCrypto_customdes {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_3des();
    ~TCrypto_3des() override;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Wipe() override;

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override;
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count, std::uint8_t* chain) override;

private:
    TSchedule m_schedules[3];  // K1, K2, K3
};

}  // namespace qv
