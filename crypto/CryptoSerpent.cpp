/*
 * Implements the Serpent block cipher for TCrypto_serpent using bitsliced S-box gate networks
 * written once as templates over the word type, so the same round code runs on plain 32-bit words,
 * on four-lane SSE2 vectors and on eight-lane AVX2 vectors. ExpandKey must run first: it fills
 * m_roundKeys, the 33 four-word subkeys that every block routine reads. EncryptBlocks and
 * DecryptBlocks take as many blocks as they can eight at a time when AVX2 was detected at
 * start-up, then four at a time with SSE2, then one at a time. EncryptCBCBlocks stays on the
 * single-block path because each block depends on the one before it.
 */
#include "crypto/CryptoSerpent.h"

#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "crypto/ByteOrder.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace qv {

namespace {

using u32 = std::uint32_t;
using RoundKeys = const u32 (*)[4];

// ---------------------------------------------------------------------------------------------
// S-boxes in bitslice form: bit j of the words x0..x3 is one 4-bit input, x0 holding its least
// significant bit, and the outputs go back to r0..r3 the same way. The gate sequences were found
// by a computer search over the S-box tables (fewest gates, a & ~b counted as one gate for the
// inverse boxes, which run mostly in vector registers, and as two for the forward boxes, which
// encipher single CBC blocks in general registers). The known-answer vectors check every box in
// both the key schedule and the rounds.
template <typename W>
[[gnu::always_inline]] inline void Sbox0(W& r0, W& r1, W& r2, W& r3) {
    // All four inputs are copied before any output is stored, because r0..r3 are overwritten at
    // the end while the gates above still need the original values. The outputs are taken from
    // different temporaries in a permuted order, so the four assignments are as much a part of the
    // box as the gates.
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x3 | x0;
    const W t1 = x2 ^ t0;
    const W t2 = x1 ^ t1;
    const W t3 = t2 & x2;
    const W t4 = t2 & x3;
    const W t5 = x0 ^ t4;
    const W t6 = t3 | t5;
    const W t7 = x3 ^ t6;
    const W t8 = x2 ^ t7;
    const W t9 = ~t8;
    const W t10 = x3 ^ x0;
    const W t11 = x1 & t10;
    const W t12 = t6 ^ t11;
    const W t13 = ~t12;
    const W t14 = t8 & t12;
    const W t15 = t0 ^ t14;
    const W t16 = x1 ^ t15;
    r0 = t13;
    r1 = t9;
    r2 = t16;
    r3 = t2;
}

template <typename W>
[[gnu::always_inline]] inline void Sbox1(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x1 & ~x0;
    const W t1 = x2 ^ t0;
    const W t2 = x3 ^ t1;
    const W t3 = ~t2;
    const W t4 = x3 | t3;
    const W t5 = t1 & x1;
    const W t6 = x0 ^ t5;
    const W t7 = t4 & t6;
    const W t8 = x1 ^ t7;
    const W t9 = t3 ^ t8;
    const W t10 = t4 ^ t6;
    const W t11 = t9 | t10;
    const W t12 = t1 ^ t11;
    const W t13 = x3 | t8;
    const W t14 = t1 | t13;
    const W t15 = t10 ^ t14;
    r0 = t12;
    r1 = t9;
    r2 = t3;
    r3 = t15;
}

template <typename W>
[[gnu::always_inline]] inline void Sbox2(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x0 & x2;
    const W t1 = x3 ^ t0;
    const W t2 = x1 & ~t1;
    const W t3 = x0 ^ t2;
    const W t4 = x2 ^ t3;
    const W t5 = ~t4;
    const W t6 = x1 ^ x2;
    const W t7 = t1 ^ t6;
    const W t8 = x3 | x0;
    const W t9 = x1 ^ t8;
    const W t10 = t4 | t9;
    const W t11 = t1 ^ t10;
    const W t12 = t4 & t9;
    const W t13 = t1 ^ t12;
    r0 = t7;
    r1 = t11;
    r2 = t13;
    r3 = t5;
}

template <typename W>
[[gnu::always_inline]] inline void Sbox3(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x0 & x3;
    const W t1 = x1 | t0;
    const W t2 = x0 | x3;
    const W t3 = x2 & t2;
    const W t4 = t1 ^ t3;
    const W t5 = x0 ^ t4;
    const W t6 = x2 ^ t0;
    const W t7 = x1 & x0;
    const W t8 = t2 ^ t7;
    const W t9 = t6 | t8;
    const W t10 = t1 ^ t9;
    const W t11 = t8 | t10;
    const W t12 = t4 ^ t11;
    const W t13 = t5 & ~t12;
    const W t14 = t8 ^ t13;
    r0 = t14;
    r1 = t5;
    r2 = t12;
    r3 = t10;
}

template <typename W>
[[gnu::always_inline]] inline void Sbox4(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x1 ^ x3;
    const W t1 = x0 ^ x3;
    const W t2 = t0 & t1;
    const W t3 = x2 ^ t2;
    const W t4 = x1 ^ t3;
    const W t5 = ~t4;
    const W t6 = t3 | t4;
    const W t7 = t1 ^ t6;
    const W t8 = x0 & t4;
    const W t9 = t1 | t6;
    const W t10 = t8 ^ t9;
    const W t11 = t0 ^ t10;
    const W t12 = t11 & t7;
    const W t13 = t3 ^ t12;
    const W t14 = t8 ^ t13;
    r0 = t5;
    r1 = t14;
    r2 = t11;
    r3 = t7;
}

template <typename W>
[[gnu::always_inline]] inline void Sbox5(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x1 ^ x0;
    const W t1 = x0 ^ x3;
    const W t2 = t0 | t1;
    const W t3 = x2 ^ t2;
    const W t4 = x0 ^ t3;
    const W t5 = ~t4;
    const W t6 = x3 ^ t0;
    const W t7 = t5 | t3;
    const W t8 = x1 ^ t7;
    const W t9 = t6 | t8;
    const W t10 = t3 ^ t9;
    const W t11 = t5 & ~x3;
    const W t12 = t0 ^ t11;
    const W t13 = t0 | t4;
    const W t14 = x3 & t13;
    const W t15 = t8 ^ t14;
    r0 = t5;
    r1 = t12;
    r2 = t15;
    r3 = t10;
}

template <typename W>
[[gnu::always_inline]] inline void Sbox6(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x1 | x2;
    const W t1 = x1 | x3;
    const W t2 = x0 ^ t1;
    const W t3 = t0 & t2;
    const W t4 = x2 ^ t3;
    const W t5 = x3 ^ t4;
    const W t6 = x3 & x0;
    const W t7 = x2 ^ t6;
    const W t8 = x1 ^ t7;
    const W t9 = ~t8;
    const W t10 = x1 | t3;
    const W t11 = x3 ^ t10;
    const W t12 = t9 | t11;
    const W t13 = t2 ^ t12;
    const W t14 = t9 | t7;
    const W t15 = t13 & t14;
    const W t16 = t11 ^ t15;
    r0 = t13;
    r1 = t9;
    r2 = t16;
    r3 = t5;
}

template <typename W>
[[gnu::always_inline]] inline void Sbox7(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x2 & ~x1;
    const W t1 = x3 ^ t0;
    const W t2 = x0 & ~t1;
    const W t3 = x1 ^ t2;
    const W t4 = x2 ^ t3;
    const W t5 = t2 ^ t4;
    const W t6 = t3 | t5;
    const W t7 = x3 ^ t6;
    const W t8 = x0 ^ t7;
    const W t9 = t8 & t1;
    const W t10 = t7 ^ t9;
    const W t11 = t4 & t10;
    const W t12 = t1 ^ t11;
    const W t13 = t12 & t4;
    const W t14 = t10 ^ t13;
    const W t15 = ~t14;
    r0 = t15;
    r1 = t8;
    r2 = t12;
    r3 = t4;
}

// Each InvSboxN is the inverse of SboxN in the same bit layout, so DecryptRound can undo the
// forward box of the same round number. Like the forward boxes, each one reads all of its inputs
// before writing any output.
template <typename W>
[[gnu::always_inline]] inline void InvSbox0(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x1 | x0;
    const W t1 = x2 ^ t0;
    const W t2 = x3 ^ t1;
    const W t3 = ~t2;
    const W t4 = t1 & ~x1;
    const W t5 = x0 ^ t4;
    const W t6 = t1 & x3;
    const W t7 = t5 & ~t6;
    const W t8 = t3 ^ t7;
    const W t9 = x1 ^ t8;
    const W t10 = x1 ^ x0;
    const W t11 = x3 & t10;
    const W t12 = t7 ^ t11;
    const W t13 = ~t12;
    const W t14 = t12 & ~t9;
    const W t15 = t1 ^ t14;
    r0 = t13;
    r1 = t15;
    r2 = t3;
    r3 = t9;
}

template <typename W>
[[gnu::always_inline]] inline void InvSbox1(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x3 & ~x1;
    const W t1 = x0 ^ t0;
    const W t2 = x2 ^ t1;
    const W t3 = t1 & ~x1;
    const W t4 = x0 | x3;
    const W t5 = x2 & t4;
    const W t6 = t3 | t5;
    const W t7 = x3 ^ t6;
    const W t8 = x1 ^ t7;
    const W t9 = ~t8;
    const W t10 = t3 ^ t2;
    const W t11 = t4 ^ t10;
    const W t12 = t8 ^ t11;
    const W t13 = t9 | t11;
    const W t14 = t1 ^ t13;
    r0 = t9;
    r1 = t12;
    r2 = t14;
    r3 = t2;
}

template <typename W>
[[gnu::always_inline]] inline void InvSbox2(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x2 ^ x3;
    const W t1 = x1 | t0;
    const W t2 = x3 ^ t1;
    const W t3 = x0 ^ t2;
    const W t4 = x1 & t0;
    const W t5 = t1 & ~x2;
    const W t6 = t3 & ~t5;
    const W t7 = t4 | t6;
    const W t8 = x3 ^ t7;
    const W t9 = ~t8;
    const W t10 = t8 & ~t4;
    const W t11 = t5 ^ t10;
    const W t12 = x0 ^ t11;
    const W t13 = t9 & ~t3;
    const W t14 = t11 ^ t13;
    r0 = t3;
    r1 = t12;
    r2 = t9;
    r3 = t14;
}

template <typename W>
[[gnu::always_inline]] inline void InvSbox3(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x1 & ~x2;
    const W t1 = x0 ^ t0;
    const W t2 = x3 | t1;
    const W t3 = x1 ^ t2;
    const W t4 = x2 ^ t3;
    const W t5 = x3 ^ t4;
    const W t6 = t2 & t5;
    const W t7 = x1 ^ t6;
    const W t8 = t1 ^ t7;
    const W t9 = t3 & ~t1;
    const W t10 = t6 ^ t9;
    const W t11 = t4 | t10;
    const W t12 = t1 ^ t11;
    const W t13 = t10 ^ t12;
    r0 = t4;
    r1 = t12;
    r2 = t8;
    r3 = t13;
}

template <typename W>
[[gnu::always_inline]] inline void InvSbox4(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x3 & ~x2;
    const W t1 = x1 ^ t0;
    const W t2 = x0 & x3;
    const W t3 = t1 & ~t2;
    const W t4 = x2 ^ t3;
    const W t5 = x0 ^ t4;
    const W t6 = ~t5;
    const W t7 = t4 & ~x0;
    const W t8 = x3 ^ t7;
    const W t9 = t1 ^ t8;
    const W t10 = t9 ^ t6;
    const W t11 = t1 | t10;
    const W t12 = t4 ^ t11;
    const W t13 = t10 & x0;
    const W t14 = t8 ^ t13;
    r0 = t6;
    r1 = t9;
    r2 = t12;
    r3 = t14;
}

template <typename W>
[[gnu::always_inline]] inline void InvSbox5(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x3 & x0;
    const W t1 = x2 ^ t0;
    const W t2 = x1 & t1;
    const W t3 = x3 ^ t2;
    const W t4 = x0 ^ t3;
    const W t5 = x0 & ~x2;
    const W t6 = x1 & ~t5;
    const W t7 = t1 ^ t6;
    const W t8 = ~t7;
    const W t9 = x0 & t7;
    const W t10 = x1 ^ t9;
    const W t11 = t4 ^ t10;
    const W t12 = t11 ^ t7;
    const W t13 = t12 & ~t10;
    const W t14 = t3 ^ t13;
    r0 = t4;
    r1 = t11;
    r2 = t14;
    r3 = t8;
}

template <typename W>
[[gnu::always_inline]] inline void InvSbox6(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x2 & ~x0;
    const W t1 = x3 ^ t0;
    const W t2 = x1 ^ t1;
    const W t3 = ~t2;
    const W t4 = t1 | t3;
    const W t5 = x1 & ~x2;
    const W t6 = x0 ^ t5;
    const W t7 = t4 & ~t6;
    const W t8 = x2 ^ t7;
    const W t9 = t2 ^ t8;
    const W t10 = x2 ^ x0;
    const W t11 = t1 | t10;
    const W t12 = t7 ^ t11;
    const W t13 = t12 & t9;
    const W t14 = t1 ^ t13;
    r0 = t9;
    r1 = t3;
    r2 = t14;
    r3 = t12;
}

template <typename W>
[[gnu::always_inline]] inline void InvSbox7(W& r0, W& r1, W& r2, W& r3) {
    const W x0 = r0, x1 = r1, x2 = r2, x3 = r3;
    const W t0 = x0 & x3;
    const W t1 = x1 & ~t0;
    const W t2 = x0 | x3;
    const W t3 = x2 & t2;
    const W t4 = t1 ^ t3;
    const W t5 = x3 ^ t4;
    const W t6 = t2 ^ x1;
    const W t7 = x3 | x2;
    const W t8 = t0 ^ t7;
    const W t9 = t6 & ~t8;
    const W t10 = t3 ^ t9;
    const W t11 = ~t10;
    const W t12 = t11 & ~t8;
    const W t13 = t4 ^ t12;
    const W t14 = t5 & ~t13;
    const W t15 = t8 ^ t14;
    r0 = t11;
    r1 = t13;
    r2 = t5;
    r3 = t15;
}
// N is a compile-time constant, so exactly one call survives. Callers keep N in 0..7 by reducing
// the round number mod 8; any other N would compile to an empty function that leaves the words
// unchanged.
template <int N, typename W>
[[gnu::always_inline]] inline void Sbox(W& x0, W& x1, W& x2, W& x3) {
    if constexpr (N == 0) Sbox0(x0, x1, x2, x3);
    if constexpr (N == 1) Sbox1(x0, x1, x2, x3);
    if constexpr (N == 2) Sbox2(x0, x1, x2, x3);
    if constexpr (N == 3) Sbox3(x0, x1, x2, x3);
    if constexpr (N == 4) Sbox4(x0, x1, x2, x3);
    if constexpr (N == 5) Sbox5(x0, x1, x2, x3);
    if constexpr (N == 6) Sbox6(x0, x1, x2, x3);
    if constexpr (N == 7) Sbox7(x0, x1, x2, x3);
}

template <int N, typename W>
[[gnu::always_inline]] inline void InvSbox(W& x0, W& x1, W& x2, W& x3) {
    if constexpr (N == 0) InvSbox0(x0, x1, x2, x3);
    if constexpr (N == 1) InvSbox1(x0, x1, x2, x3);
    if constexpr (N == 2) InvSbox2(x0, x1, x2, x3);
    if constexpr (N == 3) InvSbox3(x0, x1, x2, x3);
    if constexpr (N == 4) InvSbox4(x0, x1, x2, x3);
    if constexpr (N == 5) InvSbox5(x0, x1, x2, x3);
    if constexpr (N == 6) InvSbox6(x0, x1, x2, x3);
    if constexpr (N == 7) InvSbox7(x0, x1, x2, x3);
}

// Works for u32 and for vectors of u32 alike; GCC and Clang turn the scalar form into one rotate.
// In place, so that no 256-bit vector is passed by value outside the AVX2 functions.
template <int N, typename W>
[[gnu::always_inline]] inline void RotateLeft(W& x) {
    // N must lie in 1..31, because N = 0 would shift right by 32, which is undefined for a 32-bit
    // word. For example, RotateLeft<13> turns 0x00000001 into 0x00002000 and 0x80000000 into
    // 0x00001000.
    x = (x << N) | (x >> (32 - N));
}

template <int N, typename W>
[[gnu::always_inline]] inline void RotateRight(W& x) {
    // The same range rule as RotateLeft applies. RotateRight<N> undoes RotateLeft<N>, which
    // InverseTransform relies on.
    x = (x >> N) | (x << (32 - N));
}

// The linear transformation of the bitslice description, and its inverse.
template <typename W>
[[gnu::always_inline]] inline void Transform(W& x0, W& x1, W& x2, W& x3) {
    // The x0 << 3 and x1 << 7 terms are plain shifts, not rotations, so their top bits are
    // dropped. Each step stays invertible because x0 and x2 are unchanged while x1 and x3 absorb
    // them, and the second half works the same way with the roles swapped.
    RotateLeft<13>(x0);
    RotateLeft<3>(x2);
    x1 = x1 ^ x0 ^ x2;
    x3 = x3 ^ x2 ^ (x0 << 3);
    RotateLeft<1>(x1);
    RotateLeft<7>(x3);
    x0 = x0 ^ x1 ^ x3;
    x2 = x2 ^ x3 ^ (x1 << 7);
    RotateLeft<5>(x0);
    RotateLeft<22>(x2);
}

template <typename W>
[[gnu::always_inline]] inline void InverseTransform(W& x0, W& x1, W& x2, W& x3) {
    // Undoes each step of Transform in reverse order. Undoing a mixing step works because the
    // words it reads have, at that point, the same values Transform used: x2 is rebuilt from x1
    // and x3 before those two are rotated back.
    RotateRight<22>(x2);
    RotateRight<5>(x0);
    x2 = x2 ^ x3 ^ (x1 << 7);
    x0 = x0 ^ x1 ^ x3;
    RotateRight<7>(x3);
    RotateRight<1>(x1);
    x3 = x3 ^ x2 ^ (x0 << 3);
    x1 = x1 ^ x0 ^ x2;
    RotateRight<3>(x2);
    RotateRight<13>(x0);
}

// Adds one four-word subkey into the block. XOR is its own inverse, so the same function serves
// both directions.
[[gnu::always_inline]] inline void KeyMix(const u32* k, u32& x0, u32& x1, u32& x2, u32& x3) {
    x0 ^= k[0];
    x1 ^= k[1];
    x2 ^= k[2];
    x3 ^= k[3];
}

#if defined(__SSE2__)
// Four blocks side by side: lane b of vector xi is word i of block b, so each gate of the
// bitsliced rounds works on four blocks at once. SSE2 is part of every x86-64 processor.
using V4 = u32 __attribute__((vector_size(16)));

// The unaligned load takes the four key words, and each shuffle broadcasts one of them to all four
// lanes: 0x00 picks word 0, 0x55 word 1, 0xAA word 2 and 0xFF word 3. That way every block in the
// vector receives the same key word.
[[gnu::always_inline]] inline void KeyMix(const u32* k, V4& x0, V4& x1, V4& x2, V4& x3) {
    const __m128i key = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k));
    x0 ^= std::bit_cast<V4>(_mm_shuffle_epi32(key, 0x00));
    x1 ^= std::bit_cast<V4>(_mm_shuffle_epi32(key, 0x55));
    x2 ^= std::bit_cast<V4>(_mm_shuffle_epi32(key, 0xAA));
    x3 ^= std::bit_cast<V4>(_mm_shuffle_epi32(key, 0xFF));
}

