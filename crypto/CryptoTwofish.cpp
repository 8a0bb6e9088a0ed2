#include "crypto/CryptoTwofish.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/ByteOrder.h"

namespace qv {

namespace {

// The Twofish paper builds each of q0 and q1 from four 4-bit permutations t0..t3.
constexpr std::uint8_t kQ0Nibbles[4][16] = {
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}};
constexpr std::uint8_t kQ1Nibbles[4][16] = {
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}};

struct QTable {
    std::uint8_t v[256];
};

constexpr QTable MakeQ(const std::uint8_t (&t)[4][16]) {
    // Split into nibbles, mix them, pass each through a 4-bit box; twice; rejoin with b on top.
    const auto ror4 = [](unsigned x) { return ((x >> 1) | (x << 3)) & 15u; };
    QTable q{};
    for (unsigned x = 0; x < 256; ++x) {
        unsigned a = x >> 4, b = x & 15;
        for (int half = 0; half < 2; ++half) {
            const unsigned mixedA = a ^ b;
            const unsigned mixedB = (a ^ ror4(b) ^ (8 * a)) & 15;
            a = t[2 * half][mixedA];
            b = t[2 * half + 1][mixedB];
        }
        q.v[x] = static_cast<std::uint8_t>(b << 4 | a);
    }
    return q;
}

constexpr QTable kQ0 = MakeQ(kQ0Nibbles);
constexpr QTable kQ1 = MakeQ(kQ1Nibbles);

// Which permutation each byte lane of h passes through at each stage. Stage 0 is the last one,
// just before the MDS matrix; stage s > 0 is followed by xoring key word s - 1, as in the paper's function h.
constexpr const QTable* kStage[5][4] = {{&kQ1, &kQ0, &kQ1, &kQ0},
                                        {&kQ0, &kQ0, &kQ1, &kQ1},
                                        {&kQ0, &kQ1, &kQ0, &kQ1},
                                        {&kQ1, &kQ1, &kQ0, &kQ0},
                                        {&kQ1, &kQ0, &kQ0, &kQ1}};

// MDS matrix over GF(2^8) modulo x^8+x^6+x^5+x^3+1; RS matrix modulo x^8+x^6+x^3+x^2+1.
constexpr std::uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr unsigned kMdsPoly = 0x169;
constexpr std::uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                                    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                                    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                                    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};
constexpr unsigned kRsPoly = 0x14D;

std::uint8_t GfMul(unsigned a, unsigned b, unsigned poly) {
    unsigned product = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) product ^= a;
        a <<= 1;
        if (a & 0x100) a ^= poly;
    }
    return static_cast<std::uint8_t>(product);
}

/// Column j of the MDS matrix times the stage-0 permutation of lane j, as a full output word:
/// h(X, L) is the xor of the four columns once the key stages are done.
struct MdsTables {
    std::uint32_t column[4][256];
};

std::atomic<int> g_mdsBuilds{0};

// A function-local static: the first caller builds the tables under the language's once-only
// guard, and a second thread arriving meanwhile waits until they are complete.
const MdsTables& Mds() {
    static const MdsTables tables = [] {
        MdsTables t{};
        for (unsigned j = 0; j < 4; ++j) {
            for (unsigned x = 0; x < 256; ++x) {
                const std::uint8_t y = kStage[0][j]->v[x];
                std::uint32_t word = 0;
                for (unsigned i = 0; i < 4; ++i) word |= std::uint32_t{GfMul(kMds[i][j], y, kMdsPoly)} << (8 * i);
                t.column[j][x] = word;
            }
        }
        g_mdsBuilds.fetch_add(1, std::memory_order_relaxed);
        return t;
    }();
    return tables;
}

inline unsigned Byte(std::uint32_t w, unsigned j) {
    return (w >> (8 * j)) & 0xFF;
}

// Lane j of h before the MDS matrix: the key stages k..1 of the paper's h, for input byte x.
inline unsigned Lane(unsigned j, unsigned x, const std::uint32_t* list, unsigned k) {
    for (unsigned s = k; s >= 1; --s) x = kStage[s][j]->v[x] ^ Byte(list[s - 1], j);
    return x;
}

