#include "crypto/CryptoRijndael.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/ByteOrder.h"

namespace qv {

namespace {

// ---------------------------------------------------------------------------------------------
// Tables, computed at compile time from the field GF(2^8) mod x^8 + x^4 + x^3 + x + 1 (FIPS-197 4).
//
// A column of the state is one 32-bit word read little-endian: row r is bits 8r..8r+7. Te0[x] is
// the column that byte x in row 0 contributes after SubBytes and MixColumns ({02} S, S, S, {03} S
// from row 0 down); the byte in row k contributes the same column rotated k rows down, which is
// Te0 rotated left by 8k bits. Td0 does the same for InvSubBytes and InvMixColumns.

constexpr std::uint8_t Xtime(std::uint8_t x) {
    return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0));
}

constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    for (; b != 0; b >>= 1, a = Xtime(a)) {
        if ((b & 1) != 0) product ^= a;
    }
    return product;
}

constexpr std::uint32_t Column(std::uint8_t r0, std::uint8_t r1, std::uint8_t r2, std::uint8_t r3) {
    return static_cast<std::uint32_t>(r0) | static_cast<std::uint32_t>(r1) << 8 | static_cast<std::uint32_t>(r2) << 16 |
           static_cast<std::uint32_t>(r3) << 24;
}

struct Tables {
    std::uint8_t sbox[256];
    std::uint8_t invSbox[256];
    std::uint32_t te[4][256];
    std::uint32_t td[4][256];
};

