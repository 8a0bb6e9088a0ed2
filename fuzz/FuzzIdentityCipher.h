#pragma once

// A cipher that changes nothing, for fuzzing the typed-value reader behind the container's
// framing without spending the run on real ciphers. Fuzz builds only: it must never be
// registered in the program.

#include <cstring>
#include <memory>

#include "crypto/CryptoBase.h"

namespace qv::fuzz {

class TIdentityCipher final : public TCrypto_cipher {
public:
    static constexpr std::uint8_t Id = 0xF0;
    static const TCrypto_cipherclass Class;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Restart() override {}
    void EncryptBuffer(const void* in, void* out, std::uint32_t size) override {
        if (in != out) std::memmove(out, in, size);
    }
    void DecryptBuffer(const void* in, void* out, std::uint32_t size) override { EncryptBuffer(in, out, size); }
};

inline const TCrypto_cipherclass TIdentityCipher::Class = {
    Id, "Identity", 128, [] { return std::unique_ptr<TCrypto_cipher>(std::make_unique<TIdentityCipher>()); },
    [] { return true; }};

}  // namespace qv::fuzz
