/*
 * Holds the shared behaviour of the digest and cipher bases: the key size check, keying from a
 * passphrase, the text operations that wrap a cipher's buffer calls in Base64, and the
 * block-cipher dispatch from the chosen mode to its method. The block-cipher template runs the
 * base LoadKey first, which sets the keyed flag, and only then builds its own state; Wipe here
 * only clears that flag, so a subclass clears its own material before calling it.
 */
#include "crypto/CryptoBase.h"

#include "crypto/Base64Codec.h"

namespace qv {

namespace {

// Text operations of every cipher: encipher the text's bytes with op, return them as Base64.
template <typename Op>
std::string EncryptTextWith(std::string_view text, Op op) {
    // One ciphertext byte per text byte, so the result has (size + 2) / 3 * 4 Base64 characters.
    SecureBytes buffer(text.size());
    op(text.data(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    return Base64EncodeText(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

template <typename Op>
SecureString DecryptTextWith(std::string_view text, Op op) {
    // Decodes straight into the SecureString and deciphers in place, which the buffer calls allow;
    // the resize drops the room that padding left unused before op sees the size.
    SecureString buffer(text.size() / 4 * 3, '\0');
    const std::int32_t n = Base64DecodeBuf(text.data(), buffer.data(), static_cast<std::int32_t>(text.size()));
    buffer.resize(static_cast<std::size_t>(n));
    op(buffer.data(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    return buffer;
}

}  // namespace

void TCrypto_hash::AddText(std::string_view text) {
    AddBytes(text.data(), static_cast<std::uint32_t>(text.size()));
}

void TCrypto_hash::CheckInitialized() const {
    if (!m_initialized) throw ECrypto_hash(res::cryptobase::sHashNotInitialized);
}

void TCrypto_cipher::LoadKey(const void* /*key*/, std::uint32_t sizeBits, const void* /*iv*/) {
    // Rekeying a keyed object clears it first, so a size refused below leaves it unkeyed rather
    // than holding the old key.
    if (m_initialized) Wipe();
    // Besides the zero, odd-nibble and oversized keys, a key below 8 bits is refused: it has no
    // whole byte, and the key schedules would have nothing to build from.
    if (sizeBits < 8 || sizeBits % 4 != 0 || sizeBits > static_cast<std::uint32_t>(ClassRef().KeyBitsMax))
        throw ECrypto_cipher(res::cryptobase::sInvalidKeySize);
    // Set before a subclass expands its key, so its Restart and CheckKeyed calls pass during
    // keying. Example: with KeyBitsMax 256, 128 or 12 bits pass while 10 or 264 are refused.
    m_initialized = true;
}

void TCrypto_cipher::LoadKeyFromPhrase(std::string_view phrase, TCrypto_hashref hash) {
    if (m_initialized) Wipe();
    SecureBytes digest(static_cast<std::size_t>(hash->DigestBits / 8));
    {
        const std::unique_ptr<TCrypto_hash> hasher = hash->Create();
        hasher->BeginDigest();
        hasher->AddText(phrase);
        hasher->EndDigest(digest.data());
    }
    // Example: KeyBitsMax 128 with a 256-bit digest keys from the first 16 digest bytes; a 448-bit
    // cipher with the same digest gets all 32.
    const std::int32_t keyBits = ClassRef().KeyBitsMax < hash->DigestBits ? ClassRef().KeyBitsMax : hash->DigestBits;
    LoadKey(digest.data(), static_cast<std::uint32_t>(keyBits), nullptr);
    SecureFill(digest.data(), 0xFF, digest.size());
}

void TCrypto_cipher::Wipe() {
    m_initialized = false;
}

std::string TCrypto_cipher::EncryptText(std::string_view text) {
    return EncryptTextWith(text, [this](const void* in, void* out, std::uint32_t n) { EncryptBuffer(in, out, n); });
}

SecureString TCrypto_cipher::DecryptText(std::string_view text) {
    return DecryptTextWith(text, [this](const void* in, void* out, std::uint32_t n) { DecryptBuffer(in, out, n); });
}

void TCrypto_blockcipher::CheckKeyed() const {
    if (!Initialized()) throw ECrypto_blockcipher(res::cryptobase::sCipherNotInitialized);
}

void TCrypto_blockcipher::EncryptBlock(const void* in, void* out) {
    // Checked here because EncryptBlocks does no keyed check; one ECB block, and the chaining
    // block is left as it was.
    CheckKeyed();
    EncryptBlocks(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), 1);
}

void TCrypto_blockcipher::DecryptBlock(const void* in, void* out) {
    CheckKeyed();
    DecryptBlocks(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), 1);
}

void TCrypto_blockcipher::EncryptBuffer(const void* in, void* out, std::uint32_t size) {
    // Each case hands the call to its mode's method; only a value outside the enumeration falls
    // through to the throw.
    switch (m_cipherMode) {
        case cmCBC:
            return EncryptCBC(in, out, size);
        case cmCFB8bit:
            return EncryptCFB8bit(in, out, size);
        case cmCFBblock:
            return EncryptCFBblock(in, out, size);
        case cmOFB:
            return EncryptOFB(in, out, size);
        case cmCTR:
            return EncryptCTR(in, out, size);
    }
    throw ECrypto_blockcipher("Invalid cipher mode");
}

void TCrypto_blockcipher::DecryptBuffer(const void* in, void* out, std::uint32_t size) {
    switch (m_cipherMode) {
        case cmCBC:
            return DecryptCBC(in, out, size);
        case cmCFB8bit:
            return DecryptCFB8bit(in, out, size);
        case cmCFBblock:
            return DecryptCFBblock(in, out, size);
        case cmOFB:
            return DecryptOFB(in, out, size);
        case cmCTR:
            return DecryptCTR(in, out, size);
    }
    throw ECrypto_blockcipher("Invalid cipher mode");
}

// Fixed to 8-bit CFB whatever SetCipherMode chose, so text enciphered under one mode setting
// deciphers under any other with the same key and chain state.
std::string TCrypto_blockcipher::EncryptText(std::string_view text) {
    return EncryptTextWith(text, [this](const void* in, void* out, std::uint32_t n) { EncryptCFB8bit(in, out, n); });
}

SecureString TCrypto_blockcipher::DecryptText(std::string_view text) {
    return DecryptTextWith(text, [this](const void* in, void* out, std::uint32_t n) { DecryptCFB8bit(in, out, n); });
}

}  // namespace qv