#if defined(__x86_64__)
#define QV_SERPENT_AVX2 1
// Eight blocks side by side in 256-bit registers, for processors with AVX2 (chosen at run time).
using V8 = u32 __attribute__((vector_size(32)));

// With GCC vector extensions, XORing a vector with a scalar word broadcasts the scalar to all
// eight lanes, so no shuffle is needed here.
[[gnu::always_inline]] inline void KeyMix(const u32* k, V8& x0, V8& x1, V8& x2, V8& x3) {
    x0 ^= k[0];
    x1 ^= k[1];
    x2 ^= k[2];
    x3 ^= k[3];
}
#endif
#endif

// Round r: key mixing, S-box r mod 8, linear transformation; the last round mixes in K32 instead.
template <int R, typename W>
[[gnu::always_inline]] inline void EncryptRound(RoundKeys k, W& x0, W& x1, W& x2, W& x3) {
    // Round R uses subkey R and S-box R mod 8. For example, round 9 uses k[9] and S-box 1, and
    // round 31 uses k[31] and S-box 7, then mixes in k[32] in place of the linear transformation.
    KeyMix(k[R], x0, x1, x2, x3);
    Sbox<R % 8>(x0, x1, x2, x3);
    if constexpr (R < 31)
        Transform(x0, x1, x2, x3);
    else
        KeyMix(k[32], x0, x1, x2, x3);
}

