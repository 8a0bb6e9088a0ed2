#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CryptoBase.h"
#include "crypto/CryptoBlockCiphers.h"

namespace qv {

/// 64-bit block cipher with a 128-bit key: TEA's 32 cycles, constant 0x9E3779B9 and
/// big-endian words, but a round of its own. Each half gains
/// (v shl 4) + (v xor ka) + ((v shr 5) xor sum) + kb of the other half v, where published TEA
/// xors ((v shl 4) + ka), (v + sum) and ((v shr 5) + kb); TEA vectors and libraries do not apply.
/// A key shorter than 128 bits is padded with zero bytes.
class TCrypto_tea final : public TCrypto_blockcipher64 {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_tea();
    ~TCrypto_tea() override;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Wipe() override;

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override;
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;

private:
    std::uint32_t m_key[4] = {};
};

}  // namespace qv
