#pragma once

#include <cstdint>

#include "crypto/CryptoBase.h"

namespace qv {

/// RC4 with the published key schedule and output function, keys of 8 to 2048 bits. Every
/// buffer call starts its two indices at 0 again while the permutation carries over from the
/// previous call, so only the first call after keying or Restart yields the published
/// keystream, and a reader must decipher with the writer's call boundaries.
class TCrypto_rc4 final : public TCrypto_cipher {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_rc4();
    ~TCrypto_rc4() override;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    /// The initialisation vector is ignored.
    void LoadKey(const void* key, std::uint32_t sizeBits, const void* iv) override;
    void Wipe() override;
    /// Returns the permutation to its state right after keying.
    void Restart() override;
    void EncryptBuffer(const void* in, void* out, std::uint32_t size) override;
    /// The same operation as EncryptBuffer.
    void DecryptBuffer(const void* in, void* out, std::uint32_t size) override;

private:
    void CheckKeyed() const;
    void Crypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t size);

    std::uint8_t m_state[256];
    std::uint8_t m_saved[256];  // the permutation right after keying, for Restart
};

}  // namespace qv
