#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "crypto/CryptoBase.h"
#include "crypto/CryptoTea.h"
#include "tests/crypto/TeaReference.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using Block = std::array<std::uint8_t, 8>;
using test::MessageOf;
using test::RandomBytes;
using test::TestVector;

// The reference model takes the key as the 16-byte store: the whole bytes of the key, then zeros.
std::array<std::uint8_t, 16> PaddedKey(const std::vector<std::uint8_t>& key, std::uint32_t bits) {
    std::array<std::uint8_t, 16> padded{};
    std::memcpy(padded.data(), key.data(), bits / 8);
    return padded;
}

Block ReferenceEncrypt(const std::array<std::uint8_t, 16>& key, const std::uint8_t* in) {
    Block out;
    test::TeaReferenceEncrypt(key.data(), in, out.data());
    return out;
}

void StepCounter(Block& counter) {
    for (int i = 7; i >= 0; --i)
        if (++counter[i] != 0) break;
}

// Random keys of every size the cipher accepts (multiples of 4 bits from 8 to 128) and random
// blocks: the block function and its inverse agree with the independent model, and so do CBC and
// CTR composed from the model, including the encipherment of the zero block as vector and a tail.
TEST(TeaCipher, AgreesWithReferenceModel) {
    std::mt19937 rng(0x7ea);
    for (int round = 0; round < 300; ++round) {
        const std::uint32_t bits = 8 + 4 * static_cast<std::uint32_t>(rng() % 31);
        const std::vector<std::uint8_t> key = RandomBytes(rng, 16);
        const auto padded = PaddedKey(key, bits);
        TCrypto_tea cipher;
        cipher.LoadKey(key.data(), bits, nullptr);

        const std::vector<std::uint8_t> plain = RandomBytes(rng, 8);
        Block block, back, expected;
        cipher.EncryptBlock(plain.data(), block.data());
        expected = ReferenceEncrypt(padded, plain.data());
        ASSERT_EQ(test::ToHex(block), test::ToHex(expected)) << "bits " << bits << " key " << test::ToHex(key);
        cipher.DecryptBlock(block.data(), back.data());
        EXPECT_EQ(test::ToHex(back), test::ToHex(plain));
        test::TeaReferenceDecrypt(padded.data(), plain.data(), expected.data());
        cipher.DecryptBlock(plain.data(), back.data());
        EXPECT_EQ(test::ToHex(back), test::ToHex(expected));

        // Up to 37 blocks: the modes hand runs of several blocks to the block function.
        const std::size_t size = rng() % 300;
        const std::vector<std::uint8_t> message = RandomBytes(rng, size);
        const Block zero{};
        const Block iv = ReferenceEncrypt(padded, zero.data());

        std::vector<std::uint8_t> ours(size), model(size);
        cipher.EncryptCBC(message.data(), ours.data(), static_cast<std::uint32_t>(size));
        Block chain = iv;
        std::size_t at = 0;
        for (; at + 8 <= size; at += 8) {
            for (int i = 0; i < 8; ++i) chain[i] ^= message[at + i];
            chain = ReferenceEncrypt(padded, chain.data());
            std::memcpy(model.data() + at, chain.data(), 8);
        }
        chain = ReferenceEncrypt(padded, chain.data());
        for (std::size_t i = 0; at + i < size; ++i) model[at + i] = message[at + i] ^ chain[i];
        ASSERT_EQ(test::ToHex(ours), test::ToHex(model)) << "CBC, bits " << bits << " size " << size;
        cipher.Restart();
        cipher.DecryptCBC(ours.data(), ours.data(), static_cast<std::uint32_t>(size));
        EXPECT_EQ(test::ToHex(ours), test::ToHex(message)) << "CBC, bits " << bits << " size " << size;

        // CTR: keystream E(F), E(F + 1), ... with F counted as a big-endian number.
        cipher.Restart();
        cipher.EncryptCTR(message.data(), ours.data(), static_cast<std::uint32_t>(size));
        Block counter = iv;
        for (std::size_t b = 0; b * 8 < size; ++b) {
            const Block stream = ReferenceEncrypt(padded, counter.data());
            for (std::size_t i = 0; i < 8 && b * 8 + i < size; ++i) model[b * 8 + i] = message[b * 8 + i] ^ stream[i];
            StepCounter(counter);
        }
        ASSERT_EQ(test::ToHex(ours), test::ToHex(model)) << "CTR, bits " << bits << " size " << size;
    }
}

