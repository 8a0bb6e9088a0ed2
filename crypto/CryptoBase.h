#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Exception.h"
#include "base/SecureBytes.h"

namespace qv {

namespace res::cryptobase {
constexpr char sHashNotInitialized[] = "Hash not initialized";
constexpr char sInvalidKeySize[] = "Invalid key size";
constexpr char sCipherNotInitialized[] = "Cipher not initialized";
}  // namespace res::cryptobase

class ECrypto_hash : public Exception {
public:
    using Exception::Exception;
};

class ECrypto_cipher : public Exception {
public:
    using Exception::Exception;
};

class ECrypto_blockcipher : public ECrypto_cipher {
public:
    using ECrypto_cipher::ECrypto_cipher;
};

// ---------------------------------------------------------------------------------------------
// Digests

class TCrypto_hash;

/// What is known of a digest class without an instance; a TCrypto_hashref points at one.
struct TCrypto_hashclass {
    std::int32_t AlgorithmId;
    const char* AlgorithmName;
    std::int32_t DigestBits;
    std::unique_ptr<TCrypto_hash> (*Create)();
    bool (*SelfCheck)();
};
using TCrypto_hashref = const TCrypto_hashclass*;

/// Message digest used in the strict order BeginDigest, AddBytes/AddText..., EndDigest.
/// EndDigest wipes the object, so it never holds a finished digest or consumed message bytes.
class TCrypto_hash {
public:
    TCrypto_hash(const TCrypto_hash&) = delete;
    TCrypto_hash& operator=(const TCrypto_hash&) = delete;
    virtual ~TCrypto_hash() = default;

    virtual const TCrypto_hashclass& ClassRef() const = 0;
    std::int32_t Id() const { return ClassRef().AlgorithmId; }
    std::string Algorithm() const { return ClassRef().AlgorithmName; }
    std::int32_t HashSize() const { return ClassRef().DigestBits; }

    /// Starts a digest, throwing away an unfinished one.
    virtual void BeginDigest() = 0;
    /// Writes HashSize() / 8 bytes to digest, then wipes.
    virtual void EndDigest(void* digest) = 0;
    virtual void Wipe() = 0;
    virtual void AddBytes(const void* buffer, std::uint32_t size) = 0;
    /// Absorbs the bytes of text as they are; the caller chooses the encoding.
    void AddText(std::string_view text);

    bool Initialized() const { return m_initialized; }

protected:
    TCrypto_hash() = default;
    void CheckInitialized() const;

    bool m_initialized = false;
};

// ---------------------------------------------------------------------------------------------
// Ciphers

class TCrypto_cipher;

/// What is known of a cipher class without an instance; a TCrypto_cipherref points at one.
struct TCrypto_cipherclass {
    std::int32_t AlgorithmId;  ///< the byte that database files store for the cipher
    const char* AlgorithmName;
    std::int32_t KeyBitsMax;
    std::unique_ptr<TCrypto_cipher> (*Create)();
    bool (*SelfCheck)();
};
using TCrypto_cipherref = const TCrypto_cipherclass*;

/// A cipher keyed in bits that enciphers byte buffers, keeping its chaining state between
/// calls. Input and output of a buffer call may be the same buffer.
///
/// Concrete classes wipe their key material in Wipe() and call Wipe() from their own
/// destructor when Initialized(): the base destructor can no longer reach their tables.
class TCrypto_cipher {
public:
    TCrypto_cipher(const TCrypto_cipher&) = delete;
    TCrypto_cipher& operator=(const TCrypto_cipher&) = delete;
    virtual ~TCrypto_cipher() = default;

    virtual const TCrypto_cipherclass& ClassRef() const = 0;
    std::int32_t Id() const { return ClassRef().AlgorithmId; }
    std::string Algorithm() const { return ClassRef().AlgorithmName; }
    std::int32_t MaxKeySize() const { return ClassRef().KeyBitsMax; }