constexpr Tables MakeTables() {
    Tables t{};
    // Powers of the generator {03} give every non-zero element, and so the inverses (FIPS-197 5.1.1).
    std::uint8_t power[255] = {};
    std::uint8_t log[256] = {};
    std::uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        power[i] = x;
        log[x] = static_cast<std::uint8_t>(i);
        x = static_cast<std::uint8_t>(x ^ Xtime(x));
    }
    for (int v = 0; v < 256; ++v) {
        const std::uint8_t inverse = v == 0 ? 0 : power[(255 - log[v]) % 255];
        const std::uint8_t s = static_cast<std::uint8_t>(inverse ^ std::rotl(inverse, 1) ^ std::rotl(inverse, 2) ^
                                                         std::rotl(inverse, 3) ^ std::rotl(inverse, 4) ^ 0x63);
        t.sbox[v] = s;
        t.invSbox[s] = static_cast<std::uint8_t>(v);
    }
    for (int v = 0; v < 256; ++v) {
        const std::uint8_t s = t.sbox[v];
        const std::uint8_t i = t.invSbox[v];
        const std::uint32_t te0 = Column(Mul(s, 2), s, s, Mul(s, 3));
        const std::uint32_t td0 = Column(Mul(i, 14), Mul(i, 9), Mul(i, 13), Mul(i, 11));
        for (int k = 0; k < 4; ++k) {
            t.te[k][v] = std::rotl(te0, 8 * k);
            t.td[k][v] = std::rotl(td0, 8 * k);
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

inline std::uint8_t Row(std::uint32_t column, int row) {
    return static_cast<std::uint8_t>(column >> (8 * row));
}

std::uint32_t SubWord(std::uint32_t w) {
    return Column(kTables.sbox[Row(w, 0)], kTables.sbox[Row(w, 1)], kTables.sbox[Row(w, 2)], kTables.sbox[Row(w, 3)]);
}

// Td holds InvSubBytes too, so undo it with SubBytes to get InvMixColumns alone.
std::uint32_t InvMixColumn(std::uint32_t w) {
    return kTables.td[0][kTables.sbox[Row(w, 0)]] ^ kTables.td[1][kTables.sbox[Row(w, 1)]] ^
           kTables.td[2][kTables.sbox[Row(w, 2)]] ^ kTables.td[3][kTables.sbox[Row(w, 3)]];
}

// Output column c takes row k from input column c + k (ShiftRows).
void EncryptPortable(const std::uint32_t* rk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
    const auto& te = kTables.te;
    std::uint32_t s0 = detail::LoadLittle32(in) ^ rk[0];
    std::uint32_t s1 = detail::LoadLittle32(in + 4) ^ rk[1];
    std::uint32_t s2 = detail::LoadLittle32(in + 8) ^ rk[2];
    std::uint32_t s3 = detail::LoadLittle32(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        const std::uint32_t t0 = te[0][Row(s0, 0)] ^ te[1][Row(s1, 1)] ^ te[2][Row(s2, 2)] ^ te[3][Row(s3, 3)] ^ rk[0];
        const std::uint32_t t1 = te[0][Row(s1, 0)] ^ te[1][Row(s2, 1)] ^ te[2][Row(s3, 2)] ^ te[3][Row(s0, 3)] ^ rk[1];
        const std::uint32_t t2 = te[0][Row(s2, 0)] ^ te[1][Row(s3, 1)] ^ te[2][Row(s0, 2)] ^ te[3][Row(s1, 3)] ^ rk[2];
        const std::uint32_t t3 = te[0][Row(s3, 0)] ^ te[1][Row(s0, 1)] ^ te[2][Row(s1, 2)] ^ te[3][Row(s2, 3)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const auto& s = kTables.sbox;
    detail::StoreLittle32(out, Column(s[Row(s0, 0)], s[Row(s1, 1)], s[Row(s2, 2)], s[Row(s3, 3)]) ^ rk[0]);
    detail::StoreLittle32(out + 4, Column(s[Row(s1, 0)], s[Row(s2, 1)], s[Row(s3, 2)], s[Row(s0, 3)]) ^ rk[1]);
    detail::StoreLittle32(out + 8, Column(s[Row(s2, 0)], s[Row(s3, 1)], s[Row(s0, 2)], s[Row(s1, 3)]) ^ rk[2]);
    detail::StoreLittle32(out + 12, Column(s[Row(s3, 0)], s[Row(s0, 1)], s[Row(s1, 2)], s[Row(s2, 3)]) ^ rk[3]);
}

// The equivalent inverse cipher (FIPS-197 5.3.5): round keys from the last to the first, output
// column c taking row k from input column c - k (InvShiftRows).
void DecryptPortable(const std::uint32_t* dk, int rounds, const std::uint8_t* in, std::uint8_t* out) {
    const auto& td = kTables.td;
    const std::uint32_t* rk = dk + 4 * rounds;
    std::uint32_t s0 = detail::LoadLittle32(in) ^ rk[0];
    std::uint32_t s1 = detail::LoadLittle32(in + 4) ^ rk[1];
    std::uint32_t s2 = detail::LoadLittle32(in + 8) ^ rk[2];
    std::uint32_t s3 = detail::LoadLittle32(in + 12) ^ rk[3];
    for (int r = rounds - 1; r > 0; --r) {
        rk -= 4;
        const std::uint32_t t0 = td[0][Row(s0, 0)] ^ td[1][Row(s3, 1)] ^ td[2][Row(s2, 2)] ^ td[3][Row(s1, 3)] ^ rk[0];
        const std::uint32_t t1 = td[0][Row(s1, 0)] ^ td[1][Row(s0, 1)] ^ td[2][Row(s3, 2)] ^ td[3][Row(s2, 3)] ^ rk[1];
        const std::uint32_t t2 = td[0][Row(s2, 0)] ^ td[1][Row(s1, 1)] ^ td[2][Row(s0, 2)] ^ td[3][Row(s3, 3)] ^ rk[2];
        const std::uint32_t t3 = td[0][Row(s3, 0)] ^ td[1][Row(s2, 1)] ^ td[2][Row(s1, 2)] ^ td[3][Row(s0, 3)] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    const auto& s = kTables.invSbox;
    detail::StoreLittle32(out, Column(s[Row(s0, 0)], s[Row(s3, 1)], s[Row(s2, 2)], s[Row(s1, 3)]) ^ dk[0]);
    detail::StoreLittle32(out + 4, Column(s[Row(s1, 0)], s[Row(s0, 1)], s[Row(s3, 2)], s[Row(s2, 3)]) ^ dk[1]);
    detail::StoreLittle32(out + 8, Column(s[Row(s2, 0)], s[Row(s1, 1)], s[Row(s0, 2)], s[Row(s3, 3)]) ^ dk[2]);
    detail::StoreLittle32(out + 12, Column(s[Row(s3, 0)], s[Row(s2, 1)], s[Row(s1, 2)], s[Row(s0, 3)]) ^ dk[3]);
}

std::atomic<bool> g_useHardware{true};

bool SelfCheckAes() {
    return RunBlockSelfCheck(&TCrypto_rijndael::Class,
                             {{128, "00010203 05060708 0a0b0c0d 0f101112", "506812a4 5f08c889 b97f5980 038b8359",
                               "d8f53253 8289ef7d 06b506a4 fd5be9c9"},
                              {192, "a0a1a2a3 a5a6a7a8 aaabacad afb0b1b2 b4b5b6b7 b9babbbc",
                               "4f1c769d 1e5b0552 c7eca84d ea26a549", "f3847210 d5391e23 60608e5a cb560581"},
                              {256, "00010203 05060708 0a0b0c0d 0f101112 14151617 191a1b1c 1e1f2021 23242526",
                               "5e25ca78 f0de5580 2524d38d a3fe4456", "e8b72b4e 8be24343 8c9fff1f 0e205872"}});
}

std::unique_ptr<TCrypto_cipher> CreateAes() {
    return std::make_unique<TCrypto_rijndael>();
}

}  // namespace

const TCrypto_cipherclass TCrypto_rijndael::Class = {9, "AES", 256, CreateAes, SelfCheckAes};

TCrypto_rijndael::TCrypto_rijndael() {
    Wipe();
}

TCrypto_rijndael::~TCrypto_rijndael() {
    if (Initialized()) Wipe();
}

void TCrypto_rijndael::Wipe() {
    m_rounds = 0;
    SecureWipe(m_encKey, sizeof m_encKey);
    SecureWipe(m_decKey, sizeof m_decKey);
    TCrypto_blockcipher128::Wipe();
}

bool TCrypto_rijndael::HardwareAvailable() {
    static const bool available = detail::AesNiAvailable();
    return available;
}

void TCrypto_rijndael::SetUseHardware(bool use) {
    g_useHardware.store(use, std::memory_order_relaxed);
}

bool TCrypto_rijndael::UseHardware() {
    return g_useHardware.load(std::memory_order_relaxed);
}

void TCrypto_rijndael::ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) {
    std::uint8_t work[32] = {};
    const std::size_t bytes = sizeBits / 8;
    std::memcpy(work, key, bytes);
    // A key between two AES lengths is the zero-padded key of the longer one.
    const int keyWords = bytes <= 16 ? 4 : bytes <= 24 ? 6 : 8;
    m_rounds = keyWords + 6;
    const int total = 4 * (m_rounds + 1);

    // FIPS-197 5.2. RotWord moves the byte of row 1 to row 0, which in a little-endian column is a
    // right rotation; Rcon lands on row 0.
    for (int i = 0; i < keyWords; ++i) m_encKey[i] = detail::LoadLittle32(work + 4 * i);
    std::uint8_t rcon = 1;
    for (int i = keyWords; i < total; ++i) {
        std::uint32_t t = m_encKey[i - 1];
        if (i % keyWords == 0) {
            t = SubWord(std::rotr(t, 8)) ^ rcon;
            rcon = Xtime(rcon);
        } else if (keyWords == 8 && i % keyWords == 4) {
            t = SubWord(t);
        }
        m_encKey[i] = m_encKey[i - keyWords] ^ t;
    }
    SecureWipe(work, sizeof work);

    // The equivalent inverse cipher takes the same keys with InvMixColumns applied to the inner
    // rounds; this is also the form the AES decryption instruction expects.
    for (int i = 0; i < total; ++i) {
        const bool inner = i >= 4 && i < 4 * m_rounds;
        m_decKey[i] = inner ? InvMixColumn(m_encKey[i]) : m_encKey[i];
    }
    m_hardware = UseHardware() && HardwareAvailable();
}

void TCrypto_rijndael::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    if (m_hardware) return detail::AesNiEncrypt(m_encKey, m_rounds, in, out, count);
    for (; count > 0; --count, in += 16, out += 16) EncryptPortable(m_encKey, m_rounds, in, out);
}

void TCrypto_rijndael::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    if (m_hardware) return detail::AesNiDecrypt(m_decKey, m_rounds, in, out, count);
    for (; count > 0; --count, in += 16, out += 16) DecryptPortable(m_decKey, m_rounds, in, out);
}

void TCrypto_rijndael::EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                                        std::uint8_t* chain) {
    if (m_hardware) return detail::AesNiEncryptCBC(m_encKey, m_rounds, in, out, count, chain);
    TCrypto_blockcipher128::EncryptCBCBlocks(in, out, count, chain);
}

}  // namespace qv
