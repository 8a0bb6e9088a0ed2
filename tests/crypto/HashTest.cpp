// The five digests against published vectors (tests/data/hash.vec) and against OpenSSL's EVP
// digests as an independent oracle, fed in random splits; then the call-sequence contract.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CryptoBase.h"
#include "crypto/CryptoMd5.h"
#include "crypto/CryptoSha1.h"
#include "crypto/CryptoSha256.h"
#include "crypto/CryptoSha512.h"
#include "crypto/HashBlock.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::FromHex;
using test::RandomBytes;
using test::TestVector;
using test::ToHex;

struct HashCase {
    TCrypto_hashref hashClass;
    std::int32_t id;
    const char* name;  ///< ours, and the name OpenSSL fetches the same algorithm by
    std::int32_t bits;
};

const HashCase kCases[] = {
    {&TCrypto_md5::Class, 16, "MD5", 128},       {&TCrypto_sha1::Class, 2, "SHA1", 160},
    {&TCrypto_sha256::Class, 28, "SHA256", 256}, {&TCrypto_sha384::Class, 29, "SHA384", 384},
    {&TCrypto_sha512::Class, 30, "SHA512", 512},
};

void PrintTo(const HashCase& c, std::ostream* os) {
    *os << c.name;
}

const HashCase& CaseNamed(const std::string& name) {
    for (const HashCase& c : kCases)
        if (name == c.name) return c;
    throw std::runtime_error("no digest named " + name);
}

Bytes Finish(TCrypto_hash& hash) {
    Bytes out(static_cast<std::size_t>(hash.HashSize() / 8));
    hash.EndDigest(out.data());
    return out;
}

Bytes DigestWhole(TCrypto_hash& hash, const Bytes& message) {
    hash.BeginDigest();
    hash.AddBytes(message.data(), static_cast<std::uint32_t>(message.size()));
    return Finish(hash);
}

// Pieces from empty through several blocks, so that pieces end inside, at and across block
// boundaries and some calls add nothing at all.
Bytes DigestInPieces(TCrypto_hash& hash, const Bytes& message, std::mt19937& rng) {
    hash.BeginDigest();
    std::size_t pos = 0;
    while (pos < message.size()) {
        const std::size_t left = message.size() - pos;
        std::size_t piece;
        switch (rng() % 4) {
            case 0:
                piece = 0;
                break;
            case 1:
                piece = rng() % 8;
                break;
            case 2:
                piece = rng() % 160;
                break;
            default:
                piece = rng() % 700;
                break;
        }
        piece = std::min(piece, left);
        hash.AddBytes(message.data() + pos, static_cast<std::uint32_t>(piece));
        pos += piece;
    }
    hash.AddBytes(message.data() + pos, 0);
    return Finish(hash);
}