    /// Keys the cipher with the first sizeBits / 8 bytes of key. iv may be null; block
    /// ciphers then use the encipherment of an all-zero block. A failure leaves the object
    /// unkeyed, never keyed with an earlier key.
    virtual void LoadKey(const void* key, std::uint32_t sizeBits, const void* iv);
    /// Keys the cipher with the first min(KeyBitsMax, DigestBits) bits of the digest of phrase.
    void LoadKeyFromPhrase(std::string_view phrase, TCrypto_hashref hash);
    virtual void Wipe();
    /// Returns to the chaining state right after keying.
    virtual void Restart() = 0;
    virtual void EncryptBuffer(const void* in, void* out, std::uint32_t size) = 0;
    virtual void DecryptBuffer(const void* in, void* out, std::uint32_t size) = 0;
    /// Enciphers the bytes of text and returns them as Base64.
    virtual std::string EncryptText(std::string_view text);
    /// Decodes Base64 text and deciphers it.
    virtual SecureString DecryptText(std::string_view text);

    bool Initialized() const { return m_initialized; }

protected:
    TCrypto_cipher() = default;

    bool m_initialized = false;
};

// ---------------------------------------------------------------------------------------------
// Block ciphers

enum TCrypto_ciphermode : std::uint8_t { cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR };

/// A block cipher run in a mode of operation. A partial last block of any call is enciphered
/// by xoring it with E(chaining block), so output depends on call boundaries: a reader must
/// decipher with the writer's call sizes. The text operations always use 8-bit CFB.
class TCrypto_blockcipher : public TCrypto_cipher {
public:
    TCrypto_ciphermode CipherMode() const { return m_cipherMode; }
    void SetCipherMode(TCrypto_ciphermode mode) { m_cipherMode = mode; }
    virtual std::int32_t BlockBits() const = 0;
    std::int32_t BlockSize() const { return BlockBits(); }

    /// Sets the initialisation vector (one block) and restarts.
    virtual void LoadIV(const void* iv) = 0;
    /// Copies out the current chaining block.
    virtual void SaveChain(void* block) const = 0;
    /// One block with the key alone; in and out may be the same buffer.
    void EncryptBlock(const void* in, void* out);
    void DecryptBlock(const void* in, void* out);

    virtual void EncryptCBC(const void* in, void* out, std::uint32_t size) = 0;
    virtual void DecryptCBC(const void* in, void* out, std::uint32_t size) = 0;
    virtual void EncryptCFB8bit(const void* in, void* out, std::uint32_t size) = 0;
    virtual void DecryptCFB8bit(const void* in, void* out, std::uint32_t size) = 0;
    virtual void EncryptCFBblock(const void* in, void* out, std::uint32_t size) = 0;
    virtual void DecryptCFBblock(const void* in, void* out, std::uint32_t size) = 0;
    virtual void EncryptOFB(const void* in, void* out, std::uint32_t size) = 0;
    virtual void DecryptOFB(const void* in, void* out, std::uint32_t size) = 0;
    virtual void EncryptCTR(const void* in, void* out, std::uint32_t size) = 0;
    virtual void DecryptCTR(const void* in, void* out, std::uint32_t size) = 0;

    void EncryptBuffer(const void* in, void* out, std::uint32_t size) override;
    void DecryptBuffer(const void* in, void* out, std::uint32_t size) override;
    std::string EncryptText(std::string_view text) override;
    SecureString DecryptText(std::string_view text) override;

protected:
    TCrypto_blockcipher() = default;

    /// The algorithm's key schedule over the first sizeBits / 8 bytes of key.
    virtual void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) = 0;
    /// count independent blocks (ECB) with no keyed check; in == out is allowed. Ciphers with a
    /// faster path for many blocks at once use it here; the modes hand over whole runs.
    virtual void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) = 0;
    virtual void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) = 0;
    /// Raises "Cipher not initialized" on an unkeyed object.
    void CheckKeyed() const;

private:
    TCrypto_ciphermode m_cipherMode = cmCBC;
};

}  // namespace qv