template <int R, typename W>
[[gnu::always_inline]] inline void DecryptRound(RoundKeys k, W& x0, W& x1, W& x2, W& x3) {
    // Exactly the reverse of EncryptRound. Round 31 removes k[32] first and every other round
    // undoes the linear transformation first; each then applies the inverse S-box and finally
    // removes subkey R.
    if constexpr (R < 31)
        InverseTransform(x0, x1, x2, x3);
    else
        KeyMix(k[32], x0, x1, x2, x3);
    InvSbox<R % 8>(x0, x1, x2, x3);
    KeyMix(k[R], x0, x1, x2, x3);
}

// The fold expression expands to 32 consecutive round calls with a constant R. Each round
// therefore picks its S-box at compile time, and no loop remains.
template <typename W, int... R>
[[gnu::always_inline]] inline void EncryptRounds(RoundKeys k, W& x0, W& x1, W& x2, W& x3,
                                                 std::integer_sequence<int, R...>) {
    (EncryptRound<R>(k, x0, x1, x2, x3), ...);
}

// R counts 0..31, so 31 - R runs the rounds from 31 down to 0, the reverse of the encryption
// order.
template <typename W, int... R>
[[gnu::always_inline]] inline void DecryptRounds(RoundKeys k, W& x0, W& x1, W& x2, W& x3,
                                                 std::integer_sequence<int, R...>) {
    (DecryptRound<31 - R>(k, x0, x1, x2, x3), ...);
}

