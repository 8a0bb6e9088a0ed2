#include "crypto/CryptoDes.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "base/SecureBytes.h"
#include "crypto/ByteOrder.h"

namespace qv {

namespace {

// FIPS 46-3 tables, laid out as printed there. Bits are numbered from 1, bit 1 being the most
// significant.
// clang-format off
constexpr std::uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10,  2,
                                  60, 52, 44, 36, 28, 20, 12,  4,
                                  62, 54, 46, 38, 30, 22, 14,  6,
                                  64, 56, 48, 40, 32, 24, 16,  8,
                                  57, 49, 41, 33, 25, 17,  9,  1,
                                  59, 51, 43, 35, 27, 19, 11,  3,
                                  61, 53, 45, 37, 29, 21, 13,  5,
                                  63, 55, 47, 39, 31, 23, 15,  7};

constexpr std::uint8_t kP[32] = {16,  7, 20, 21,
                                 29, 12, 28, 17,
                                  1, 15, 23, 26,
                                  5, 18, 31, 10,
                                  2,  8, 24, 14,
                                 32, 27,  3,  9,
                                 19, 13, 30,  6,
                                 22, 11,  4, 25};

constexpr std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17,  9,
                                    1, 58, 50, 42, 34, 26, 18,
                                   10,  2, 59, 51, 43, 35, 27,
                                   19, 11,  3, 60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15,
                                    7, 62, 54, 46, 38, 30, 22,
                                   14,  6, 61, 53, 45, 37, 29,
                                   21, 13,  5, 28, 20, 12,  4};

