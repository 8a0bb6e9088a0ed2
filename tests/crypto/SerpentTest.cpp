#include <nettle/ctr.h>
#include <nettle/serpent.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/CryptoSerpent.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::FromHex;
using test::MessageOf;
using test::RandomBytes;
using test::TestVector;
using test::ToHex;

// Nettle's Serpent reads keys and blocks in the same byte order as ours (it passes the known
// answers below unchanged), so it serves as the oracle as it is. It takes keys of 16 to 32 bytes
// and pads the shorter ones with the same 1 bit, but the padding is tested separately: the oracle
// is always keyed with 32 bytes.
class NettleSerpent {
public:
    explicit NettleSerpent(const Bytes& key32) { serpent_set_key(&m_ctx, key32.size(), key32.data()); }

    Bytes Ecb(bool encrypt, const Bytes& data) const {
        Bytes out(data.size());
        if (encrypt)
            serpent_encrypt(&m_ctx, data.size(), out.data(), data.data());
        else
            serpent_decrypt(&m_ctx, data.size(), out.data(), data.data());
        return out;
    }
    Bytes Cbc(bool encrypt, const Bytes& iv, const Bytes& data) const {
        return test::NettleCbc<serpent_ctx, serpent_encrypt, serpent_decrypt>(m_ctx, SERPENT_BLOCK_SIZE, iv, data,
                                                                              encrypt);
    }
    // Nettle's counter is the whole block as one big-endian number and a partial last block
    // takes the first bytes of E(counter): our CTR rule within a single call.
    Bytes Ctr(Bytes counter, const Bytes& data) const {
        Bytes out(data.size());
        ctr_crypt(&m_ctx, &test::NettleBlocks<serpent_ctx, serpent_encrypt>, SERPENT_BLOCK_SIZE, counter.data(),
                  data.size(), out.data(), data.data());
        return out;
    }

private:
    serpent_ctx m_ctx;
};

// The 256-bit key that a key of `bits` bits stands for: its whole bytes, a 1 bit at bit number
// `bits` (counting from the least significant bit of byte 0), zeros above.
Bytes PaddedKey(const Bytes& key, std::uint32_t bits) {
    Bytes padded(32, 0);
    std::memcpy(padded.data(), key.data(), bits / 8);
    if (bits < 256) padded[bits / 8] |= static_cast<std::uint8_t>(1u << (bits % 8));
    return padded;
}

// ---------------------------------------------------------------------------------------------
// Known answers

class SerpentVectorTest : public ::testing::TestWithParam<TestVector> {};

TEST_P(SerpentVectorTest, EnciphersAndDeciphersBack) {
    const TestVector& v = GetParam();
    const Bytes plain = FromHex(v.Get("Plain"));
    const Bytes cipher = FromHex(v.Get("Cipher"));
    ASSERT_EQ(plain.size(), 16u);
    ASSERT_EQ(cipher.size(), 16u);

    TCrypto_serpent serpent;
    test::ExpectVectorAnswer(serpent, v);

    // Five copies deciphered in CBC from a zero vector go through the four-block path and the
    // single-block path: block 0 gives the plaintext, each later one plaintext xor ciphertext.
    Bytes run;
    for (int i = 0; i < 5; ++i) run.insert(run.end(), cipher.begin(), cipher.end());
    const std::uint8_t zero[16] = {};
    serpent.LoadIV(zero);
    serpent.DecryptCBC(run.data(), run.data(), static_cast<std::uint32_t>(run.size()));
    Bytes expected(plain);
    for (int i = 1; i < 5; ++i)
        for (std::size_t j = 0; j < 16; ++j) expected.push_back(plain[j] ^ cipher[j]);
    EXPECT_EQ(ToHex(run), ToHex(expected)) << "deciphered as a run";
}

INSTANTIATE_TEST_SUITE_P(Vectors, SerpentVectorTest, ::testing::ValuesIn(test::ReadVectors("serpent.vec")),
                         &test::VectorName);

TEST(SerpentClass, SelfCheckAndClassValues) {
    test::ExpectDescribes<TCrypto_serpent>(26, "Serpent", 256, 128);
    const auto cipher = TCrypto_serpent::Class.Create();
    const std::uint8_t key[33] = {};
    EXPECT_EQ(MessageOf([&] { cipher->LoadKey(key, 264, nullptr); }), "Invalid key size");
}

// ---------------------------------------------------------------------------------------------
// Key padding: a key shorter than 256 bits is the 256-bit key with a 1 bit right above it.