template <typename W>
[[gnu::always_inline]] inline void Encrypt(RoundKeys k, W& x0, W& x1, W& x2, W& x3) {
    EncryptRounds(k, x0, x1, x2, x3, std::make_integer_sequence<int, 32>());
}

template <typename W>
[[gnu::always_inline]] inline void Decrypt(RoundKeys k, W& x0, W& x1, W& x2, W& x3) {
    DecryptRounds(k, x0, x1, x2, x3, std::make_integer_sequence<int, 32>());
}

// Reads the 16 bytes as four little-endian words, and reads them all before writing any output, so
// in and out may point to the same block.
void EncryptOne(RoundKeys k, const std::uint8_t* in, std::uint8_t* out) {
    u32 x0 = detail::LoadLittle32(in), x1 = detail::LoadLittle32(in + 4), x2 = detail::LoadLittle32(in + 8),
        x3 = detail::LoadLittle32(in + 12);
    Encrypt(k, x0, x1, x2, x3);
    detail::StoreLittle32(out, x0);
    detail::StoreLittle32(out + 4, x1);
    detail::StoreLittle32(out + 8, x2);
    detail::StoreLittle32(out + 12, x3);
}

void DecryptOne(RoundKeys k, const std::uint8_t* in, std::uint8_t* out) {
    u32 x0 = detail::LoadLittle32(in), x1 = detail::LoadLittle32(in + 4), x2 = detail::LoadLittle32(in + 8),
        x3 = detail::LoadLittle32(in + 12);
    Decrypt(k, x0, x1, x2, x3);
    detail::StoreLittle32(out, x0);
    detail::StoreLittle32(out + 4, x1);
    detail::StoreLittle32(out + 8, x2);
    detail::StoreLittle32(out + 12, x3);
}

