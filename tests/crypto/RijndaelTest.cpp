#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#include "crypto/CryptoRijndael.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::FromHex;
using test::RandomBytes;
using test::TestVector;
using test::ToHex;

// Every behaviour is checked through both block paths; the hardware one only where the
// processor has the AES instructions.
enum class Path { Portable, Hardware };

std::string PathName(Path path) {
    return path == Path::Hardware ? "Hardware" : "Portable";
}

void PrintTo(Path path, std::ostream* os) {
    *os << PathName(path);
}

// Selects the block path for the objects a test keys, and restores the process-wide switch after.
class PathSelection {
public:
    PathSelection() : m_saved(TCrypto_rijndael::UseHardware()) {}
    ~PathSelection() { TCrypto_rijndael::SetUseHardware(m_saved); }
    PathSelection(const PathSelection&) = delete;
    PathSelection& operator=(const PathSelection&) = delete;

    /// False when the path does not exist on this machine.
    bool Select(Path path) {
        if (path == Path::Hardware && !TCrypto_rijndael::HardwareAvailable()) return false;
        TCrypto_rijndael::SetUseHardware(path == Path::Hardware);
        return true;
    }

private:
    bool m_saved;
};

const EVP_CIPHER* OpenSslAes(std::size_t keyBytes, bool cbc) {
    switch (keyBytes) {
        case 16:
            return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24:
            return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 32:
            return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
    }
    throw std::invalid_argument("no AES with a key of " + std::to_string(keyBytes) + " bytes");
}

// OpenSSL's AES over whole blocks, without padding; iv null means ECB.
Bytes OpenSsl(bool encrypt, const Bytes& key, const std::uint8_t* iv, const Bytes& data) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    Bytes out(data.size() + 16);
    int size = 0;
    int final = 0;
    if (EVP_CipherInit_ex(ctx.get(), OpenSslAes(key.size(), iv != nullptr), nullptr, key.data(), iv, encrypt ? 1 : 0) !=
            1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &size, data.data(), static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + size, &final) != 1)
        throw std::runtime_error("OpenSSL AES failed");
    out.resize(static_cast<std::size_t>(size + final));
    return out;
}

void StepBigEndian(Bytes& counter) {
    for (std::size_t i = counter.size(); i-- > 0;) {
        if (++counter[i] != 0) break;
    }
}

int RoundsFor(std::size_t keyBytes) {
    return keyBytes <= 16 ? 10 : keyBytes <= 24 ? 12 : 14;
}

// ---------------------------------------------------------------------------------------------
// Known answers

class RijndaelVectorTest : public ::testing::TestWithParam<std::tuple<TestVector, Path>> {
protected:
    void SetUp() override {
        if (!m_path.Select(std::get<1>(GetParam()))) GTEST_SKIP() << "no AES instructions on this processor";
    }
    PathSelection m_path;
};

TEST_P(RijndaelVectorTest, EnciphersAndDeciphersBack) {
    const TestVector& v = std::get<0>(GetParam());
    TCrypto_rijndael aes;
    test::ExpectVectorAnswer(aes, v);
    EXPECT_EQ(aes.Rounds(), RoundsFor(FromHex(v.Get("Key")).size()));
    EXPECT_EQ(aes.UsesHardware(), std::get<1>(GetParam()) == Path::Hardware);
}

INSTANTIATE_TEST_SUITE_P(Vectors, RijndaelVectorTest,
                         ::testing::Combine(::testing::ValuesIn(test::ReadVectors("rijndael.vec")),
                                            ::testing::Values(Path::Portable, Path::Hardware)),
                         [](const ::testing::TestParamInfo<std::tuple<TestVector, Path>>& p) {
                             const TestVector& v = std::get<0>(p.param);
                             return v.group + "_line" + std::to_string(v.line) + "_" + PathName(std::get<1>(p.param));
                         });

// ---------------------------------------------------------------------------------------------
// Behaviour on each path

class RijndaelPathTest : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!m_path.Select(GetParam())) GTEST_SKIP() << "no AES instructions on this processor";
    }
    PathSelection m_path;
};

