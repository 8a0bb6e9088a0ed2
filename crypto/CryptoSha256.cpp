#include "crypto/CryptoSha256.h"

#include <bit>
#include <memory>

#include "base/SecureBytes.h"

namespace qv {

namespace {

// FIPS 180-4 5.3.3: the first 32 bits of the fractional parts of the square roots of the first
// eight primes.
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// FIPS 180-4 4.2.2: the first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
// clang-format off
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
// clang-format on

std::unique_ptr<TCrypto_hash> Create() {
    return std::make_unique<TCrypto_sha256>();
}

bool SelfCheck() {
    return detail::RunSelfCheck(TCrypto_sha256::Class,
                                {{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                                 {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}});
}

}  // namespace

const TCrypto_hashclass TCrypto_sha256::Class = {28, "SHA256", 256, &Create, &SelfCheck};

void detail::Sha256Compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept {
    using std::rotr;
    // FIPS 180-4 6.2.2 step 1: W_t reaches back 16 words at most, so the schedule is a 16-word
    // window filled as the rounds go; it stays hot, and the rounds need not wait for a full pass.
    std::uint32_t w[16];
    for (; count != 0; --count, blocks += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Fully unrolled, the window indices fold to constants and the variable shuffle becomes
        // register renaming.
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            std::uint32_t wt;
            if (t < 16) {
                wt = w[t] = LoadWord<std::endian::big, std::uint32_t>(blocks + 4 * t);
            } else {
                const std::uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
                const std::uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
                const std::uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
                wt = w[t & 15] = s1 + w[(t - 7) & 15] + s0 + w[t & 15];
            }
            // FIPS 180-4 4.1.2, with Ch and Maj in their cheaper equivalent forms.
            const std::uint32_t t1 =
                h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + kRound[t] + wt;
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) | (c & (a | b)));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    // The schedule is message-derived and would outlive the call on the stack.
    SecureWipe(w, sizeof w);
}

TCrypto_sha256::~TCrypto_sha256() {
    if (Initialized()) Wipe();
}

void TCrypto_sha256::BeginDigest() {
    m_block.Start(kInitial);
    m_initialized = true;
}

void TCrypto_sha256::AddBytes(const void* buffer, std::uint32_t size) {
    CheckInitialized();
    m_block.Add(buffer, size);
}

void TCrypto_sha256::EndDigest(void* digest) {
    CheckInitialized();
    m_block.Finish(digest, 32);
    Wipe();
}

void TCrypto_sha256::Wipe() {
    m_block.Wipe();
    m_initialized = false;
}

}  // namespace qv