TEST(SerpentKey, ShortKeyEqualsItsPaddedFullKey) {
    std::mt19937 rng(26);
    const std::uint32_t sizes[] = {8, 12, 16, 128, 132, 136, 192, 248, 252};
    for (const std::uint32_t bits : sizes) {
        SCOPED_TRACE("key bits " + std::to_string(bits));
        Bytes key = RandomBytes(rng, 32);
        // A nibble-sized key keys with its whole bytes only; the byte after them must not leak in.
        key[bits / 8] = 0xFF;
        const Bytes padded = PaddedKey(key, bits);
        const Bytes plain = RandomBytes(rng, 16 * 5);

        TCrypto_serpent shortKey;
        TCrypto_serpent fullKey;
        shortKey.LoadKey(key.data(), bits, nullptr);
        fullKey.LoadKey(padded.data(), 256, nullptr);
        Bytes a(plain.size());
        Bytes b(plain.size());
        shortKey.EncryptCBC(plain.data(), a.data(), static_cast<std::uint32_t>(plain.size()));
        fullKey.EncryptCBC(plain.data(), b.data(), static_cast<std::uint32_t>(plain.size()));
        EXPECT_EQ(ToHex(a), ToHex(b));

        std::uint8_t block[16];
        shortKey.EncryptBlock(plain.data(), block);
        EXPECT_EQ(ToHex(block, 16), ToHex(NettleSerpent(padded).Ecb(true, Bytes(plain.begin(), plain.begin() + 16))));
    }
}

TEST(SerpentKey, The128BitRuleSpelledOut) {
    const Bytes key = FromHex("ffeeddcc bbaa9988 77665544 33221100");
    const Bytes full = FromHex("ffeeddcc bbaa9988 77665544 33221100 01000000 00000000 00000000 00000000");
    TCrypto_serpent a;
    TCrypto_serpent b;
    a.LoadKey(key.data(), 128, nullptr);
    b.LoadKey(full.data(), 256, nullptr);
    const Bytes plain = FromHex("10325476 98badcfe efcdab89 67452301");
    std::uint8_t x[16];
    std::uint8_t y[16];
    a.EncryptBlock(plain.data(), x);
    b.EncryptBlock(plain.data(), y);
    EXPECT_EQ(ToHex(x, 16), "d5baa00a4bb9d8a7c981c8dc90d89d92");
    EXPECT_EQ(ToHex(y, 16), ToHex(x, 16));
}

// ---------------------------------------------------------------------------------------------
// Differential against Nettle

// Runs of 1 to 40 blocks reach the four-block path with every remainder, and past the 32-block
// runs that CBC deciphering and CTR hand over at once.
TEST(SerpentNettle, EqualsNettleOnRandomKeysAndRuns) {
    std::mt19937 rng(2626);
    for (const std::uint32_t bits : {128u, 192u, 256u}) {
        for (std::size_t blocks = 1; blocks <= 40; ++blocks) {
            SCOPED_TRACE("key bits " + std::to_string(bits) + ", blocks " + std::to_string(blocks));
            const Bytes key = RandomBytes(rng, bits / 8);
            const Bytes iv = RandomBytes(rng, 16);
            const Bytes plain = RandomBytes(rng, blocks * 16);
            const auto size = static_cast<std::uint32_t>(plain.size());
            const NettleSerpent nettle(PaddedKey(key, bits));
            TCrypto_serpent serpent;
            serpent.LoadKey(key.data(), bits, iv.data());

            const Bytes ecb = nettle.Ecb(true, plain);
            ASSERT_EQ(ToHex(nettle.Ecb(false, ecb)), ToHex(plain));
            const Bytes cbc = nettle.Cbc(true, iv, plain);
            ASSERT_EQ(ToHex(nettle.Cbc(false, iv, cbc)), ToHex(plain));
            ASSERT_NO_FATAL_FAILURE(test::ExpectBlocksAndCbcMatch(serpent, plain, ecb, cbc));

            // CTR enciphers runs of counter blocks at once; a tail of 1 to 15 bytes ends the call.
            const std::uint32_t ctrSize = size - static_cast<std::uint32_t>(rng() % 16);
            const Bytes partial(plain.begin(), plain.begin() + ctrSize);
            Bytes out(plain.size());
            serpent.SetCipherMode(cmCTR);
            serpent.Restart();
            serpent.EncryptBuffer(partial.data(), out.data(), ctrSize);
            ASSERT_EQ(ToHex(out.data(), ctrSize), ToHex(nettle.Ctr(iv, partial))) << "CTR";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

// Keying again after the wipe rebuilds every round key.
TEST(SerpentLifecycle, WipeUnkeys) {
    const Bytes key = FromHex("00112233 44556677 8899aabb ccddeeff");
    const Bytes zero(16, 0);
    TCrypto_serpent serpent;
    test::ExpectWipeUnkeys(serpent, key, 128, zero, ToHex(NettleSerpent(PaddedKey(key, 128)).Ecb(true, zero)));
}

}  // namespace
}  // namespace qv
