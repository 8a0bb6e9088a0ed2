#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "crypto/CryptoBase.h"

namespace qv {

/// destination[i] ^= source[i] for i below size.
void XorBytes(void* destination, const void* source, std::size_t size);

/// One published block of a block cipher: hex texts, spaces allowed, first byte first.
struct TBlockKnownAnswer {
    std::uint32_t keyBits;
    std::string_view key;  ///< at least keyBits / 8 bytes; LoadKey reads only those
    std::string_view plain;
    std::string_view cipher;
};

/// The body of the block ciphers' SelfCheck. Keys one object of the class with each answer's key
/// and no vector, enciphers plain and deciphers it back, then wipes. True only if every answer
/// matched both ways; false as well for an empty list, a text that is not hex, a block of the
/// wrong size, a key shorter than keyBits / 8 bytes or one the cipher refuses.
bool RunBlockSelfCheck(TCrypto_cipherref cipherClass, std::initializer_list<TBlockKnownAnswer> answers);

/// Initialisation vector, chaining block and the five modes for an N-byte block. Keying without
/// a vector makes the vector E(0...0) under the new key.
template <std::size_t N>
class TCrypto_blockcipherN : public TCrypto_blockcipher {
public:
    static constexpr std::int32_t kBlockBits = static_cast<std::int32_t>(N * 8);

    std::int32_t BlockBits() const override { return kBlockBits; }
    void LoadKey(const void* key, std::uint32_t sizeBits, const void* iv) override;
    void Wipe() override;
    void Restart() override;
    void LoadIV(const void* iv) override;
    void SaveChain(void* block) const override;

    void EncryptCBC(const void* in, void* out, std::uint32_t size) override;
    void DecryptCBC(const void* in, void* out, std::uint32_t size) override;
    void EncryptCFB8bit(const void* in, void* out, std::uint32_t size) override;
    void DecryptCFB8bit(const void* in, void* out, std::uint32_t size) override;
    void EncryptCFBblock(const void* in, void* out, std::uint32_t size) override;
    void DecryptCFBblock(const void* in, void* out, std::uint32_t size) override;
    void EncryptOFB(const void* in, void* out, std::uint32_t size) override;
    void DecryptOFB(const void* in, void* out, std::uint32_t size) override;
    void EncryptCTR(const void* in, void* out, std::uint32_t size) override;
    void DecryptCTR(const void* in, void* out, std::uint32_t size) override;

    /// Adds 1 to the chaining block read as one big-endian number; all 0xFF wraps to zeros.
    void StepCounter();

protected:
    TCrypto_blockcipherN() = default;

    /// Whole-block CBC enciphering of count blocks from the chaining block chain, which ends as
    /// the last ciphertext block. The default goes one block at a time through EncryptBlocks; a
    /// cipher may override it to keep the chain in registers.
    virtual void EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count, std::uint8_t* chain);

private:
    /// Tail of r < N bytes: F := E(F), out := in xor F.
    void Tail(const std::uint8_t* in, std::uint8_t* out, std::uint32_t r);
    void KeystreamOFB(const std::uint8_t* in, std::uint8_t* out, std::uint32_t size);
    void CFB8(const std::uint8_t* in, std::uint8_t* out, std::uint32_t size, bool decrypt);

    std::uint8_t m_iv[N] = {};
    std::uint8_t m_chain[N] = {};
};

extern template class TCrypto_blockcipherN<8>;
extern template class TCrypto_blockcipherN<16>;

class TCrypto_blockcipher64 : public TCrypto_blockcipherN<8> {
protected:
    TCrypto_blockcipher64() = default;
};

class TCrypto_blockcipher128 : public TCrypto_blockcipherN<16> {
protected:
    TCrypto_blockcipher128() = default;
};

}  // namespace qv
