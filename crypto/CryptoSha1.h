/*
 * SHA-1 as a hash object: BeginDigest seeds the buffered state, AddBytes requires that, and
 * EndDigest writes 20 bytes then wipes, so every digest starts with BeginDigest.
 */
#pragma once

#include <bit>
#include <cstdint>

#include "crypto/CryptoBase.h"
#include "crypto/HashBlock.h"

namespace qv {

namespace detail {
// Compresses count whole 64-byte blocks in turn, adding each block's result into the five state
// words.
void Sha1Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;
}  // namespace detail

/// SHA-1 of FIPS 180-4.
class TCrypto_sha1 final : public TCrypto_hash {
public:
    static const TCrypto_hashclass Class;

    TCrypto_sha1() = default;
    ~TCrypto_sha1() override;

    const TCrypto_hashclass& ClassRef() const override { return Class; }
    void BeginDigest() override;
    void EndDigest(void* digest) override;
    void Wipe() override;
    void AddBytes(const void* buffer, std::uint32_t size) override;

private:
    detail::THashBlock<std::uint32_t, 5, 64, std::endian::big, detail::Sha1Compress> m_block;
};

}  // namespace qv
