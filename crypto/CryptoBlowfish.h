#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CryptoBase.h"
#include "crypto/CryptoBlockCiphers.h"

namespace qv {

/// Blowfish (Schneier, 1993): 64-bit blocks read as two big-endian halves, 16 rounds, keys of
/// 8 to 448 bits whose bytes are taken cyclically over the P-array. Keying runs the 521
/// encipherments that make the S-boxes key-dependent, so a block does no key setup.
class TCrypto_blowfish final : public TCrypto_blockcipher64 {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_blowfish();
    ~TCrypto_blowfish() override;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Wipe() override;

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override;
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;

private:
    void EncryptHalves(std::uint32_t& left, std::uint32_t& right) const;
    void DecryptHalves(std::uint32_t& left, std::uint32_t& right) const;

    std::uint32_t m_s[4][256] = {};
    std::uint32_t m_p[18] = {};
};

}  // namespace qv