#if defined(__SSE2__)
// The 4 x 4 word transpose between four blocks and four bitslice vectors; it is its own inverse.
[[gnu::always_inline]] inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    // Example: with blocks a = (a0,a1,a2,a3) and so on, ab0 = (a0,b0,a1,b1) and cd0 =
    // (c0,d0,c1,d1). The new a is then (a0,b0,c0,d0) and the new b is (a1,b1,c1,d1), so word i of
    // every block ends up in vector i.
    const __m128i ab0 = _mm_unpacklo_epi32(a, b);
    const __m128i cd0 = _mm_unpacklo_epi32(c, d);
    const __m128i ab2 = _mm_unpackhi_epi32(a, b);
    const __m128i cd2 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab0, cd0);
    b = _mm_unpackhi_epi64(ab0, cd0);
    c = _mm_unpacklo_epi64(ab2, cd2);
    d = _mm_unpackhi_epi64(ab2, cd2);
}

template <bool Decipher>
void CryptFour(RoundKeys k, const std::uint8_t* in, std::uint8_t* out) {
    // Handles 64 bytes, four consecutive blocks. Loading a block straight into a vector matches
    // LoadLittle32 because x86 is little-endian, and the second transpose puts each block's words
    // back in place. All four loads come before any store, so in and out may coincide.
    const auto* src = reinterpret_cast<const __m128i*>(in);
    auto* dst = reinterpret_cast<__m128i*>(out);
    __m128i a = _mm_loadu_si128(src), b = _mm_loadu_si128(src + 1);
    __m128i c = _mm_loadu_si128(src + 2), d = _mm_loadu_si128(src + 3);
    Transpose(a, b, c, d);
    V4 x0 = std::bit_cast<V4>(a), x1 = std::bit_cast<V4>(b), x2 = std::bit_cast<V4>(c), x3 = std::bit_cast<V4>(d);
    if constexpr (Decipher)
        Decrypt(k, x0, x1, x2, x3);
    else
        Encrypt(k, x0, x1, x2, x3);
    a = std::bit_cast<__m128i>(x0);
    b = std::bit_cast<__m128i>(x1);
    c = std::bit_cast<__m128i>(x2);
    d = std::bit_cast<__m128i>(x3);
    Transpose(a, b, c, d);
    _mm_storeu_si128(dst, a);
    _mm_storeu_si128(dst + 1, b);
    _mm_storeu_si128(dst + 2, c);
    _mm_storeu_si128(dst + 3, d);
}

