/*
 * Declares the MD5 hash class and the compression function its block buffer uses.
 */
#pragma once

#include <bit>
#include <cstdint>

#include "crypto/CryptoBase.h"
#include "crypto/HashBlock.h"

namespace qv {

namespace detail {
// Processes count consecutive 64-byte blocks into state, in place.
void Md5Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;
}  // namespace detail

/// MD5 of RFC 1321.
class TCrypto_md5 final : public TCrypto_hash {
public:
    static const TCrypto_hashclass Class;

    TCrypto_md5() = default;
    ~TCrypto_md5() override;

    const TCrypto_hashclass& ClassRef() const override { return Class; }
    void BeginDigest() override;
    void EndDigest(void* digest) override;
    void Wipe() override;
    void AddBytes(const void* buffer, std::uint32_t size) override;

private:
    // Four 32-bit state words and 64-byte blocks read little-endian, compressed by Md5Compress.
    detail::THashBlock<std::uint32_t, 4, 64, std::endian::little, detail::Md5Compress> m_block;
};

}  // namespace qv
