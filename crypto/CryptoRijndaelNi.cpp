// AES through the processor's AES instructions. The functions carry their own target attribute, so
// the rest of the program is built for the baseline processor and this code runs only after
// AesNiAvailable() said yes.

#include "crypto/CryptoRijndael.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#define QV_AESNI __attribute__((target("aes,sse4.1")))
// The 256-bit forms of the instructions (VAES) take two blocks each, at the same rate where the
// processor has them, so long runs go twice as fast.
#define QV_VAES __attribute__((target("aes,sse4.1,avx2,vaes")))

namespace qv::detail {

namespace {

// Width blocks at once: the instructions take several cycles to deliver a result but accept a new
// one every cycle or so, so independent blocks interleaved round by round fill that gap.
template <int Rounds, int Width>
QV_AESNI inline void EncryptWide(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out) {
    __m128i b[Width];
    const __m128i first = _mm_load_si128(keys);
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i)
        b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + i), first);
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
        const __m128i k = _mm_load_si128(keys + r);
#pragma GCC unroll 8
        for (int i = 0; i < Width; ++i) b[i] = _mm_aesenc_si128(b[i], k);
    }
    const __m128i last = _mm_load_si128(keys + Rounds);
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + i, _mm_aesenclast_si128(b[i], last));
}

// Equivalent inverse cipher: the keys from the last to the first, inner ones already through
// InvMixColumns, as the decryption instruction expects.
template <int Rounds, int Width>
QV_AESNI inline void DecryptWide(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out) {
    __m128i b[Width];
    const __m128i first = _mm_load_si128(keys + Rounds);
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i)
        b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + i), first);
#pragma GCC unroll 14
    for (int r = Rounds - 1; r > 0; --r) {
        const __m128i k = _mm_load_si128(keys + r);
#pragma GCC unroll 8
        for (int i = 0; i < Width; ++i) b[i] = _mm_aesdec_si128(b[i], k);
    }
    const __m128i last = _mm_load_si128(keys);
#pragma GCC unroll 8
    for (int i = 0; i < Width; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + i, _mm_aesdeclast_si128(b[i], last));
}

// Pairs of blocks, two per 256-bit register, with each round key in both halves.
template <int Rounds, int Pairs>
QV_VAES inline void EncryptWide256(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out) {
    __m256i b[Pairs];
    const __m256i first = _mm256_broadcastsi128_si256(_mm_load_si128(keys));
#pragma GCC unroll 8
    for (int i = 0; i < Pairs; ++i)
        b[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in) + i), first);
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
        const __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(keys + r));
#pragma GCC unroll 8
        for (int i = 0; i < Pairs; ++i) b[i] = _mm256_aesenc_epi128(b[i], k);
    }
    const __m256i last = _mm256_broadcastsi128_si256(_mm_load_si128(keys + Rounds));
#pragma GCC unroll 8
    for (int i = 0; i < Pairs; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + i, _mm256_aesenclast_epi128(b[i], last));
}

template <int Rounds, int Pairs>
QV_VAES inline void DecryptWide256(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out) {
    __m256i b[Pairs];
    const __m256i first = _mm256_broadcastsi128_si256(_mm_load_si128(keys + Rounds));
#pragma GCC unroll 8
    for (int i = 0; i < Pairs; ++i)
        b[i] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in) + i), first);
#pragma GCC unroll 14
    for (int r = Rounds - 1; r > 0; --r) {
        const __m256i k = _mm256_broadcastsi128_si256(_mm_load_si128(keys + r));
#pragma GCC unroll 8
        for (int i = 0; i < Pairs; ++i) b[i] = _mm256_aesdec_epi128(b[i], k);
    }
    const __m256i last = _mm256_broadcastsi128_si256(_mm_load_si128(keys));
#pragma GCC unroll 8
    for (int i = 0; i < Pairs; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out) + i, _mm256_aesdeclast_epi128(b[i], last));
}

template <int Rounds>
QV_AESNI void EncryptRun(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (; count >= 8; count -= 8, in += 128, out += 128) EncryptWide<Rounds, 8>(keys, in, out);
    if (count >= 4) {
        EncryptWide<Rounds, 4>(keys, in, out);
        count -= 4, in += 64, out += 64;
    }
    for (; count > 0; --count, in += 16, out += 16) EncryptWide<Rounds, 1>(keys, in, out);
}

template <int Rounds>
QV_AESNI void DecryptRun(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (; count >= 8; count -= 8, in += 128, out += 128) DecryptWide<Rounds, 8>(keys, in, out);
    if (count >= 4) {
        DecryptWide<Rounds, 4>(keys, in, out);
        count -= 4, in += 64, out += 64;
    }
    for (; count > 0; --count, in += 16, out += 16) DecryptWide<Rounds, 1>(keys, in, out);
}

