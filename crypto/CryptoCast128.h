#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CryptoBase.h"
#include "crypto/CryptoBlockCiphers.h"

namespace qv {

/// CAST-128 of RFC 2144: 64-bit blocks read as two big-endian halves, keys of 8 to 128 bits
/// padded with zero bytes to 16; 12 rounds for keys of at most 80 bits, else 16.
class TCrypto_cast128 final : public TCrypto_blockcipher64 {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_cast128();
    ~TCrypto_cast128() override;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Wipe() override;
    /// 12 or 16 while keyed, 0 after Wipe.
    std::uint32_t Rounds() const { return m_rounds; }

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override;
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;

private:
    std::uint32_t m_masking[16] = {};
    std::uint32_t m_rotation[16] = {};  ///< only the low 5 bits are ever set
    std::uint32_t m_rounds = 0;
};

}  // namespace qv
