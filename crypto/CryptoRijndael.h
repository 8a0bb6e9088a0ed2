#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/CryptoBlockCiphers.h"

namespace qv {

namespace detail {
// The AES instruction path (CryptoRijndaelNi.cpp). Round keys are rounds + 1 blocks of 16 bytes in
// the byte order of FIPS-197; the decryption keys are those of the equivalent inverse cipher, in
// the same order as the encryption keys. Call only when AesNiAvailable().
bool AesNiAvailable() noexcept;
void AesNiEncrypt(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t count) noexcept;
void AesNiDecrypt(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t count) noexcept;
// Whole-block CBC enciphering with the chaining block kept in a register; chain ends as the last
// ciphertext block.
void AesNiEncryptCBC(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                     std::size_t count, std::uint8_t* chain) noexcept;
}  // namespace detail

/// AES of FIPS-197. A key of up to 16, 24 or 32 whole bytes is zero-padded to that length and
/// gives 10, 12 or 14 rounds. Blocks go through the AES instructions when the processor has them
/// and the process allows it (SetUseHardware), runs of many blocks interleaved (and in 256-bit
/// registers where the processor has VAES); else through a table implementation.
class TCrypto_rijndael final : public TCrypto_blockcipher128 {
public:
    static const TCrypto_cipherclass Class;

    TCrypto_rijndael();
    ~TCrypto_rijndael() override;

    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Wipe() override;

    /// 10, 12 or 14 once keyed; 0 when unkeyed.
    int Rounds() const { return m_rounds; }
    /// Whether this object's blocks go through the AES instructions (fixed at keying).
    bool UsesHardware() const { return m_hardware; }

    /// True when the processor has the AES instructions.
    static bool HardwareAvailable();
    /// Process-wide: whether objects keyed from now on may use the AES instructions (default
    /// true). An object keeps the path it was keyed with, so tests switch and then key.
    static void SetUseHardware(bool use);
    static bool UseHardware();

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override;
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override;
    void EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count, std::uint8_t* chain) override;

private:
    static constexpr std::size_t kKeyWords = 4 * (14 + 1);

    // Each round key is four column words, each read little-endian from its four bytes, so that
    // the tables in memory are the byte strings the AES instructions take as round keys.
    alignas(16) std::uint32_t m_encKey[kKeyWords];
    alignas(16) std::uint32_t m_decKey[kKeyWords];
    std::int32_t m_rounds = 0;
    bool m_hardware = false;
};

}  // namespace qv
