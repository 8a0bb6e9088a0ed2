/*
 * Computes MD5 digests: Md5Compress folds whole 64-byte blocks into the four-word chaining state,
 * and TCrypto_md5 streams bytes into m_block, a block helper instantiated with that function.
 * BeginDigest loads the initial words and marks the object initialized, which AddBytes and
 * EndDigest check first. EndDigest writes 16 bytes and then wipes, so each further digest needs a
 * new BeginDigest. Class ties the name to a factory and to a self-check against two known digests.
 */
#include "crypto/CryptoMd5.h"

#include <bit>
#include <memory>

namespace qv {

namespace {

// RFC 1321 3.3: A, B, C, D.
constexpr std::uint32_t kInitial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// RFC 1321 3.4: T[i] = floor(2^32 * |sin(i)|) for i = 1..64.
// clang-format off
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// clang-format on

// RFC 1321 3.4: each round repeats four shift amounts.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

std::unique_ptr<TCrypto_hash> Create() {
    return std::make_unique<TCrypto_md5>();
}

bool SelfCheck() {
    return detail::RunSelfCheck(TCrypto_md5::Class,
                                {{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                                 {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"}});
}

}  // namespace

const TCrypto_hashclass TCrypto_md5::Class = {16, "MD5", 128, &Create, &SelfCheck};

void detail::Md5Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept {
    for (; count != 0; --count, blocks += 64) {
        // Working copies; the block's result is added back into state at the end, not stored over
        // it.
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        // Fully unrolled, the round tests and word indices below fold to constants.
#pragma GCC unroll 64
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int k;
            // RFC 1321 3.4: F, G, H, I, written with one operation fewer where an identity allows.
            if (i < 16) {
                // F is (b & c) | (~b & d): where b has a 1 the result takes the bit of c, else
                // that of d, which is what d ^ (b & (c ^ d)) gives.
                f = d ^ (b & (c ^ d));
                k = i;
            } else if (i < 32) {
                f = c ^ (d & (b ^ c));
                // Each round reads the 16 message words in its own order: for i = 16, 5 * 16 + 1 =
                // 81 and 81 & 15 = 1, so the second round starts at word 1.
                k = (5 * i + 1) & 15;
            } else if (i < 48) {
                f = b ^ c ^ d;
                k = (3 * i + 5) & 15;
            } else {
                f = c ^ (b | ~d);
                k = (7 * i) & 15;
            }
            f += a + kSine[i] + detail::LoadWord<std::endian::little, std::uint32_t>(blocks + 4 * k);
            // The registers rotate; c takes the old b before b is updated, so the sum below builds
            // on the old b.
            a = d;
            d = c;
            c = b;
            b += std::rotl(f, kShift[i / 16][i % 4]);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

TCrypto_md5::~TCrypto_md5() {
    if (Initialized()) Wipe();
}

void TCrypto_md5::BeginDigest() {
    m_block.Start(kInitial);
    m_initialized = true;
}

void TCrypto_md5::AddBytes(const void* buffer, std::uint32_t size) {
    CheckInitialized();
    m_block.Add(buffer, size);
}

void TCrypto_md5::EndDigest(void* digest) {
    CheckInitialized();
    m_block.Finish(digest, 16);
    // Leaves the object uninitialized, so the next digest must start with BeginDigest.
    Wipe();
}

void TCrypto_md5::Wipe() {
    m_block.Wipe();
    m_initialized = false;
}

}  // namespace qv
