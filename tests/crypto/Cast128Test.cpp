#include <nettle/cast128.h>

#include <gtest/gtest.h>

#include <random>

#include "crypto/CryptoCast128.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::FromHex;
using test::MessageOf;
using test::RandomBytes;
using test::ToHex;

// ---------------------------------------------------------------------------------------------
// RFC 2144 vectors

class Cast128Vectors : public ::testing::TestWithParam<test::TestVector> {};

TEST_P(Cast128Vectors, EnciphersAndDeciphers) {
    TCrypto_cast128 cast;
    test::ExpectVectorAnswer(cast, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Published, Cast128Vectors, ::testing::ValuesIn(test::ReadVectors("cast128.vec")),
                         &test::VectorName);

// RFC 2144 B.2: a and b each re-key the other a million times, which runs most entries of all
// eight S-boxes through both the key schedule and the rounds.
TEST(Cast128, FullMaintenanceTest) {
    Bytes a = FromHex("0123456712345678234567893456789a");
    Bytes b = a;
    TCrypto_cast128 cast;
    for (int i = 0; i < 1000000; ++i) {
        cast.LoadKey(b.data(), 128, nullptr);
        cast.EncryptBlock(a.data(), a.data());
        cast.EncryptBlock(a.data() + 8, a.data() + 8);
        cast.LoadKey(a.data(), 128, nullptr);
        cast.EncryptBlock(b.data(), b.data());
        cast.EncryptBlock(b.data() + 8, b.data() + 8);
    }
    EXPECT_EQ(ToHex(a), "eea9d0a249fd3ba6b3436fb89d6dca92");
    EXPECT_EQ(ToHex(b), "b2c95eb00c31ad7180ac05b8e83d696e");
}

TEST(Cast128, ClassValuesAndSelfCheck) {
    test::ExpectDescribes<TCrypto_cast128>(7, "Cast128", 128, 64);
}

// ---------------------------------------------------------------------------------------------
// Key rules

TEST(Cast128Key, RoundsFollowTheKeyBytes) {
    const Bytes key(16, 0x5A);
    const struct {
        std::uint32_t bits;
        std::uint32_t rounds;
    } cases[] = {{8, 12}, {40, 12}, {80, 12}, {84, 12}, {88, 16}, {128, 16}};
    TCrypto_cast128 cast;
    EXPECT_EQ(cast.Rounds(), 0u);
    for (const auto& c : cases) {
        cast.LoadKey(key.data(), c.bits, nullptr);
        EXPECT_EQ(cast.Rounds(), c.rounds) << c.bits;
    }
}

constexpr auto EncipherZeroBlock = &test::EncipherZeroBlock<TCrypto_cast128>;

// A short key is padded with zero bytes, and only its whole bytes count; the round count still
// follows the key's length, so 80 bits and 80 bits padded to 128 differ.
TEST(Cast128Key, PadsWithZerosAndUsesWholeBytes) {
    std::mt19937 rng(11);
    Bytes key = RandomBytes(rng, 16);
    EXPECT_EQ(ToHex(EncipherZeroBlock(key, 92)), ToHex(EncipherZeroBlock(key, 88)));
    EXPECT_EQ(ToHex(EncipherZeroBlock(key, 44)), ToHex(EncipherZeroBlock(key, 40)));
    std::fill(key.begin() + 11, key.end(), 0);
    EXPECT_EQ(ToHex(EncipherZeroBlock(key, 88)), ToHex(EncipherZeroBlock(key, 128)));
    std::fill(key.begin() + 10, key.end(), 0);
    EXPECT_NE(ToHex(EncipherZeroBlock(key, 80)), ToHex(EncipherZeroBlock(key, 128)));
    TCrypto_cast128 cast;
    EXPECT_EQ(MessageOf<ECrypto_cipher>([&] { cast.LoadKey(key.data(), 132, nullptr); }), "Invalid key size");
    EXPECT_FALSE(cast.Initialized());
}

TEST(Cast128Lifecycle, WipedObjectRefusesBlocksAndHasNoRounds) {
    const Bytes key = FromHex("0123456712345678234567893456789a");
    TCrypto_cast128 cast;
    test::ExpectRefusesBlocks(cast);
    cast.LoadKey(key.data(), 128, nullptr);
    cast.Wipe();
    EXPECT_EQ(cast.Rounds(), 0u);
    test::ExpectRefusesBlocks(cast);
    // Keyed again after the wipe, with another length, it gives the published answer.
    cast.LoadKey(key.data(), 40, nullptr);
    std::uint8_t block[8];
    const Bytes plain = FromHex("0123456789abcdef");
    cast.EncryptBlock(plain.data(), block);
    EXPECT_EQ(ToHex(block, 8), "7ac816d16e9b302e");
}

// ---------------------------------------------------------------------------------------------
// Differential: our CBC over whole blocks against Nettle's CAST-128 (keys of 5 to 16 bytes) and
// OpenSSL's CAST5 (any length up to 16 bytes).

bool NettleCbc(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, bool encrypt) {
    if (key.size() < CAST5_MIN_KEY_SIZE) return false;
    cast128_ctx ctx;
    cast5_set_key(&ctx, key.size(), key.data());
    out = test::NettleCbc<cast128_ctx, cast128_encrypt, cast128_decrypt>(ctx, CAST128_BLOCK_SIZE, iv, in, encrypt);
    return true;
}

TEST(Cast128Oracle, CbcMatchesNettleAndOpenSsl) {
    int compared = 0;
    test::ExpectCbcMatchesOracles(&TCrypto_cast128::Class, 20240502, {8u, 32u, 40u, 64u, 80u, 88u, 104u, 128u}, 8,
                                  {&NettleCbc, test::OpenSslCbc("CAST5-CBC")}, compared);
    EXPECT_EQ(compared, 8 * 8 + 6 * 8);  // Nettle takes 40 bits and more
}

TEST(Cast128Oracle, DefaultVectorIsTheZeroBlockEnciphered) {
    std::mt19937 rng(13);
    test::ExpectDefaultVectorIsZeroBlockEnciphered(&TCrypto_cast128::Class, RandomBytes(rng, 16), 128, &NettleCbc);
}

}  // namespace
}  // namespace qv