constexpr std::uint8_t kPC2[48] = {14, 17, 11, 24,  1,  5,
                                    3, 28, 15,  6, 21, 10,
                                   23, 19, 12,  4, 26,  8,
                                   16,  7, 27, 20, 13,  2,
                                   41, 52, 31, 37, 47, 55,
                                   30, 40, 51, 45, 33, 48,
                                   44, 49, 39, 56, 34, 53,
                                   46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S1 to S8, each four rows of 16 columns.
constexpr std::uint8_t kS[8][64] = {
    {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
      0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
      4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
     15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
      3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
      0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
     13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
     13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
     13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
      1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
     13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
     10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
      3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
     14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
      4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
     11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
     10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
      9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
      4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
     13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
      1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
      6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
      1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
      7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
      2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11},
};
// clang-format on

// The halves are kept rotated left by one bit for the whole of the rounds. Then the six bits
// that E feeds to S-box 2, 4, 6 and 8 (bits 4-9, 12-17, 20-25, 28-32 and 1) sit in the low six
// bits of the four bytes of the right half, and those of S-box 1, 3, 5 and 7 in the four bytes
// of the half rotated right by four more: E costs one rotation, and the subkey words are laid
// out to match.
//
// kSP[s][v]: S-box s+1 applied to the six E bits v (first bit most significant), its four bits
// put at their place in the 32-bit output, through P, rotated left by one like the halves.
constexpr std::array<std::array<std::uint32_t, 64>, 8> MakeSP() {
    std::array<std::array<std::uint32_t, 64>, 8> sp{};
    for (int s = 0; s < 8; ++s) {
        for (int v = 0; v < 64; ++v) {
            const int row = ((v >> 4) & 2) | (v & 1);
            const int column = (v >> 1) & 15;
            const std::uint32_t beforeP = static_cast<std::uint32_t>(kS[s][row * 16 + column]) << (28 - 4 * s);
            std::uint32_t afterP = 0;
            for (int i = 0; i < 32; ++i) afterP |= ((beforeP >> (32 - kP[i])) & 1u) << (31 - i);
            sp[s][v] = std::rotl(afterP, 1);
        }
    }
    return sp;
}

alignas(64) constexpr std::array<std::array<std::uint32_t, 64>, 8> kSP = MakeSP();

// Hides x from GCC's reassociation, which would otherwise turn the xor tree below back into
// one chain of eight xors on the critical path of every round.
inline std::uint32_t Opaque(std::uint32_t x) noexcept {
    asm("" : "+r"(x));
    return x;
}

// One round: l xor f(r, k). The right half without its rotation reaches its four table loads a
// step before the rotated one, so those four, and l, are combined first; the other four join at
// the end, and the result stands three xors after the last load instead of four.
inline std::uint32_t Round(std::uint32_t l, std::uint32_t r, const std::uint32_t* k) noexcept {
    const std::uint32_t odd = std::rotr(r, 4) ^ k[0];
    const std::uint32_t even = r ^ k[1];
    const std::uint32_t a = Opaque(kSP[6][odd & 0x3f] ^ kSP[4][(odd >> 8) & 0x3f]);
    const std::uint32_t b = Opaque(kSP[2][(odd >> 16) & 0x3f] ^ kSP[0][(odd >> 24) & 0x3f]);
    const std::uint32_t c = Opaque(kSP[7][even & 0x3f] ^ kSP[5][(even >> 8) & 0x3f]);
    const std::uint32_t d = Opaque(kSP[3][(even >> 16) & 0x3f] ^ kSP[1][(even >> 24) & 0x3f]);
    return Opaque(Opaque(l ^ c) ^ d) ^ Opaque(a ^ b);
}

// The 16 rounds of one DES pass over Lanes independent blocks at once, subkeys in order or
// (Reverse, deciphering) backwards. Interleaving blocks fills the time each round waits on its
// table loads. On return l and r hold L16 and R16: the pass's output is R16 L16, so the next
// pass, or the final permutation, takes the halves crosswise.
template <bool Reverse, int Lanes>
inline void Pass(std::uint32_t (&l)[Lanes], std::uint32_t (&r)[Lanes], const std::uint32_t* k) noexcept {
#pragma GCC unroll 8
    for (int i = 0; i < 16; i += 2) {
        const std::uint32_t* first = k + 2 * (Reverse ? 15 - i : i);
        const std::uint32_t* second = k + 2 * (Reverse ? 14 - i : i + 1);
#pragma GCC unroll 4
        for (int j = 0; j < Lanes; ++j) l[j] = Round(l[j], r[j], first);
#pragma GCC unroll 4
        for (int j = 0; j < Lanes; ++j) r[j] = Round(r[j], l[j], second);
    }
}

// The initial permutation as the usual five exchanges of bit groups between the two halves
// (at distances 4, 16, 2, 8 and, after a rotation, 1) in place of 64 single-bit moves. It
// leaves IP's L0 and R0 rotated left by one bit, as the rounds want them; PermutationsMatchTable
// below proves it against the table.
constexpr void InitialPermutation(std::uint32_t& l, std::uint32_t& r) noexcept {
    std::uint32_t t = ((l >> 4) ^ r) & 0x0f0f0f0fu;
    r ^= t;
    l ^= t << 4;
    t = ((l >> 16) ^ r) & 0x0000ffffu;
    r ^= t;
    l ^= t << 16;
    t = ((r >> 2) ^ l) & 0x33333333u;
    l ^= t;
    r ^= t << 2;
    t = ((r >> 8) ^ l) & 0x00ff00ffu;
    l ^= t;
    r ^= t << 8;
    r = std::rotl(r, 1);
    t = (l ^ r) & 0xaaaaaaaau;
    l ^= t;
    r ^= t;
    l = std::rotl(l, 1);
}

// The exact inverse of InitialPermutation (each exchange undoes itself): IP^-1 of the
// rotated halves l, r.
constexpr void FinalPermutation(std::uint32_t& l, std::uint32_t& r) noexcept {
    l = std::rotr(l, 1);
    std::uint32_t t = (l ^ r) & 0xaaaaaaaau;
    l ^= t;
    r ^= t;
    r = std::rotr(r, 1);
    t = ((r >> 8) ^ l) & 0x00ff00ffu;
    l ^= t;
    r ^= t << 8;
    t = ((r >> 2) ^ l) & 0x33333333u;
    l ^= t;
    r ^= t << 2;
    t = ((l >> 16) ^ r) & 0x0000ffffu;
    r ^= t;
    l ^= t << 16;
    t = ((l >> 4) ^ r) & 0x0f0f0f0fu;
    r ^= t;
    l ^= t << 4;
}

// IP straight from the table, to prove the exchanges above against it at compile time: both
// are linear, so agreeing on every one-bit block makes them equal.
constexpr std::uint64_t TableIP(std::uint64_t block) {
    std::uint64_t out = 0;
    for (int i = 0; i < 64; ++i) out |= ((block >> (64 - kIP[i])) & 1u) << (63 - i);
    return out;
}

constexpr bool PermutationsMatchTable() {
    for (int bit = 0; bit < 64; ++bit) {
        const std::uint64_t block = std::uint64_t{1} << bit;
        std::uint32_t l = static_cast<std::uint32_t>(block >> 32), r = static_cast<std::uint32_t>(block);
        InitialPermutation(l, r);
        const std::uint64_t expected = TableIP(block);
        if (l != std::rotl(static_cast<std::uint32_t>(expected >> 32), 1) ||
            r != std::rotl(static_cast<std::uint32_t>(expected), 1))
            return false;
        FinalPermutation(l, r);
        if ((std::uint64_t{l} << 32 | r) != block) return false;
    }
    return true;
}
static_assert(PermutationsMatchTable());

template <int Lanes>
inline void LoadBlocks(const std::uint8_t* in, std::uint32_t (&l)[Lanes], std::uint32_t (&r)[Lanes]) noexcept {
    for (int j = 0; j < Lanes; ++j) {
        l[j] = detail::LoadBig32(in + 8 * j);
        r[j] = detail::LoadBig32(in + 8 * j + 4);
        InitialPermutation(l[j], r[j]);
    }
}

// Takes the pass output R16 L16, hence r first.
template <int Lanes>
inline void StoreBlocks(std::uint32_t (&r)[Lanes], std::uint32_t (&l)[Lanes], std::uint8_t* out) noexcept {
    for (int j = 0; j < Lanes; ++j) {
        FinalPermutation(r[j], l[j]);
        detail::StoreBig32(out + 8 * j, r[j]);
        detail::StoreBig32(out + 8 * j + 4, l[j]);
    }
}

template <bool Reverse, int Lanes>
inline void SingleLanes(const std::uint32_t* k, const std::uint8_t* in, std::uint8_t* out) noexcept {
    std::uint32_t l[Lanes], r[Lanes];
    LoadBlocks(in, l, r);
    Pass<Reverse>(l, r, k);
    StoreBlocks(r, l, out);
}

template <bool Reverse>
void SingleBlocks(const std::uint32_t* k, const std::uint8_t* in, std::uint8_t* out, std::size_t count) noexcept {
    for (; count >= 2; count -= 2, in += 16, out += 16) SingleLanes<Reverse, 2>(k, in, out);
    if (count != 0) SingleLanes<Reverse, 1>(k, in, out);
}

// Three passes, alternately forwards and backwards from First; each takes the previous pass's
// halves crosswise.
template <bool First, int Lanes>
inline void TripleLanes(const std::uint32_t* ka, const std::uint32_t* kb, const std::uint32_t* kc,
                        const std::uint8_t* in, std::uint8_t* out) noexcept {
    std::uint32_t l[Lanes], r[Lanes];
    LoadBlocks(in, l, r);
    Pass<First>(l, r, ka);
    Pass<!First>(r, l, kb);
    Pass<First>(l, r, kc);
    StoreBlocks(r, l, out);
}

template <bool First>
void TripleBlocks(const std::uint32_t* ka, const std::uint32_t* kb, const std::uint32_t* kc, const std::uint8_t* in,
                  std::uint8_t* out, std::size_t count) noexcept {
    for (; count >= 2; count -= 2, in += 16, out += 16) TripleLanes<First, 2>(ka, kb, kc, in, out);
    if (count != 0) TripleLanes<First, 1>(ka, kb, kc, in, out);
}

// The key's bit n (1 to 64) of FIPS 46-3.
inline std::uint32_t KeyBit(std::uint64_t key, int n) noexcept {
    return static_cast<std::uint32_t>(key >> (64 - n)) & 1u;
}

std::unique_ptr<TCrypto_cipher> Create() {
    return std::make_unique<TCrypto_3des>();
}

// Known answer, one block under the key K1 K2 K3 (agrees with OpenSSL's des-ede3).
bool SelfCheck() {
    return RunBlockSelfCheck(&TCrypto_3des::Class, {{192, "0123456789abcdef fedcba9876543210 89abcdef01234567",
                                                     "0123456789abcde7", "de0b7c06ae5e0ed5"}});
}

}  // namespace

