#include <nettle/blowfish.h>

#include <gtest/gtest.h>

#include <random>

#include "crypto/CryptoBlowfish.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::FromHex;
using test::MessageOf;
using test::RandomBytes;
using test::ToHex;

// ---------------------------------------------------------------------------------------------
// Published vectors: single blocks both ways, out of place and in place, and one CBC message.

class BlowfishVectors : public ::testing::TestWithParam<test::TestVector> {};

TEST_P(BlowfishVectors, EnciphersAndDeciphers) {
    const test::TestVector& v = GetParam();
    TCrypto_blowfish blowfish;
    if (v.Has("IV")) {
        const Bytes key = FromHex(v.Get("Key"));
        const Bytes plain = FromHex(v.Get("Plain"));
        const Bytes cipher = FromHex(v.Get("Cipher"));
        const auto bits = static_cast<std::uint32_t>(key.size() * 8);
        const Bytes iv = FromHex(v.Get("IV"));
        const auto size = static_cast<std::uint32_t>(plain.size());
        Bytes buffer(plain.size());
        blowfish.LoadKey(key.data(), bits, iv.data());
        blowfish.EncryptCBC(plain.data(), buffer.data(), size);
        EXPECT_EQ(ToHex(buffer), ToHex(cipher));
        blowfish.Restart();
        blowfish.DecryptCBC(buffer.data(), buffer.data(), size);
        EXPECT_EQ(ToHex(buffer), ToHex(plain));
    } else {
        test::ExpectVectorAnswer(blowfish, v);
    }
}

INSTANTIATE_TEST_SUITE_P(Published, BlowfishVectors, ::testing::ValuesIn(test::ReadVectors("blowfish.vec")),
                         &test::VectorName);

TEST(Blowfish, ClassValuesAndSelfCheck) {
    test::ExpectDescribes<TCrypto_blowfish>(5, "Blowfish", 448, 64);
}

// ---------------------------------------------------------------------------------------------
// Key rules

constexpr auto EncipherZeroBlock = &test::EncipherZeroBlock<TCrypto_blowfish>;

// Key bytes run cyclically over the 72 bytes of the P-array, so a key and the same key written
// twice give the same tables; padding with zeros or stopping at the key's end would not.
TEST(BlowfishKey, KeyBytesRepeatOverThePArray) {
    std::mt19937 rng(5);
    for (std::size_t length : {4u, 24u, 28u}) {  // doubled: 64, 384 and 448 bits
        const Bytes key = RandomBytes(rng, length);
        Bytes twice = key;
        twice.insert(twice.end(), key.begin(), key.end());
        EXPECT_EQ(ToHex(EncipherZeroBlock(key, static_cast<std::uint32_t>(length * 8))),
                  ToHex(EncipherZeroBlock(twice, static_cast<std::uint32_t>(length * 16))))
            << length;
    }
}

TEST(BlowfishKey, UsesWholeBytesAndRefusesMoreThan448Bits) {
    std::mt19937 rng(6);
    const Bytes key = RandomBytes(rng, 64);
    EXPECT_EQ(ToHex(EncipherZeroBlock(key, 388)), ToHex(EncipherZeroBlock(key, 384)));
    EXPECT_EQ(ToHex(EncipherZeroBlock(key, 12)), ToHex(EncipherZeroBlock(key, 8)));
    EXPECT_NE(ToHex(EncipherZeroBlock(key, 448)), ToHex(EncipherZeroBlock(key, 440)));
    TCrypto_blowfish blowfish;
    EXPECT_EQ(MessageOf<ECrypto_cipher>([&] { blowfish.LoadKey(key.data(), 452, nullptr); }), "Invalid key size");
    EXPECT_FALSE(blowfish.Initialized());
}

// Keying again starts from the initial tables, not from those the previous key left.
TEST(BlowfishKey, RekeyingEqualsAFreshObject) {
    std::mt19937 rng(7);
    const Bytes first = RandomBytes(rng, 48);
    const Bytes second = RandomBytes(rng, 48);
    TCrypto_blowfish reused;
    reused.LoadKey(first.data(), 384, nullptr);
    reused.LoadKey(second.data(), 384, nullptr);
    Bytes block(8);
    reused.EncryptBlock(block.data(), block.data());
    EXPECT_EQ(ToHex(block), ToHex(EncipherZeroBlock(second, 384)));
}

// Keyed again after the wipe, it gives the published answer for the all-zero key.
TEST(BlowfishLifecycle, UnkeyedAndWipedObjectsRefuseBlocks) {
    TCrypto_blowfish blowfish;
    test::ExpectWipeUnkeys(blowfish, Bytes(8, 0), 64, Bytes(8, 0), "4ef997456198dd78");
}

// ---------------------------------------------------------------------------------------------
// Differential: our CBC over whole blocks against Nettle's and OpenSSL's Blowfish in CBC.

bool NettleCbc(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, bool encrypt) {
    if (key.size() < BLOWFISH_MIN_KEY_SIZE) return false;
    blowfish_ctx ctx;
    EXPECT_EQ(blowfish_set_key(&ctx, key.size(), key.data()), 1) << "weak key; pick another seed";
    out = test::NettleCbc<blowfish_ctx, blowfish_encrypt, blowfish_decrypt>(ctx, BLOWFISH_BLOCK_SIZE, iv, in, encrypt);
    return true;
}

TEST(BlowfishOracle, CbcMatchesNettleAndOpenSsl) {
    int compared = 0;
    test::ExpectCbcMatchesOracles(&TCrypto_blowfish::Class, 20240501, {8u, 40u, 64u, 128u, 256u, 384u, 448u}, 4,
                                  {&NettleCbc, test::OpenSslCbc("BF-CBC")}, compared);
    EXPECT_EQ(compared, 7 * 4 + 5 * 4);  // Nettle takes 64 bits and more
}

TEST(BlowfishOracle, DefaultVectorIsTheZeroBlockEnciphered) {
    std::mt19937 rng(9);
    test::ExpectDefaultVectorIsZeroBlockEnciphered(&TCrypto_blowfish::Class, RandomBytes(rng, 48), 384, &NettleCbc);
}

}  // namespace
}  // namespace qv
