#include "crypto/CryptoTea.h"

#include <cstring>
#include <memory>

#include "crypto/ByteOrder.h"

namespace qv {

namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;
// Deciphering walks the sums back from the last one, 32 * delta modulo 2^32.
constexpr std::uint32_t kLastSum = 0xC6EF3720;
static_assert(static_cast<std::uint32_t>(kDelta * kCycles) == kLastSum);

// The half-round: what one half gains from the other half v, the round's sum and a key pair.
inline std::uint32_t Mix(std::uint32_t v, std::uint32_t sum, std::uint32_t ka, std::uint32_t kb) {
    return (v << 4) + (v ^ ka) + ((v >> 5) ^ sum) + kb;
}

// Each round waits on the one before, so a single block leaves most of the core idle; the modes
// hand over runs of independent blocks (CBC deciphering, CTR), which go through in lanes.
constexpr std::size_t kLanes = 4;

// All L blocks are read before any is written, so in == out is safe.
template <std::size_t L>
inline void Encrypt(const std::uint32_t* key, const std::uint8_t* in, std::uint8_t* out) {
    const std::uint32_t k0 = key[0], k1 = key[1], k2 = key[2], k3 = key[3];
    std::uint32_t x[L], y[L];
    for (std::size_t l = 0; l < L; ++l) {
        x[l] = detail::LoadBig32(in + 8 * l);
        y[l] = detail::LoadBig32(in + 8 * l + 4);
    }
    std::uint32_t sum = 0;
    for (int r = 0; r < kCycles; ++r) {
        sum += kDelta;
        for (std::size_t l = 0; l < L; ++l) x[l] += Mix(y[l], sum, k0, k1);
        for (std::size_t l = 0; l < L; ++l) y[l] += Mix(x[l], sum, k2, k3);
    }
    for (std::size_t l = 0; l < L; ++l) {
        detail::StoreBig32(out + 8 * l, x[l]);
        detail::StoreBig32(out + 8 * l + 4, y[l]);
    }
}

template <std::size_t L>
inline void Decrypt(const std::uint32_t* key, const std::uint8_t* in, std::uint8_t* out) {
    const std::uint32_t k0 = key[0], k1 = key[1], k2 = key[2], k3 = key[3];
    std::uint32_t x[L], y[L];
    for (std::size_t l = 0; l < L; ++l) {
        x[l] = detail::LoadBig32(in + 8 * l);
        y[l] = detail::LoadBig32(in + 8 * l + 4);
    }
    std::uint32_t sum = kLastSum;
    for (int r = 0; r < kCycles; ++r) {
        for (std::size_t l = 0; l < L; ++l) y[l] -= Mix(x[l], sum, k2, k3);
        for (std::size_t l = 0; l < L; ++l) x[l] -= Mix(y[l], sum, k0, k1);
        sum -= kDelta;
    }
    for (std::size_t l = 0; l < L; ++l) {
        detail::StoreBig32(out + 8 * l, x[l]);
        detail::StoreBig32(out + 8 * l + 4, y[l]);
    }
}

std::unique_ptr<TCrypto_cipher> Create() {
    return std::make_unique<TCrypto_tea>();
}

// There is no published answer for this round function, so the check is a round trip.
bool SelfCheck() {
    static constexpr std::uint8_t kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    static constexpr std::uint8_t kBlock[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    TCrypto_tea cipher;
    cipher.LoadKey(kKey, 128, nullptr);
    std::uint8_t enciphered[8];
    std::uint8_t deciphered[8];
    cipher.EncryptBlock(kBlock, enciphered);
    cipher.DecryptBlock(enciphered, deciphered);
    return std::memcmp(enciphered, kBlock, 8) != 0 && std::memcmp(deciphered, kBlock, 8) == 0;
}

}  // namespace

const TCrypto_cipherclass TCrypto_tea::Class = {25, "Tea", 128, &Create, &SelfCheck};

TCrypto_tea::TCrypto_tea() {
    Wipe();
}

TCrypto_tea::~TCrypto_tea() {
    if (Initialized()) Wipe();
}

void TCrypto_tea::Wipe() {
    SecureWipe(m_key, sizeof m_key);
    TCrypto_blockcipher64::Wipe();
}

void TCrypto_tea::ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) {
    std::uint8_t store[16] = {};
    std::memcpy(store, key, sizeBits / 8);
    for (int i = 0; i < 4; ++i) m_key[i] = detail::LoadBig32(store + 4 * i);
    SecureWipe(store, sizeof store);
}

void TCrypto_tea::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (; count >= kLanes; count -= kLanes, in += 8 * kLanes, out += 8 * kLanes) Encrypt<kLanes>(m_key, in, out);
    for (; count != 0; --count, in += 8, out += 8) Encrypt<1>(m_key, in, out);
}

void TCrypto_tea::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (; count >= kLanes; count -= kLanes, in += 8 * kLanes, out += 8 * kLanes) Decrypt<kLanes>(m_key, in, out);
    for (; count != 0; --count, in += 8, out += 8) Decrypt<1>(m_key, in, out);
}

}  // namespace qv