// h(X, L) for X with four equal bytes x, which is all the subkey generation needs.
std::uint32_t H(const MdsTables& mds, unsigned x, const std::uint32_t* list, unsigned k) {
    std::uint32_t z = 0;
    for (unsigned j = 0; j < 4; ++j) z ^= mds.column[j][Lane(j, x, list, k)];
    return z;
}

// One word of the S-box key: RS times eight key bytes.
std::uint32_t RsWord(const std::uint8_t* bytes) {
    std::uint32_t word = 0;
    for (unsigned i = 0; i < 4; ++i) {
        unsigned s = 0;
        for (unsigned c = 0; c < 8; ++c) s ^= GfMul(kRs[i][c], bytes[c], kRsPoly);
        word |= std::uint32_t{static_cast<std::uint8_t>(s)} << (8 * i);
    }
    return word;
}

using SBoxes = std::uint32_t[4][256];

inline std::uint32_t G0(const SBoxes& s, std::uint32_t x) {
    return s[0][x & 0xFF] ^ s[1][(x >> 8) & 0xFF] ^ s[2][(x >> 16) & 0xFF] ^ s[3][x >> 24];
}

// g(x rotated left by 8) without rotating: each byte goes to the next box.
inline std::uint32_t G1(const SBoxes& s, std::uint32_t x) {
    return s[0][x >> 24] ^ s[1][x & 0xFF] ^ s[2][(x >> 8) & 0xFF] ^ s[3][(x >> 16) & 0xFF];
}

}  // namespace

const TCrypto_cipherclass TCrypto_twofish::Class = {6, "Twofish", 256,
                                                    [] { return std::unique_ptr<TCrypto_cipher>(new TCrypto_twofish); },
                                                    &TCrypto_twofish::SelfCheck};

TCrypto_twofish::TCrypto_twofish() {
    Mds();
    Wipe();
}

TCrypto_twofish::~TCrypto_twofish() {
    if (Initialized()) Wipe();
}

int TCrypto_twofish::MdsTableBuilds() {
    return g_mdsBuilds.load(std::memory_order_relaxed);
}

void TCrypto_twofish::Wipe() {
    SecureFill(m_subkeys, 0xFF, sizeof m_subkeys);
    SecureFill(m_sbox, 0xFF, sizeof m_sbox);
    TCrypto_blockcipher128::Wipe();
}

void TCrypto_twofish::ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) {
    const MdsTables& mds = Mds();
    std::uint8_t work[32] = {};
    std::memcpy(work, key, sizeBits / 8);
    // The paper pads a short key with zeros to the next of 128, 192 and 256 bits.
    const unsigned k = sizeBits <= 128 ? 2 : sizeBits <= 192 ? 3 : 4;

    std::uint32_t even[4], odd[4], sKey[4];
    for (unsigned i = 0; i < k; ++i) {
        even[i] = detail::LoadLittle32(work + 8 * i);
        odd[i] = detail::LoadLittle32(work + 8 * i + 4);
        sKey[k - 1 - i] = RsWord(work + 8 * i);  // g uses the RS words in reverse order
    }

    for (unsigned i = 0; i < 20; ++i) {
        const std::uint32_t a = H(mds, 2 * i, even, k);
        const std::uint32_t b = std::rotl(H(mds, 2 * i + 1, odd, k), 8);
        m_subkeys[2 * i] = a + b;
        m_subkeys[2 * i + 1] = std::rotl(a + 2 * b, 9);
    }
    for (unsigned j = 0; j < 4; ++j)
        for (unsigned x = 0; x < 256; ++x) m_sbox[j][x] = mds.column[j][Lane(j, x, sKey, k)];

    SecureWipe(work, sizeof work);
    SecureWipe(even, sizeof even);
    SecureWipe(odd, sizeof odd);
    SecureWipe(sKey, sizeof sKey);
}

