#include "crypto/CryptoRc4.h"

#include <cstring>
#include <memory>

namespace qv {

namespace {

std::unique_ptr<TCrypto_cipher> Create() {
    return std::make_unique<TCrypto_rc4>();
}

// A published 40-bit RC4 vector in one call, then the way back after Restart.
bool SelfCheck() {
    static constexpr std::uint8_t kKey[5] = {0x61, 0x8a, 0x63, 0xd2, 0xfb};
    static constexpr std::uint8_t kPlain[5] = {0xdc, 0xee, 0x4c, 0xf9, 0x2c};
    static constexpr std::uint8_t kCipher[5] = {0xf1, 0x38, 0x29, 0xc9, 0xde};
    TCrypto_rc4 cipher;
    cipher.LoadKey(kKey, 40, nullptr);
    std::uint8_t buffer[5];
    cipher.EncryptBuffer(kPlain, buffer, 5);
    if (std::memcmp(buffer, kCipher, 5) != 0) return false;
    cipher.Restart();
    cipher.DecryptBuffer(buffer, buffer, 5);
    return std::memcmp(buffer, kPlain, 5) == 0;
}

}  // namespace

const TCrypto_cipherclass TCrypto_rc4::Class = {19, "RC4", 2048, &Create, &SelfCheck};

TCrypto_rc4::TCrypto_rc4() {
    Wipe();
}

TCrypto_rc4::~TCrypto_rc4() {
    if (Initialized()) Wipe();
}

void TCrypto_rc4::LoadKey(const void* key, std::uint32_t sizeBits, const void* iv) {
    // Wipes a keyed object first and refuses sizes below 8 bits, so the key has a whole byte.
    TCrypto_cipher::LoadKey(key, sizeBits, iv);
    const auto* bytes = static_cast<const std::uint8_t*>(key);
    const std::uint32_t length = sizeBits / 8;
    for (int i = 0; i < 256; ++i) m_state[i] = static_cast<std::uint8_t>(i);
    // The published key schedule, with the key repeated to 256 bytes.
    std::uint8_t j = 0;
    for (std::uint32_t i = 0, k = 0; i < 256; ++i) {
        const std::uint8_t t = m_state[i];
        j = static_cast<std::uint8_t>(j + t + bytes[k]);
        m_state[i] = m_state[j];
        m_state[j] = t;
        if (++k == length) k = 0;
    }
    std::memcpy(m_saved, m_state, sizeof m_saved);
}

void TCrypto_rc4::Wipe() {
    SecureFill(m_saved, 0xFF, sizeof m_saved);
    SecureFill(m_state, 0xFF, sizeof m_state);
    TCrypto_cipher::Wipe();
}

void TCrypto_rc4::CheckKeyed() const {
    if (!Initialized()) throw ECrypto_cipher(res::cryptobase::sCipherNotInitialized);
}

void TCrypto_rc4::Restart() {
    CheckKeyed();
    std::memcpy(m_state, m_saved, sizeof m_state);
}

void TCrypto_rc4::EncryptBuffer(const void* in, void* out, std::uint32_t size) {
    CheckKeyed();
    Crypt(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), size);
}

void TCrypto_rc4::DecryptBuffer(const void* in, void* out, std::uint32_t size) {
    CheckKeyed();
    Crypt(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), size);
}

void TCrypto_rc4::Crypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t size) {
    // The indices restart at 0 on every call; only the permutation is carried over.
    std::uint8_t* const s = m_state;
    unsigned i = 0;
    unsigned j = 0;
    for (std::uint32_t k = 0; k < size; ++k) {
        i = (i + 1) & 0xFF;
        const unsigned t = s[i];
        j = (j + t) & 0xFF;
        const unsigned u = s[j];
        s[i] = static_cast<std::uint8_t>(u);
        s[j] = static_cast<std::uint8_t>(t);
        out[k] = static_cast<std::uint8_t>(in[k] ^ s[(t + u) & 0xFF]);
    }
}

}  // namespace qv
