#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/CryptoBlockCiphers.h"

namespace qv {

/// Twofish (Schneier et al., 1998): 128-bit blocks, keys of 128, 192 or 256 bits; a shorter key
/// is zero-padded to the next of these lengths. Keying precomputes the four key-dependent S-boxes
/// already multiplied through the MDS matrix, so a round is sixteen table lookups.
class TCrypto_twofish final : public TCrypto_blockcipher128 {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_twofish();
    ~TCrypto_twofish() override;
    const TCrypto_cipherclass& ClassRef() const override { return Class; }

    void Wipe() override;

    /// The iterated test of the Twofish paper: 49 chained encipherments per key size.
    static bool SelfCheck();

    /// For tests: how many times this process has built the shared MDS tables (0 before the
    /// first object, 1 ever after).
    static int MdsTableBuilds();

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override;
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;

private:
    std::uint32_t m_subkeys[40];
    std::uint32_t m_sbox[4][256];
};

}  // namespace qv
