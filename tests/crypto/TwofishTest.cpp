#include <nettle/twofish.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/CryptoTwofish.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::FromHex;
using test::RandomBytes;
using test::TestVector;
using test::ToHex;

std::vector<TestVector> Group(const std::string& group) {
    std::vector<TestVector> out;
    for (const TestVector& v : test::ReadVectors("twofish.vec"))
        if (v.group == group) out.push_back(v);
    return out;
}

// Nettle's Twofish, the oracle. Its key length is in bytes and must be 16 to 32.
struct NettleTwofish {
    explicit NettleTwofish(const Bytes& key) { twofish_set_key(&ctx, key.size(), key.data()); }

    Bytes Encrypt(const Bytes& plain) const {
        Bytes out(plain.size());
        twofish_encrypt(&ctx, plain.size(), out.data(), plain.data());
        return out;
    }
    Bytes EncryptCbc(const Bytes& iv, const Bytes& plain) const {
        return test::NettleCbc<twofish_ctx, twofish_encrypt, twofish_decrypt>(ctx, TWOFISH_BLOCK_SIZE, iv, plain, true);
    }

    twofish_ctx ctx;
};

constexpr auto OurEncrypt = &test::EncipherBlock<TCrypto_twofish>;

// ---------------------------------------------------------------------------------------------
// The paper's vectors

class TwofishKnownAnswer : public testing::TestWithParam<TestVector> {};