void TCrypto_customdes::ExpandSchedule(const std::uint8_t* key, TSchedule& schedule) noexcept {
    std::uint64_t k = std::uint64_t{detail::LoadBig32(key)} << 32 | detail::LoadBig32(key + 4);
    // PC-1 drops the parity bits and splits the rest into the 28-bit registers C and D.
    std::uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        c = c << 1 | KeyBit(k, kPC1[i]);
        d = d << 1 | KeyBit(k, kPC1[28 + i]);
    }
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
        const std::uint64_t cd = std::uint64_t{c} << 28 | d;
        // PC-2 picks 48 of the 56 bits; group g feeds S-box g+1.
        std::uint32_t groups[8] = {};
        for (int i = 0; i < 48; ++i)
            groups[i / 6] = groups[i / 6] << 1 | (static_cast<std::uint32_t>(cd >> (56 - kPC2[i])) & 1u);
        schedule.words[2 * round] = groups[0] << 24 | groups[2] << 16 | groups[4] << 8 | groups[6];
        schedule.words[2 * round + 1] = groups[1] << 24 | groups[3] << 16 | groups[5] << 8 | groups[7];
        SecureWipe(groups, sizeof groups);
    }
    SecureWipe(&k, sizeof k);
    SecureWipe(&c, sizeof c);
    SecureWipe(&d, sizeof d);
}