#if defined(QV_SERPENT_AVX2)
// Blocks 0-3 fill the low halves of the vectors, blocks 4-7 the high halves. The casts are the
// builtin, not std::bit_cast: a function returning a 256-bit vector is refused outside AVX code.
template <bool Decipher>
[[gnu::always_inline, gnu::target("avx2")]] inline void CryptEight(RoundKeys k, const std::uint8_t* in,
                                                                   std::uint8_t* out) {
    // Uses the same layout as CryptFour, twice over: blocks 0-3 and blocks 4-7 are transposed
    // separately, then paired into 256-bit vectors, so lane b of the low half holds block b and
    // lane b of the high half holds block b + 4. All 128 bytes are read before any is written.
    const auto* src = reinterpret_cast<const __m128i*>(in);
    auto* dst = reinterpret_cast<__m128i*>(out);
    __m128i lo[4], hi[4];
    for (int i = 0; i < 4; ++i) {
        lo[i] = _mm_loadu_si128(src + i);
        hi[i] = _mm_loadu_si128(src + 4 + i);
    }
    Transpose(lo[0], lo[1], lo[2], lo[3]);
    Transpose(hi[0], hi[1], hi[2], hi[3]);
    // _mm256_set_m128i takes the high half first, so lo lands in lanes 0-3 and hi in lanes 4-7.
    V8 x0 = __builtin_bit_cast(V8, _mm256_set_m128i(hi[0], lo[0]));
    V8 x1 = __builtin_bit_cast(V8, _mm256_set_m128i(hi[1], lo[1]));
    V8 x2 = __builtin_bit_cast(V8, _mm256_set_m128i(hi[2], lo[2]));
    V8 x3 = __builtin_bit_cast(V8, _mm256_set_m128i(hi[3], lo[3]));
    if constexpr (Decipher)
        Decrypt(k, x0, x1, x2, x3);
    else
        Encrypt(k, x0, x1, x2, x3);
    // Copying the results into an array lets the loop index them. Each vector's low 128 bits and
    // extracted high 128 bits are split back into the two groups of four blocks.
    const V8 x[4] = {x0, x1, x2, x3};
    for (int i = 0; i < 4; ++i) {
        const __m256i v = __builtin_bit_cast(__m256i, x[i]);
        lo[i] = _mm256_castsi256_si128(v);
        hi[i] = _mm256_extracti128_si256(v, 1);
    }
    Transpose(lo[0], lo[1], lo[2], lo[3]);
    Transpose(hi[0], hi[1], hi[2], hi[3]);
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(dst + i, lo[i]);
        _mm_storeu_si128(dst + 4 + i, hi[i]);
    }
}