// Runs of 1 to 40 blocks reach the many-block functions with every interleaving remainder, and
// past the 32-block runs that CBC deciphering and CTR hand over at once. The in-place runs sit at
// an odd offset, so their loads and stores are unaligned.
TEST_P(RijndaelPathTest, EqualsOpenSslOnRandomKeysAndRuns) {
    std::mt19937 rng(1197);
    for (const std::size_t keyBytes : {16u, 24u, 32u}) {
        for (std::size_t blocks = 1; blocks <= 40; ++blocks) {
            SCOPED_TRACE("key bytes " + std::to_string(keyBytes) + ", blocks " + std::to_string(blocks));
            const Bytes key = RandomBytes(rng, keyBytes);
            const Bytes iv = RandomBytes(rng, 16);
            const Bytes plain = RandomBytes(rng, blocks * 16);
            const std::uint32_t size = static_cast<std::uint32_t>(plain.size());
            TCrypto_rijndael aes;
            aes.LoadKey(key.data(), static_cast<std::uint32_t>(keyBytes * 8), iv.data());
            ASSERT_EQ(aes.UsesHardware(), GetParam() == Path::Hardware);

            ASSERT_NO_FATAL_FAILURE(test::ExpectBlocksAndCbcMatch(aes, plain, OpenSsl(true, key, nullptr, plain),
                                                                  OpenSsl(true, key, iv.data(), plain)));

            // CTR enciphers runs of counter blocks at once, here in place and unaligned; the
            // oracle is OpenSSL's ECB of the same big-endian counters.
            Bytes counters;
            Bytes counter = iv;
            for (std::size_t b = 0; b < blocks; ++b) {
                counters.insert(counters.end(), counter.begin(), counter.end());
                StepBigEndian(counter);
            }
            Bytes ctr = OpenSsl(true, key, nullptr, counters);
            for (std::size_t i = 0; i < ctr.size(); ++i) ctr[i] ^= plain[i];
            Bytes shifted(plain.size() + 1);
            std::uint8_t* odd = shifted.data() + 1;
            std::memcpy(odd, plain.data(), size);
            aes.SetCipherMode(cmCTR);
            aes.Restart();
            aes.EncryptBuffer(odd, odd, size);
            ASSERT_EQ(ToHex(odd, size), ToHex(ctr)) << "CTR in place, unaligned";
        }
    }
}

// A key of b whole bytes is the zero-padded key of 16, 24 or 32 bytes, whichever is the first
// to hold it. One object is rekeyed through all sizes, up and down, so that nothing of a longer
// schedule survives into a shorter one.
TEST_P(RijndaelPathTest, ShortKeysAreZeroPaddedToTheNextLength) {
    struct Case {
        std::uint32_t bits;
        int rounds;
        std::size_t paddedBytes;
    };
    static constexpr Case kCases[] = {
        {256, 14, 32}, {8, 10, 16}, {192, 12, 24}, {20, 10, 16}, {136, 12, 24}, {128, 10, 16}, {200, 14, 32},
    };
    std::mt19937 rng(136);
    const Bytes plain = RandomBytes(rng, 16);
    TCrypto_rijndael aes;
    for (const Case& c : kCases) {
        SCOPED_TRACE("key bits " + std::to_string(c.bits));
        const Bytes key = RandomBytes(rng, 32);
        Bytes padded(key.begin(), key.begin() + c.bits / 8);
        padded.resize(c.paddedBytes, 0);

        aes.LoadKey(key.data(), c.bits, nullptr);
        EXPECT_EQ(aes.Rounds(), c.rounds);
        std::uint8_t block[16];
        aes.EncryptBlock(plain.data(), block);
        EXPECT_EQ(ToHex(block, 16), ToHex(OpenSsl(true, padded, nullptr, plain)));
        aes.DecryptBlock(block, block);
        EXPECT_EQ(ToHex(block, 16), ToHex(plain));
    }
}

TEST_P(RijndaelPathTest, SelfCheckPasses) {
    EXPECT_TRUE(TCrypto_rijndael::Class.SelfCheck());
}

INSTANTIATE_TEST_SUITE_P(BothPaths, RijndaelPathTest, ::testing::Values(Path::Portable, Path::Hardware),
                         [](const ::testing::TestParamInfo<Path>& p) { return PathName(p.param); });

// ---------------------------------------------------------------------------------------------
// Class and lifecycle

TEST(RijndaelTest, DescribesItself) {
    test::ExpectDescribes<TCrypto_rijndael>(9, "AES", 256, 128);
}

TEST(RijndaelTest, UnkeyedAndWipedObjectsRefuseBlocks) {
    const auto expectRefused = [](TCrypto_rijndael& aes) {
        EXPECT_EQ(aes.Rounds(), 0);
        test::ExpectRefusesBlocks(aes);
    };
    TCrypto_rijndael aes;
    {
        SCOPED_TRACE("new object");
        expectRefused(aes);
    }
    const std::uint8_t key[32] = {1, 2, 3};
    aes.LoadKey(key, 256, nullptr);
    EXPECT_EQ(aes.Rounds(), 14);
    aes.Wipe();
    {
        SCOPED_TRACE("after Wipe");
        expectRefused(aes);
    }

    // A wiped object keys again like a new one.
    aes.LoadKey(key, 128, nullptr);
    const Bytes plain(16, 0x5A);
    std::uint8_t block[16];
    aes.EncryptBlock(plain.data(), block);
    EXPECT_EQ(ToHex(block, 16), ToHex(OpenSsl(true, Bytes(key, key + 16), nullptr, plain)));
}

// Both schedules begin with the key itself (the first decryption round key does not go through
// InvMixColumns), so a table that Wipe missed still shows the key's bytes in the object.
TEST(RijndaelTest, WipeLeavesNoKeyBytesInTheObject) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xC0 + i);
    TCrypto_rijndael aes;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&aes);
    const auto holds = [&](const std::uint8_t* bytes) {
        return std::search(raw, raw + sizeof aes, bytes, bytes + 16) != raw + sizeof aes;
    };
    aes.LoadKey(key.data(), 256, nullptr);
    ASSERT_TRUE(holds(key.data())) << "the key tables are not inside the object; this test sees nothing";
    aes.Wipe();
    EXPECT_FALSE(holds(key.data()));
    EXPECT_FALSE(holds(key.data() + 16));
}

}  // namespace
}  // namespace qv
