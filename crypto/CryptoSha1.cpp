#include "crypto/CryptoSha1.h"

#include <bit>
#include <memory>

#include "base/SecureBytes.h"

namespace qv {

namespace {

// FIPS 180-4 5.3.1.
constexpr std::uint32_t kInitial[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// FIPS 180-4 4.2.1, one constant for each 20 rounds.
constexpr std::uint32_t kRound[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

std::unique_ptr<TCrypto_hash> Create() {
    return std::make_unique<TCrypto_sha1>();
}

bool SelfCheck() {
    return detail::RunSelfCheck(TCrypto_sha1::Class, {{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                                                      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                                       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"}});
}

}  // namespace

const TCrypto_hashclass TCrypto_sha1::Class = {2, "SHA1", 160, &Create, &SelfCheck};

void detail::Sha1Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept {
    // FIPS 180-4 6.1.3: W_t reaches back 16 words at most, so the schedule is a 16-word window
    // filled as the rounds go; it stays hot, and the rounds need not wait for an 80-word pass.
    std::uint32_t w[16];
    for (; count != 0; --count, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        // Fully unrolled, the round tests and window indices fold to constants and the variable
        // shuffle becomes register renaming.
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            std::uint32_t wt;
            if (t < 16)
                wt = w[t] = LoadWord<std::endian::big, std::uint32_t>(blocks + 4 * t);
            else
                wt = w[t & 15] = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
            // FIPS 180-4 4.1.1: Ch, Parity, Maj, Parity, with Ch and Maj in their cheaper forms.
            std::uint32_t f;
            if (t < 20)
                f = d ^ (b & (c ^ d));
            else if (t < 40 || t >= 60)
                f = b ^ c ^ d;
            else
                f = (b & c) | (d & (b | c));
            const std::uint32_t temp = std::rotl(a, 5) + f + e + kRound[t / 20] + wt;
            e = d;
            d = c;
            c = std::rotl(b, 30);
            b = a;
            a = temp;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    // The schedule is message-derived and would outlive the call on the stack.
    SecureWipe(w, sizeof w);
}

TCrypto_sha1::~TCrypto_sha1() {
    if (Initialized()) Wipe();
}

void TCrypto_sha1::BeginDigest() {
    m_block.Start(kInitial);
    m_initialized = true;
}

void TCrypto_sha1::AddBytes(const void* buffer, std::uint32_t size) {
    CheckInitialized();
    m_block.Add(buffer, size);
}

void TCrypto_sha1::EndDigest(void* digest) {
    CheckInitialized();
    m_block.Finish(digest, 20);
    Wipe();
}

void TCrypto_sha1::Wipe() {
    m_block.Wipe();
    m_initialized = false;
}

}  // namespace qv