// Runs of 16 blocks and more: 16 at a time in eight 256-bit registers, the rest as above.
template <int Rounds>
QV_VAES void EncryptRunWide(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (; count >= 16; count -= 16, in += 256, out += 256) EncryptWide256<Rounds, 8>(keys, in, out);
    EncryptRun<Rounds>(keys, in, out, count);
}

template <int Rounds>
QV_VAES void DecryptRunWide(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out, std::size_t count) {
    for (; count >= 16; count -= 16, in += 256, out += 256) DecryptWide256<Rounds, 8>(keys, in, out);
    DecryptRun<Rounds>(keys, in, out, count);
}

// VAES is read from CPUID leaf 7 (ECX bit 9) because not every compiler's __builtin_cpu_supports
// knows it; the AVX2 test there also covers the operating system's saving of the wide registers.
bool DetectVaes() noexcept {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("aes") || !__builtin_cpu_supports("sse4.1") || !__builtin_cpu_supports("avx2"))
        return false;
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (c & (1u << 9)) != 0;
}

// Read without a guard on every run; before this is initialised it reads false, which only means
// the 128-bit code.
const bool g_vaes = DetectVaes();

// CBC enciphering is serial: each block waits for the one before, so the gain is in keeping the
// chain and the round keys in registers instead of passing them through memory per block.
template <int Rounds>
QV_AESNI void EncryptCbcRun(const __m128i* keys, const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                            std::uint8_t* chain) {
    __m128i k[Rounds + 1];
#pragma GCC unroll 15
    for (int r = 0; r <= Rounds; ++r) k[r] = _mm_load_si128(keys + r);
    __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chain));
    for (; count > 0; --count, in += 16, out += 16) {
        __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), f);
        b = _mm_xor_si128(b, k[0]);
#pragma GCC unroll 14
        for (int r = 1; r < Rounds; ++r) b = _mm_aesenc_si128(b, k[r]);
        f = _mm_aesenclast_si128(b, k[Rounds]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), f);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(chain), f);
}

}  // namespace

QV_AESNI void AesNiEncryptCBC(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t count, std::uint8_t* chain) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(keys);
    if (rounds == 14) return EncryptCbcRun<14>(k, in, out, count, chain);
    if (rounds == 10) return EncryptCbcRun<10>(k, in, out, count, chain);
    EncryptCbcRun<12>(k, in, out, count, chain);
}

bool AesNiAvailable() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

QV_AESNI void AesNiEncrypt(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t count) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(keys);
    // The common case, one block of CBC enciphering, goes straight to a single unrolled block.
    if (count == 1) {
        if (rounds == 14) return EncryptWide<14, 1>(k, in, out);
        if (rounds == 10) return EncryptWide<10, 1>(k, in, out);
        return EncryptWide<12, 1>(k, in, out);
    }
    if (count >= 16 && g_vaes) {
        if (rounds == 14) return EncryptRunWide<14>(k, in, out, count);
        if (rounds == 10) return EncryptRunWide<10>(k, in, out, count);
        return EncryptRunWide<12>(k, in, out, count);
    }
    if (rounds == 14) return EncryptRun<14>(k, in, out, count);
    if (rounds == 10) return EncryptRun<10>(k, in, out, count);
    EncryptRun<12>(k, in, out, count);
}

QV_AESNI void AesNiDecrypt(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t count) noexcept {
    const auto* k = reinterpret_cast<const __m128i*>(keys);
    if (count == 1) {
        if (rounds == 14) return DecryptWide<14, 1>(k, in, out);
        if (rounds == 10) return DecryptWide<10, 1>(k, in, out);
        return DecryptWide<12, 1>(k, in, out);
    }
    if (count >= 16 && g_vaes) {
        if (rounds == 14) return DecryptRunWide<14>(k, in, out, count);
        if (rounds == 10) return DecryptRunWide<10>(k, in, out, count);
        return DecryptRunWide<12>(k, in, out, count);
    }
    if (rounds == 14) return DecryptRun<14>(k, in, out, count);
    if (rounds == 10) return DecryptRun<10>(k, in, out, count);
    DecryptRun<12>(k, in, out, count);
}

}  // namespace qv::detail

#else

namespace qv::detail {

bool AesNiAvailable() noexcept {
    return false;
}

void AesNiEncrypt(const std::uint32_t*, int, const std::uint8_t*, std::uint8_t*, std::size_t) noexcept {}
void AesNiDecrypt(const std::uint32_t*, int, const std::uint8_t*, std::uint8_t*, std::size_t) noexcept {}
void AesNiEncryptCBC(const std::uint32_t*, int, const std::uint8_t*, std::uint8_t*, std::size_t,
                     std::uint8_t*) noexcept {}

}  // namespace qv::detail

#endif