void TCrypto_twofish::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    const SBoxes& s = m_sbox;
    const std::uint32_t* k = m_subkeys;
    for (; count > 0; --count, in += 16, out += 16) {
        std::uint32_t a = detail::LoadLittle32(in) ^ k[0];
        std::uint32_t b = detail::LoadLittle32(in + 4) ^ k[1];
        std::uint32_t c = detail::LoadLittle32(in + 8) ^ k[2];
        std::uint32_t d = detail::LoadLittle32(in + 12) ^ k[3];
        // Two rounds per pass, the second with the halves' roles swapped, so no words move.
        for (const std::uint32_t* rk = k + 8; rk != k + 40; rk += 4) {
            std::uint32_t t0 = G0(s, a);
            std::uint32_t t1 = G1(s, b);
            c = std::rotr(c ^ (t0 + t1 + rk[0]), 1);
            d = std::rotl(d, 1) ^ (t0 + 2 * t1 + rk[1]);
            t0 = G0(s, c);
            t1 = G1(s, d);
            a = std::rotr(a ^ (t0 + t1 + rk[2]), 1);
            b = std::rotl(b, 1) ^ (t0 + 2 * t1 + rk[3]);
        }
        // The last round's swap is undone: the output starts with c, d.
        detail::StoreLittle32(out, c ^ k[4]);
        detail::StoreLittle32(out + 4, d ^ k[5]);
        detail::StoreLittle32(out + 8, a ^ k[6]);
        detail::StoreLittle32(out + 12, b ^ k[7]);
    }
}

void TCrypto_twofish::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    const SBoxes& s = m_sbox;
    const std::uint32_t* k = m_subkeys;
    for (; count > 0; --count, in += 16, out += 16) {
        std::uint32_t c = detail::LoadLittle32(in) ^ k[4];
        std::uint32_t d = detail::LoadLittle32(in + 4) ^ k[5];
        std::uint32_t a = detail::LoadLittle32(in + 8) ^ k[6];
        std::uint32_t b = detail::LoadLittle32(in + 12) ^ k[7];
        for (const std::uint32_t* rk = k + 36; rk != k + 4; rk -= 4) {
            std::uint32_t t0 = G0(s, c);
            std::uint32_t t1 = G1(s, d);
            a = std::rotl(a, 1) ^ (t0 + t1 + rk[2]);
            b = std::rotr(b ^ (t0 + 2 * t1 + rk[3]), 1);
            t0 = G0(s, a);
            t1 = G1(s, b);
            c = std::rotl(c, 1) ^ (t0 + t1 + rk[0]);
            d = std::rotr(d ^ (t0 + 2 * t1 + rk[1]), 1);
        }
        detail::StoreLittle32(out, a ^ k[0]);
        detail::StoreLittle32(out + 4, b ^ k[1]);
        detail::StoreLittle32(out + 8, c ^ k[2]);
        detail::StoreLittle32(out + 12, d ^ k[3]);
    }
}

bool TCrypto_twofish::SelfCheck() {
    // Each step keys with the previous step's plaintext (followed, for the longer keys, by the
    // start of the previous key) and enciphers the previous ciphertext.
    static constexpr struct {
        std::uint32_t bits;
        std::uint8_t expected[16];
    } kIterated[] = {
        {128, {0x5d, 0x9d, 0x4e, 0xef, 0xfa, 0x91, 0x51, 0x57, 0x55, 0x24, 0xf1, 0x15, 0x81, 0x5a, 0x12, 0xe0}},
        {192, {0xe7, 0x54, 0x49, 0x21, 0x2b, 0xee, 0xf9, 0xf4, 0xa3, 0x90, 0xbd, 0x86, 0x0a, 0x64, 0x09, 0x41}},
        {256, {0x37, 0xfe, 0x26, 0xff, 0x1c, 0xf6, 0x61, 0x75, 0xf5, 0xdd, 0xf4, 0xc3, 0x3b, 0x97, 0xa2, 0x05}}};
    const auto cipher = std::make_unique<TCrypto_twofish>();
    bool ok = true;
    for (const auto& vector : kIterated) {
        std::uint8_t key[32] = {};
        std::uint8_t block[16] = {};
        for (int step = 0; step < 49; ++step) {
            cipher->LoadKey(key, vector.bits, nullptr);
            if (vector.bits == 192) std::memcpy(key + 16, key, 8);
            if (vector.bits == 256) std::memcpy(key + 16, key, 16);
            std::memcpy(key, block, 16);
            cipher->EncryptBlock(block, block);
            cipher->Wipe();
        }
        ok = ok && std::memcmp(block, vector.expected, 16) == 0;
    }
    return ok;
}

}  // namespace qv
