#pragma once

#include <bit>
#include <cstdint>

#include "crypto/CryptoBase.h"
#include "crypto/HashBlock.h"

namespace qv {

namespace detail {
void Sha512Compress(std::uint64_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;
}  // namespace detail

/// State, AddBytes and Wipe shared by SHA-384 and SHA-512 of FIPS 180-4, which differ only in
/// their initial values and in how many state words EndDigest puts out.
class TCrypto_sha512base : public TCrypto_hash {
public:
    ~TCrypto_sha512base() override;

    void Wipe() override;
    void AddBytes(const void* buffer, std::uint32_t size) override;

protected:
    TCrypto_sha512base() = default;
    void Start(const std::uint64_t (&initial)[8]);
    void Finish(void* digest, std::size_t outBytes);

private:
    detail::THashBlock<std::uint64_t, 8, 128, std::endian::big, detail::Sha512Compress> m_block;
};

/// SHA-384 of FIPS 180-4.
class TCrypto_sha384 final : public TCrypto_sha512base {
public:
    static const TCrypto_hashclass Class;

    const TCrypto_hashclass& ClassRef() const override { return Class; }
    void BeginDigest() override;
    void EndDigest(void* digest) override;
};

/// SHA-512 of FIPS 180-4.
class TCrypto_sha512 final : public TCrypto_sha512base {
public:
    static const TCrypto_hashclass Class;

    const TCrypto_hashclass& ClassRef() const override { return Class; }
    void BeginDigest() override;
    void EndDigest(void* digest) override;
};

}  // namespace qv