void TCrypto_customdes::EncipherBlocks(const TSchedule& k, const std::uint8_t* in, std::uint8_t* out,
                                       std::size_t count) noexcept {
    SingleBlocks<false>(k.words, in, out, count);
}

void TCrypto_customdes::DecipherBlocks(const TSchedule& k, const std::uint8_t* in, std::uint8_t* out,
                                       std::size_t count) noexcept {
    SingleBlocks<true>(k.words, in, out, count);
}

void TCrypto_customdes::EdeEncipherBlocks(const TSchedule& k1, const TSchedule& k2, const TSchedule& k3,
                                          const std::uint8_t* in, std::uint8_t* out, std::size_t count) noexcept {
    TripleBlocks<false>(k1.words, k2.words, k3.words, in, out, count);
}

void TCrypto_customdes::EdeDecipherBlocks(const TSchedule& k1, const TSchedule& k2, const TSchedule& k3,
                                          const std::uint8_t* in, std::uint8_t* out, std::size_t count) noexcept {
    TripleBlocks<true>(k3.words, k2.words, k1.words, in, out, count);
}

const TCrypto_cipherclass TCrypto_3des::Class = {24, "3DES", 192, &Create, &SelfCheck};

TCrypto_3des::TCrypto_3des() {
    Wipe();
}

TCrypto_3des::~TCrypto_3des() {
    if (Initialized()) Wipe();
}

void TCrypto_3des::Wipe() {
    SecureWipe(m_schedules, sizeof m_schedules);
    TCrypto_customdes::Wipe();
}

void TCrypto_3des::ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) {
    std::uint8_t buffer[24] = {};
    std::memcpy(buffer, key, sizeBits / 8);
    ExpandSchedule(buffer, m_schedules[0]);
    ExpandSchedule(buffer + 8, m_schedules[1]);
    // Up to 128 bits is two-key triple DES; beyond, the zero padding is part of K3.
    if (sizeBits <= 128)
        m_schedules[2] = m_schedules[0];
    else
        ExpandSchedule(buffer + 16, m_schedules[2]);
    SecureWipe(buffer, sizeof buffer);
}

void TCrypto_3des::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    EdeEncipherBlocks(m_schedules[0], m_schedules[1], m_schedules[2], in, out, count);
}

void TCrypto_3des::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    EdeDecipherBlocks(m_schedules[0], m_schedules[1], m_schedules[2], in, out, count);
}

// CBC enciphering is one block after another by nature, so the time is the latency of the 48
// rounds in a row. The chain is kept as the permuted halves: IP is linear, so IP(P xor C) is
// IP(P) xor IP(C), and IP(C) is the state the rounds left. The permutations of the plaintext and
// the ciphertext then lie beside the chain of rounds instead of on it.
void TCrypto_3des::EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                                    std::uint8_t* chain) {
    const std::uint32_t* k1 = m_schedules[0].words;
    const std::uint32_t* k2 = m_schedules[1].words;
    const std::uint32_t* k3 = m_schedules[2].words;
    std::uint32_t l[1], r[1];
    LoadBlocks(chain, l, r);
    for (; count > 0; --count, in += 8, out += 8) {
        std::uint32_t pl[1], pr[1];
        LoadBlocks(in, pl, pr);
        l[0] ^= pl[0];
        r[0] ^= pr[0];
        Pass<false>(l, r, k1);
        Pass<true>(r, l, k2);
        Pass<false>(l, r, k3);
        // The output R16 L16 is IP of the ciphertext: the next block's chain.
        std::swap(l[0], r[0]);
        std::uint32_t cl[1] = {l[0]}, cr[1] = {r[0]};
        StoreBlocks(cl, cr, out);
    }
    StoreBlocks(l, r, chain);
}

}  // namespace qv