class TeaVectorTest : public ::testing::TestWithParam<TestVector> {};

// Both directions, out of place and in place.
TEST_P(TeaVectorTest, MatchesKnownAnswer) {
    TCrypto_tea cipher;
    test::ExpectVectorAnswer(cipher, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Vectors, TeaVectorTest, ::testing::ValuesIn(test::ReadVectors("tea.vec")),
                         [](const ::testing::TestParamInfo<TestVector>& p) {
                             return "line" + std::to_string(p.param.line);
                         });

TEST(TeaCipher, CbcOfOneBlockFromFreshKeyEnciphersItXoredWithTheZeroBlockCipher) {
    const std::uint8_t key[16] = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                                  0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    const Block x = {0x51, 0x75, 0x6f, 0x72, 0x76, 0x61, 0x6e, 0x65};
    TCrypto_tea cbc;
    TCrypto_tea ecb;
    cbc.LoadKey(key, 128, nullptr);
    ecb.LoadKey(key, 128, nullptr);
    Block out;
    cbc.EncryptBuffer(x.data(), out.data(), 8);

    Block expected{};
    ecb.EncryptBlock(expected.data(), expected.data());
    for (int i = 0; i < 8; ++i) expected[i] ^= x[i];
    ecb.EncryptBlock(expected.data(), expected.data());
    EXPECT_EQ(test::ToHex(out), test::ToHex(expected));
}

// Only the whole bytes of a key count, and the rest of the 16-byte store is zero: the
// vector derived at keying and every later block must match the padded 128-bit key.
TEST(TeaCipher, ShortKeyEqualsKeyPaddedWithZeros) {
    const std::uint8_t key[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                                  0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
    std::uint8_t message[40];
    for (int i = 0; i < 40; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    for (std::uint32_t bits : {8u, 12u, 40u, 64u, 100u, 124u}) {
        std::uint8_t padded[16] = {};
        std::memcpy(padded, key, bits / 8);
        TCrypto_tea shortKey;
        TCrypto_tea longKey;
        shortKey.LoadKey(key, bits, nullptr);
        longKey.LoadKey(padded, 128, nullptr);
        std::uint8_t a[40], b[40];
        shortKey.EncryptBuffer(message, a, 40);
        longKey.EncryptBuffer(message, b, 40);
        EXPECT_EQ(test::ToHex(a, 40), test::ToHex(b, 40)) << bits;
    }
}

TEST(TeaCipher, KeySizeLimitIs128Bits) {
    const std::uint8_t key[20] = {1, 2, 3};
    TCrypto_tea cipher;
    cipher.LoadKey(key, 128, nullptr);
    EXPECT_TRUE(cipher.Initialized());
    EXPECT_EQ(MessageOf([&] { cipher.LoadKey(key, 132, nullptr); }), "Invalid key size");
    EXPECT_FALSE(cipher.Initialized());  // the failed re-keying dropped the old key
}

TEST(TeaCipher, WipedOrFreshObjectRefusesBlocks) {
    const std::uint8_t key[16] = {};
    TCrypto_tea fresh;
    TCrypto_tea wiped;
    wiped.LoadKey(key, 128, nullptr);
    wiped.Wipe();
    for (TCrypto_tea* cipher : {&fresh, &wiped}) {
        test::ExpectRefusesBlocks(*cipher);
        Block block = {1, 2, 3, 4, 5, 6, 7, 8};
        const Block before = block;
        EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->EncryptBuffer(block.data(), block.data(), 8); }),
                  "Cipher not initialized");
        EXPECT_EQ(block, before);
    }
}

TEST(TeaCipher, ClassDescriptorAndSelfCheck) {
    test::ExpectDescribes<TCrypto_tea>(25, "Tea", 128, 64);
}

}  // namespace
}  // namespace qv