// Whole runs of eight blocks; returns how many blocks it did.
template <bool Decipher>
[[gnu::target("avx2")]] std::size_t CryptEights(RoundKeys k, const std::uint8_t* in, std::uint8_t* out,
                                                std::size_t count) {
    std::size_t done = 0;
    // done never exceeds count, so count - done cannot wrap. With count = 21 the loop runs twice
    // and returns 16, leaving 5 blocks for the caller.
    for (; count - done >= 8; done += 8) CryptEight<Decipher>(k, in + 16 * done, out + 16 * done);
    return done;
}

// Initialised as the library's statics are, possibly before the processor features are read.
const bool g_hasAvx2 = [] {
    // __builtin_cpu_init is called explicitly so that __builtin_cpu_supports gives a valid answer
    // even if this initialiser runs before the processor data has been filled in.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif
#endif

// The S-box of round key n is S((3 - n) mod 8).
void RoundKeySbox(int n, u32& x0, u32& x1, u32& x2, u32& x3) {
    // 35 - n equals (3 - n) + 32, which stays positive for n in 0..32, so % yields 0..7. Plain 3 -
    // n turns negative from n = 4, and C++ % would then give a negative result. Traced: n = 0
    // picks S-box 3, n = 4 picks S-box 7, and n = 32 picks S-box 3 again.
    switch ((35 - n) % 8) {
        case 0:
            return Sbox<0>(x0, x1, x2, x3);
        case 1:
            return Sbox<1>(x0, x1, x2, x3);
        case 2:
            return Sbox<2>(x0, x1, x2, x3);
        case 3:
            return Sbox<3>(x0, x1, x2, x3);
        case 4:
            return Sbox<4>(x0, x1, x2, x3);
        case 5:
            return Sbox<5>(x0, x1, x2, x3);
        case 6:
            return Sbox<6>(x0, x1, x2, x3);
        default:
            return Sbox<7>(x0, x1, x2, x3);
    }
}

// Runs three known-answer vectors through RunBlockSelfCheck, one each with a 128-, 192- and
// 256-bit key, all sharing the same plaintext.
bool SelfCheckSerpent() {
    constexpr std::string_view kPlain = "10325476 98badcfe efcdab89 67452301";
    return RunBlockSelfCheck(
        &TCrypto_serpent::Class,
        {{128, "ffeeddcc bbaa9988 77665544 33221100", kPlain, "d5baa00a 4bb9d8a7 c981c8dc 90d89d92"},
         {192, "8899aabb ccddeeff ffeeddcc bbaa9988 77665544 33221100", kPlain, "da860842 b720802b f404a4c7 1034879a"},
         {256, "00112233 44556677 8899aabb ccddeeff ffeeddcc bbaa9988 77665544 33221100", kPlain,
          "93df9a3c afe387bd 999eebe3 93a17fca"}});
}

// The factory named in Class. Each call returns a new instance owned by the caller, with its round
// keys cleared by the constructor.
std::unique_ptr<TCrypto_cipher> CreateSerpent() {
    return std::make_unique<TCrypto_serpent>();
}

}  // namespace

// Ties the class record that ClassRef returns to CreateSerpent and SelfCheckSerpent.
const TCrypto_cipherclass TCrypto_serpent::Class = {26, "Serpent", 256, CreateSerpent, SelfCheckSerpent};

TCrypto_serpent::TCrypto_serpent() {
    // Clears m_roundKeys so that a fresh object holds no leftover memory contents, and resets the
    // base class state through the same Wipe.
    Wipe();
}

TCrypto_serpent::~TCrypto_serpent() {
    // Clears the round keys before the memory is released whenever Initialized() reports true.
    if (Initialized()) Wipe();
}

void TCrypto_serpent::Wipe() {
    // Clears this class's subkeys first, then calls the base class's Wipe so its state is reset
    // too.
    SecureWipe(m_roundKeys, sizeof m_roundKeys);
    TCrypto_blockcipher128::Wipe();
}