TEST_P(TwofishKnownAnswer, EnciphersAndDeciphersInAndOutOfPlace) {
    const Bytes key = FromHex(GetParam().Get("Key"));
    const Bytes plain = FromHex(GetParam().Get("Plain"));
    // The oracle of the differential tests reads bytes in the paper's order.
    ASSERT_EQ(ToHex(NettleTwofish(key).Encrypt(plain)), GetParam().Get("Cipher"));

    TCrypto_twofish cipher;
    test::ExpectVectorAnswer(cipher, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Paper, TwofishKnownAnswer, testing::ValuesIn(Group("KnownAnswer")));

class TwofishIterated : public testing::TestWithParam<TestVector> {};

// 49 keys, each from the previous step's data, so every key byte and block byte gets exercised;
// each step also deciphers back to the previous block.
TEST_P(TwofishIterated, ChainedEnciphermentsReachThePublishedBlock) {
    const auto bits = static_cast<std::uint32_t>(std::stoul(GetParam().Get("Bits")));
    const int steps = std::stoi(GetParam().Get("Steps"));
    std::uint8_t key[32] = {};
    std::uint8_t block[16] = {};
    TCrypto_twofish cipher;
    for (int step = 0; step < steps; ++step) {
        cipher.LoadKey(key, bits, nullptr);
        std::memcpy(key + 16, key, bits / 8 - 16);
        std::memcpy(key, block, 16);
        cipher.EncryptBlock(block, block);
        std::uint8_t back[16];
        cipher.DecryptBlock(block, back);
        ASSERT_EQ(ToHex(back, 16), ToHex(key, 16)) << "step " << step;
        cipher.Wipe();
    }
    EXPECT_EQ(ToHex(block, 16), GetParam().Get("Result"));
}

INSTANTIATE_TEST_SUITE_P(Paper, TwofishIterated, testing::ValuesIn(Group("Iterated")));

TEST(TwofishClass, DescribesTheCipherAndPassesItsSelfCheck) {
    test::ExpectDescribes<TCrypto_twofish>(6, "Twofish", 256, 128);

    const std::unique_ptr<TCrypto_cipher> made = TCrypto_twofish::Class.Create();
    const std::uint8_t key[33] = {};
    EXPECT_THROW(made->LoadKey(key, 264, nullptr), ECrypto_cipher);
    // Every object so far, this one included, found the tables of the first.
    EXPECT_EQ(TCrypto_twofish::MdsTableBuilds(), 1);
}

// ---------------------------------------------------------------------------------------------
// Against Nettle

// Random keys of each size, random IVs and messages of 1 to 80 blocks (past the 32-block runs
// the CBC decipherer hands over at once), split into two calls at a block boundary.
TEST(TwofishDifferential, CbcMatchesNettleInAndOutOfPlace) {
    std::mt19937 rng(0x2F15u);
    for (const std::size_t keyBytes : {16u, 24u, 32u}) {
        for (int trial = 0; trial < 24; ++trial) {
            SCOPED_TRACE("key bytes " + std::to_string(keyBytes) + ", trial " + std::to_string(trial));
            const Bytes key = RandomBytes(rng, keyBytes);
            const Bytes iv = RandomBytes(rng, 16);
            const std::size_t blocks = 1 + rng() % 80;
            const Bytes plain = RandomBytes(rng, blocks * 16);
            const auto size = static_cast<std::uint32_t>(plain.size());
            const auto split = static_cast<std::uint32_t>(rng() % (blocks + 1) * 16);
            const Bytes expected = NettleTwofish(key).EncryptCbc(iv, plain);

            TCrypto_twofish cipher;
            cipher.LoadKey(key.data(), static_cast<std::uint32_t>(keyBytes * 8), iv.data());
            Bytes out(plain.size());
            cipher.EncryptBuffer(plain.data(), out.data(), split);
            cipher.EncryptBuffer(plain.data() + split, out.data() + split, size - split);
            ASSERT_EQ(ToHex(out), ToHex(expected));

            cipher.Restart();
            Bytes buffer = plain;
            cipher.EncryptBuffer(buffer.data(), buffer.data(), size);
            EXPECT_EQ(buffer, expected);

            cipher.Restart();
            Bytes back(plain.size());
            cipher.DecryptBuffer(expected.data(), back.data(), split);
            cipher.DecryptBuffer(expected.data() + split, back.data() + split, size - split);
            EXPECT_EQ(back, plain);

            cipher.Restart();
            buffer = expected;
            cipher.DecryptBuffer(buffer.data(), buffer.data(), size);
            EXPECT_EQ(buffer, plain);
        }
    }
}

// A key is zero-padded to 128, 192 or 256 bits, and only its first bits / 8 bytes are read:
// the bytes after them are garbage here and must not matter.
TEST(TwofishKeyPadding, ShortKeyEqualsTheZeroPaddedStandardKey) {
    struct Case {
        std::uint32_t bits;
        std::uint32_t paddedBits;
    };
    const Case cases[] = {{8, 128}, {64, 128}, {124, 128}, {132, 192}, {160, 192}, {200, 256}, {252, 256}};
    std::mt19937 rng(0x7F0u);
    for (const Case& c : cases) {
        SCOPED_TRACE("key bits " + std::to_string(c.bits));
        Bytes key = RandomBytes(rng, 32);
        const Bytes plain = RandomBytes(rng, 16);
        Bytes padded(key.begin(), key.begin() + c.paddedBits / 8);
        std::fill(padded.begin() + c.bits / 8, padded.end(), 0);
        std::fill(key.begin() + c.bits / 8, key.end(), 0xA5);

        const Bytes expected = NettleTwofish(padded).Encrypt(plain);
        EXPECT_EQ(ToHex(OurEncrypt(key, c.bits, plain)), ToHex(expected));
        EXPECT_EQ(ToHex(OurEncrypt(padded, c.paddedBits, plain)), ToHex(expected));
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST(TwofishWipe, UnkeysTheObjectUntilKeyedAgain) {
    const Bytes key = FromHex("0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff");
    TCrypto_twofish cipher;
    test::ExpectWipeUnkeys(cipher, key, 256, Bytes(16, 0), "37527be0052334b89f0cfccae87cfa20");
}

// The first two objects of a process, made on two threads released together, must both find
// complete tables, and the tables must be built once. The check runs in a fresh process (the
// threadsafe death-test style re-runs this test alone) so that no earlier test built them.
void RaceTheFirstTwoObjects() {
    if (TCrypto_twofish::MdsTableBuilds() != 0) {
        std::fputs("tables were built before the race\n", stderr);
        std::exit(1);
    }
    const Bytes key = FromHex("0123456789abcdeffedcba98765432100011223344556677");
    std::barrier start(2);
    std::atomic<int> correct{0};
    const auto worker = [&] {
        start.arrive_and_wait();
        const std::unique_ptr<TCrypto_cipher> made = TCrypto_twofish::Class.Create();
        auto& cipher = static_cast<TCrypto_twofish&>(*made);
        cipher.LoadKey(key.data(), 192, nullptr);
        std::uint8_t block[16] = {};
        cipher.EncryptBlock(block, block);
        if (ToHex(block, 16) == "cfd1d2e5a9be9cdf501f13b892bd2248") ++correct;
    };
    {
        std::jthread first(worker);
        std::jthread second(worker);
    }
    const int builds = TCrypto_twofish::MdsTableBuilds();
    std::fprintf(stderr, "correct %d, builds %d\n", correct.load(), builds);
    std::exit(correct == 2 && builds == 1 ? 0 : 1);
}

TEST(TwofishTablesDeathTest, FirstTwoObjectsOnTwoThreadsBuildTheTablesOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RaceTheFirstTwoObjects(), testing::ExitedWithCode(0), "correct 2, builds 1");
}

}  // namespace
}  // namespace qv
