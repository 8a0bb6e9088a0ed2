/*
 * SHA-256 as a hash object: BeginDigest seeds the buffered state, AddBytes requires that, and
 * EndDigest writes 32 bytes then wipes, so every digest starts with BeginDigest.
 */
#pragma once

#include <bit>
#include <cstdint>

#include "crypto/CryptoBase.h"
#include "crypto/HashBlock.h"

namespace qv {

namespace detail {
void Sha256Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;
}  // namespace detail

/// SHA-256 of FIPS 180-4.
class TCrypto_sha256 final : public TCrypto_hash {
public:
    static const TCrypto_hashclass Class;

    TCrypto_sha256() = default;
    ~TCrypto_sha256() override;

    const TCrypto_hashclass& ClassRef() const override { return Class; }
    void BeginDigest() override;
    void EndDigest(void* digest) override;
    void Wipe() override;
    void AddBytes(const void* buffer, std::uint32_t size) override;

private:
    // Eight 32-bit state words over 64-byte blocks read big-endian, with each whole block
    // compressed by Sha256Compress.
    detail::THashBlock<std::uint32_t, 8, 64, std::endian::big, detail::Sha256Compress> m_block;
};

}  // namespace qv
