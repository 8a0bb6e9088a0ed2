#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CryptoBlockCiphers.h"

namespace qv {

/// Serpent (Anderson, Biham, Knudsen), in its bitslice form: keys and blocks are read as
/// little-endian 32-bit words, first byte least significant. A key shorter than 256 bits is
/// padded with a single 1 bit right above its last bit, then zeros. Runs of many blocks go through
/// vector registers, four blocks at a time with SSE2 and eight with AVX2 where the processor has it.
class TCrypto_serpent final : public TCrypto_blockcipher128 {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_serpent();
    ~TCrypto_serpent() override;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Wipe() override;

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override;
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count, std::uint8_t* chain) override;

private:
    static constexpr int kRounds = 32;

    alignas(16) std::uint32_t m_roundKeys[kRounds + 1][4];
};

}  // namespace qv
