#include "crypto/CryptoSha512.h"

#include <bit>
#include <memory>

#include "base/SecureBytes.h"

namespace qv {

namespace {

// FIPS 180-4 5.3.4: the fractional parts of the square roots of the 9th to 16th primes.
constexpr std::uint64_t kInitial384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                          0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                          0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

// FIPS 180-4 5.3.5: the fractional parts of the square roots of the first eight primes.
constexpr std::uint64_t kInitial512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                          0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                          0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// FIPS 180-4 4.2.3: the fractional parts of the cube roots of the first 80 primes.
// clang-format off
constexpr std::uint64_t kRound[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc,
    0x3956c25bf348b538, 0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118,
    0xd807aa98a3030242, 0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235, 0xc19bf174cf692694,
    0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4,
    0xc6e00bf33da88fc2, 0xd5a79147930aa725, 0x06ca6351e003826f, 0x142929670a0e6e70,
    0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30,
    0xd192e819d6ef5218, 0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8,
    0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3,
    0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b,
    0xca273eceea26619c, 0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178,
    0x06f067aa72176fba, 0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc, 0x431d67c49c100d4c,
    0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};
// clang-format on

constexpr char kAbc[] = "abc";
constexpr char kTwoBlocks[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

std::unique_ptr<TCrypto_hash> Create384() {
    return std::make_unique<TCrypto_sha384>();
}
std::unique_ptr<TCrypto_hash> Create512() {
    return std::make_unique<TCrypto_sha512>();
}

bool SelfCheck384() {
    return detail::RunSelfCheck(
        TCrypto_sha384::Class,
        {{kAbc, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
         {kTwoBlocks,
          "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"}});
}

bool SelfCheck512() {
    return detail::RunSelfCheck(
        TCrypto_sha512::Class,
        {{kAbc,
          "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c2"
          "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
         {kTwoBlocks,
          "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99d"
          "ec4b5433ac7d329eeb6dd26545e96e55b874be909"}});
}

}  // namespace

const TCrypto_hashclass TCrypto_sha384::Class = {29, "SHA384", 384, &Create384, &SelfCheck384};
const TCrypto_hashclass TCrypto_sha512::Class = {30, "SHA512", 512, &Create512, &SelfCheck512};

void detail::Sha512Compress(std::uint64_t* state, const std::uint8_t* blocks, std::size_t count) noexcept {
    using std::rotr;
    // FIPS 180-4 6.4.2 step 1: W_t reaches back 16 words at most, so the schedule is a 16-word
    // window filled as the rounds go; it stays hot, and the rounds need not wait for a full pass.
    std::uint64_t w[16];
    for (; count != 0; --count, blocks += 128) {
        std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        // Fully unrolled, the window indices fold to constants and the variable shuffle becomes
        // register renaming.
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            std::uint64_t wt;
            if (t < 16) {
                wt = w[t] = LoadWord<std::endian::big, std::uint64_t>(blocks + 8 * t);
            } else {
                const std::uint64_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
                const std::uint64_t s0 = rotr(w15, 1) ^ rotr(w15, 8) ^ (w15 >> 7);
                const std::uint64_t s1 = rotr(w2, 19) ^ rotr(w2, 61) ^ (w2 >> 6);
                wt = w[t & 15] = s1 + w[(t - 7) & 15] + s0 + w[t & 15];
            }
            // FIPS 180-4 4.1.3, with Ch and Maj in their cheaper equivalent forms.
            const std::uint64_t t1 =
                h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + (g ^ (e & (f ^ g))) + kRound[t] + wt;
            const std::uint64_t t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) | (c & (a | b)));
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

TCrypto_sha512base::~TCrypto_sha512base() {
    if (Initialized()) Wipe();
}

void TCrypto_sha512base::Wipe() {
    m_block.Wipe();
    m_initialized = false;
}

void TCrypto_sha512base::AddBytes(const void* buffer, std::uint32_t size) {
    CheckInitialized();
    m_block.Add(buffer, size);
}

void TCrypto_sha512base::Start(const std::uint64_t (&initial)[8]) {
    m_block.Start(initial);
    m_initialized = true;
}

void TCrypto_sha512base::Finish(void* digest, std::size_t outBytes) {
    CheckInitialized();
    m_block.Finish(digest, outBytes);
    Wipe();
}

void TCrypto_sha384::BeginDigest() {
    Start(kInitial384);
}

// FIPS 180-4 6.5: SHA-384 is SHA-512 from other initial values, cut to its first six words.
void TCrypto_sha384::EndDigest(void* digest) {
    Finish(digest, 48);
}

void TCrypto_sha512::BeginDigest() {
    Start(kInitial512);
}

void TCrypto_sha512::EndDigest(void* digest) {
    Finish(digest, 64);
}

}  // namespace qv