void TCrypto_serpent::ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) {
    // work is zeroed so that bytes beyond the key read as zero. Only sizeBits / 8 whole bytes are
    // copied, and work holds 32 bytes, so sizeBits must not exceed 256.
    std::uint8_t work[32] = {};
    std::memcpy(work, key, sizeBits / 8);
    // w[0..7] is the padded key; w[8 + i] is the prekey w(i) of the bitslice description.
    u32 w[8 + 4 * (kRounds + 1)];
    // w holds 8 + 4 * 33 = 140 words: the padded key, then 132 prekeys, four for each of the 33
    // subkeys.
    for (int i = 0; i < 8; ++i) w[i] = detail::LoadLittle32(work + 4 * i);
    // For a 128-bit key the 1 bit goes to bit 0 of w[4], and for a 192-bit key to bit 0 of w[6]. A
    // 256-bit key fills all eight words and gets no padding bit.
    if (sizeBits < 256) w[sizeBits / 32] |= u32{1} << (sizeBits % 32);
    // Each new word depends on words computed earlier in this loop, so it must run in increasing
    // order. i - 8 is the prekey's own index, from 0 for w[8] up to 131 for w[139].
    for (u32 i = 8; i < std::size(w); ++i)
        w[i] = std::rotl(w[i - 8] ^ w[i - 5] ^ w[i - 3] ^ w[i - 1] ^ 0x9E3779B9u ^ (i - 8), 11);
    // Subkey n takes prekeys 4n..4n+3 and passes them through its S-box. For n = 1 these are
    // w[12..15], passed through S-box 2.
    for (int n = 0; n <= kRounds; ++n) {
        u32* k = m_roundKeys[n];
        k[0] = w[8 + 4 * n];
        k[1] = w[9 + 4 * n];
        k[2] = w[10 + 4 * n];
        k[3] = w[11 + 4 * n];
        RoundKeySbox(n, k[0], k[1], k[2], k[3]);
    }
    // The padded key and the prekeys are cleared from the stack once the subkeys have been built.
    SecureWipe(w, sizeof w);
    SecureWipe(work, sizeof work);
}

void TCrypto_serpent::EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
#if defined(QV_SERPENT_AVX2)
    // Example with count = 13: the AVX2 path takes 8 blocks, the SSE2 loop takes 4 and the scalar
    // loop takes the last one. With fewer than 8 blocks, or without AVX2, the work starts at the
    // SSE2 loop.
    if (count >= 8 && g_hasAvx2) {
        const std::size_t done = CryptEights<false>(m_roundKeys, in, out, count);
        in += 16 * done;
        out += 16 * done;
        count -= done;
    }
#endif
#if defined(__SSE2__)
    // Handles 64 bytes, four blocks, per pass. Fewer than four remaining blocks fall through to
    // the scalar loop.
    for (; count >= 4; count -= 4, in += 64, out += 64) CryptFour<false>(m_roundKeys, in, out);
#endif
    // Handles whatever is left, which is 0 to 3 blocks when SSE2 is compiled in. With count = 0 it
    // does nothing.
    for (; count > 0; --count, in += 16, out += 16) EncryptOne(m_roundKeys, in, out);
}

void TCrypto_serpent::DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
#if defined(QV_SERPENT_AVX2)
    // Splits the blocks the same way as EncryptBlocks, using the deciphering rounds.
    if (count >= 8 && g_hasAvx2) {
        const std::size_t done = CryptEights<true>(m_roundKeys, in, out, count);
        in += 16 * done;
        out += 16 * done;
        count -= done;
    }
#endif
#if defined(__SSE2__)
    for (; count >= 4; count -= 4, in += 64, out += 64) CryptFour<true>(m_roundKeys, in, out);
#endif
    for (; count > 0; --count, in += 16, out += 16) DecryptOne(m_roundKeys, in, out);
}

// CBC enciphering is one block after another by nature; the chain stays in registers.
void TCrypto_serpent::EncryptCBCBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                                       std::uint8_t* chain) {
    // chain holds the previous ciphertext block and is loaded only once. After each block, x0..x3
    // hold the new ciphertext, which is then XORed into the next plaintext block.
    u32 x0 = detail::LoadLittle32(chain), x1 = detail::LoadLittle32(chain + 4), x2 = detail::LoadLittle32(chain + 8),
        x3 = detail::LoadLittle32(chain + 12);
    // Each plaintext block is read in full before its ciphertext is stored, so in and out may be
    // the same buffer.
    for (; count > 0; --count, in += 16, out += 16) {
        x0 ^= detail::LoadLittle32(in);
        x1 ^= detail::LoadLittle32(in + 4);
        x2 ^= detail::LoadLittle32(in + 8);
        x3 ^= detail::LoadLittle32(in + 12);
        Encrypt(m_roundKeys, x0, x1, x2, x3);
        detail::StoreLittle32(out, x0);
        detail::StoreLittle32(out + 4, x1);
        detail::StoreLittle32(out + 8, x2);
        detail::StoreLittle32(out + 12, x3);
    }
    // Writes the last ciphertext back so that the next call continues the chain. With count = 0,
    // chain is rewritten with its own value.
    detail::StoreLittle32(chain, x0);
    detail::StoreLittle32(chain + 4, x1);
    detail::StoreLittle32(chain + 8, x2);
    detail::StoreLittle32(chain + 12, x3);
}

}  // namespace qv