Bytes OpenSslDigest(const char* name, const Bytes& message) {
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), &EVP_MD_free);
    if (!md) throw std::runtime_error(std::string("OpenSSL has no ") + name);
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md.get())));
    unsigned int size = 0;
    if (EVP_Digest(message.data(), message.size(), out.data(), &size, md.get(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return out;
}

// ---------------------------------------------------------------------------------------------
// Published vectors

class HashVectorTest : public ::testing::TestWithParam<TestVector> {};

TEST_P(HashVectorTest, MatchesPublishedDigestInAnySplit) {
    const TestVector& v = GetParam();
    const HashCase& c = CaseNamed(v.group);
    const Bytes unit = FromHex(v.Get("In"));
    const std::size_t repeat = v.Has("Repeat") ? std::stoul(v.Get("Repeat")) : 1;
    const std::string& expected = v.Get("MD");
    const auto hash = c.hashClass->Create();

    // As the callers do it: one AddText per piece of text (for Repeat, a million 1-byte calls).
    hash->BeginDigest();
    for (std::size_t i = 0; i < repeat; ++i)
        hash->AddText(std::string_view(reinterpret_cast<const char*>(unit.data()), unit.size()));
    EXPECT_EQ(ToHex(Finish(*hash)), expected) << "one AddText per unit";

    Bytes message;
    for (std::size_t i = 0; i < repeat; ++i) message.insert(message.end(), unit.begin(), unit.end());
    EXPECT_EQ(ToHex(DigestWhole(*hash, message)), expected) << "one call";
    std::mt19937 rng(v.line);
    for (int round = 0; round < 4; ++round)
        EXPECT_EQ(ToHex(DigestInPieces(*hash, message, rng)), expected) << "random pieces, round " << round;
}

INSTANTIATE_TEST_SUITE_P(Vectors, HashVectorTest, ::testing::ValuesIn(test::ReadVectors("hash.vec")),
                         &test::VectorName);

// Past 2^32 message bits (512 MiB) the count of the 64-byte-block digests needs its high word:
// the low word must carry into it, and a single call's size * 8 has bits above 32 of its own.
// (The 128-bit count of SHA-384 and SHA-512 cannot be taken that far.)
class HashBitCountTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HashBitCountTest, CountsPast32Bits) {
    const std::size_t size = (std::size_t{1} << 29) + 100;
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
    const std::uint32_t first = (1u << 29) - 3;  // ends 24 bits short of 2^32
    const std::string expected = ToHex(OpenSslDigest(GetParam(), message));
    const auto hash = CaseNamed(GetParam()).hashClass->Create();

    EXPECT_EQ(ToHex(DigestWhole(*hash, message)), expected) << "one call";
    hash->BeginDigest();
    hash->AddBytes(message.data(), first);
    hash->AddBytes(message.data() + first, static_cast<std::uint32_t>(size - first));
    EXPECT_EQ(ToHex(Finish(*hash)), expected) << "carry between two calls";
}

INSTANTIATE_TEST_SUITE_P(BlockOf64, HashBitCountTest, ::testing::Values("MD5", "SHA1", "SHA256"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// ---------------------------------------------------------------------------------------------
// Per class: OpenSSL differential, contract of the call sequence, descriptor

class HashClassTest : public ::testing::TestWithParam<HashCase> {
protected:
    std::unique_ptr<TCrypto_hash> m_hash = GetParam().hashClass->Create();
    Bytes m_digest = Bytes(static_cast<std::size_t>(GetParam().bits / 8));
};

// Every length up to past two blocks of the 128-byte digests, so each length modulo the block
// (55, 56, 63 and 111, 112, 127 among them) appears with one and several blocks before it.
TEST_P(HashClassTest, EqualsOpenSslOnRandomMessagesInRandomPieces) {
    const HashCase& c = GetParam();
    std::mt19937 rng(20240611);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    for (std::size_t n : {1000, 4096 + 17, 65536 + 111, 100000}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        const Bytes message = RandomBytes(rng, n);
        const std::string expected = ToHex(OpenSslDigest(c.name, message));
        ASSERT_EQ(ToHex(DigestWhole(*m_hash, message)), expected) << "length " << n << ", one call";
        ASSERT_EQ(ToHex(DigestInPieces(*m_hash, message, rng)), expected) << "length " << n << ", in pieces";
    }
}

void ExpectNotInitialized(const std::function<void()>& call, const char* what) {
    EXPECT_EQ(test::MessageOf<ECrypto_hash>(call), "Hash not initialized") << what;
}

TEST_P(HashClassTest, UseWithoutBeginThrowsNotInitialized) {
    const std::uint8_t byte = 0;
    const auto expectAllThrow = [&](const char* state) {
        SCOPED_TRACE(state);
        EXPECT_FALSE(m_hash->Initialized());
        ExpectNotInitialized([&] { m_hash->AddBytes(&byte, 1); }, "AddBytes");
        ExpectNotInitialized([&] { m_hash->AddBytes(nullptr, 0); }, "AddBytes of nothing");
        ExpectNotInitialized([&] { m_hash->AddText(""); }, "AddText(\"\")");
        ExpectNotInitialized([&] { m_hash->EndDigest(m_digest.data()); }, "EndDigest");
    };
    expectAllThrow("never begun");

    m_hash->BeginDigest();
    m_hash->AddText("abc");
    m_hash->EndDigest(m_digest.data());
    expectAllThrow("after EndDigest");

    m_hash->BeginDigest();
    m_hash->AddText("abc");
    m_hash->Wipe();
    expectAllThrow("after Wipe");
}

// A restart must drop the count, the buffered tail and the chaining state of the unfinished
// digest: 200 bytes leave all three changed for every block size.
TEST_P(HashClassTest, BeginDigestDiscardsUnfinishedDigest) {
    std::mt19937 rng(7);
    const Bytes abandoned = RandomBytes(rng, 200);
    m_hash->BeginDigest();
    m_hash->AddBytes(abandoned.data(), static_cast<std::uint32_t>(abandoned.size()));
    m_hash->BeginDigest();
    m_hash->AddText("abc");
    EXPECT_EQ(ToHex(Finish(*m_hash)), ToHex(OpenSslDigest(GetParam().name, Bytes{'a', 'b', 'c'})));
}

TEST_P(HashClassTest, DescriptorAndInstanceAgree) {
    const HashCase& c = GetParam();
    EXPECT_EQ(c.hashClass->AlgorithmId, c.id);
    EXPECT_STREQ(c.hashClass->AlgorithmName, c.name);
    EXPECT_EQ(c.hashClass->DigestBits, c.bits);
    EXPECT_EQ(&m_hash->ClassRef(), c.hashClass);
    EXPECT_EQ(m_hash->Id(), c.id);
    EXPECT_EQ(m_hash->Algorithm(), c.name);
    EXPECT_EQ(m_hash->HashSize(), c.bits);
    EXPECT_FALSE(m_hash->Initialized());

    // Callers size the buffer as HashSize / 8: not one byte more may be written.
    Bytes buffer(static_cast<std::size_t>(c.bits / 8) + 16, 0xA5);
    m_hash->BeginDigest();
    m_hash->EndDigest(buffer.data());
    EXPECT_EQ(Bytes(buffer.end() - 16, buffer.end()), Bytes(16, 0xA5)) << "bytes past the digest were written";
}

TEST_P(HashClassTest, SelfCheckPasses) {
    EXPECT_TRUE(GetParam().hashClass->SelfCheck());
}

// SelfCheck is only worth having if a wrong digest of either text makes it fail.
TEST(HashSelfCheck, FailsWhenEitherDigestIsWrong) {
    const detail::TKnownAnswer abc = {"abc", "900150983cd24fb0d6963f7d28e17f72"};
    const detail::TKnownAnswer a = {"a", "0cc175b9c0f1b6a831c399e269772661"};
    const detail::TKnownAnswer wrong = {"a", "0cc175b9c0f1b6a831c399e269772662"};
    EXPECT_TRUE(detail::RunSelfCheck(TCrypto_md5::Class, {abc, a}));
    EXPECT_FALSE(detail::RunSelfCheck(TCrypto_md5::Class, {abc, wrong}));
    EXPECT_FALSE(detail::RunSelfCheck(TCrypto_md5::Class, {wrong, abc}));
}

INSTANTIATE_TEST_SUITE_P(AllDigests, HashClassTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HashCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace qv
