/*
 * Drives the cipher base class through a small xor stream cipher, checking key-size limits, keys
 * drawn from a phrase's digest prefix (with OpenSSL as the oracle), Base64 text round trips with
 * chaining and Restart, and when objects wipe themselves. The cipher reports each wipe and each
 * accepted key into the global g_events, which every instance and test shares. Tests therefore
 * read it right after the call they check, and they compare wipe counts before and after rather
 * than as absolute numbers.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/CryptoBase.h"
#include "crypto/CryptoMd5.h"
#include "crypto/CryptoSha1.h"
#include "crypto/CryptoSha256.h"
#include "crypto/CryptoSha512.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

// Wipe counts only grow across tests; lastKey holds the bytes kept by the most recent accepted
// LoadKey.
struct CipherEvents {
    int wipes = 0;
    std::vector<std::uint8_t> lastKey;
};
CipherEvents g_events;

// A small stream cipher for exercising the framework: it xors with the key bytes and the
// running position, so its output depends on the chaining state as a real cipher's does.
template <std::int32_t MaxBits>
class TestCipher final : public TCrypto_cipher {
public:
    static const TCrypto_cipherclass Class;

    // Construction wipes once, so a new object starts unkeyed, and that wipe is already counted.
    TestCipher() { Wipe(); }
    // An unkeyed object adds no wipe when destroyed; the lifecycle test relies on this.
    ~TestCipher() override {
        if (Initialized()) Wipe();
    }
    const TCrypto_cipherclass& ClassRef() const override { return Class; }

    void LoadKey(const void* key, std::uint32_t sizeBits, const void* iv) override {
        // The base call comes first, so a refused size throws before m_key or g_events change.
        TCrypto_cipher::LoadKey(key, sizeBits, iv);
        const auto* bytes = static_cast<const std::uint8_t*>(key);
        // Only whole bytes are kept: 12 bits keep 1 byte, 188 bits keep 23.
        m_key.assign(bytes, bytes + sizeBits / 8);
        g_events.lastKey.assign(m_key.begin(), m_key.end());
        m_position = 0;
    }
    void Wipe() override {
        SecureFill(m_key.data(), 0xFF, m_key.size());
        ++g_events.wipes;
        TCrypto_cipher::Wipe();
    }
    // Resetting the position makes the next output repeat what the cipher produced right after
    // keying.
    void Restart() override {
        Check();
        m_position = 0;
    }
    void EncryptBuffer(const void* in, void* out, std::uint32_t size) override { Apply(in, out, size); }
    void DecryptBuffer(const void* in, void* out, std::uint32_t size) override { Apply(in, out, size); }

private:
    void Check() const {
        if (!Initialized()) throw ECrypto_cipher(res::cryptobase::sCipherNotInitialized);
    }
    // Encrypting and decrypting share this because xor is its own inverse; with key {1,2,3} the
    // byte at position 1 is xored with 2 and then 1.
    void Apply(const void* in, void* out, std::uint32_t size) {
        // Throws before any byte is written, so an unkeyed call leaves the buffer untouched.
        Check();
        const auto* src = static_cast<const std::uint8_t*>(in);
        auto* dst = static_cast<std::uint8_t*>(out);
        for (std::uint32_t i = 0; i < size; ++i, ++m_position)
            dst[i] = static_cast<std::uint8_t>(src[i] ^ m_key[m_position % m_key.size()] ^ m_position);
    }

    SecureBytes m_key;
    // Counts bytes processed since keying or Restart, whether they were encrypted or decrypted.
    std::uint32_t m_position = 0;
};

template <std::int32_t MaxBits>
const TCrypto_cipherclass TestCipher<MaxBits>::Class = {
    200, "Test", MaxBits, [] { return std::unique_ptr<TCrypto_cipher>(new TestCipher<MaxBits>); }, [] { return true; }};

using test::MessageOf;

TEST(CipherKeySize, AcceptsWholeNibblesUpToTheMaximum) {
    const std::uint8_t key[64] = {1, 2, 3};
    const struct {
        std::uint32_t bits;
        bool accepted;
    } cases[] = {
        {0, false},  {4, false},  // no whole byte to key with
        {6, false},  {7, false},  {8, true},    {12, true},           {20, true},
        {188, true}, {192, true}, {196, false}, {0xFFFFFFFFu, false}, {0x80000000u, false},
    };
    // Each case uses a fresh cipher keyed with 8 bits first, so a refused size must also leave the
    // cipher unkeyed.
    for (const auto& c : cases) {
        TestCipher<192> cipher;
        cipher.LoadKey(key, 8, nullptr);  // a failed re-keying must not leave the old key in use
        if (c.accepted) {
            cipher.LoadKey(key, c.bits, nullptr);
            EXPECT_TRUE(cipher.Initialized()) << c.bits;
            EXPECT_EQ(g_events.lastKey.size(), c.bits / 8) << c.bits;
        } else {
            EXPECT_EQ(MessageOf([&] { cipher.LoadKey(key, c.bits, nullptr); }), "Invalid key size") << c.bits;
            EXPECT_FALSE(cipher.Initialized()) << c.bits;
            std::uint8_t buf[4] = {9, 9, 9, 9};
            EXPECT_EQ(MessageOf([&] { cipher.EncryptBuffer(buf, buf, 4); }), "Cipher not initialized");
            EXPECT_EQ(buf[0], 9);
        }
    }
}

std::vector<std::uint8_t> OpenSslDigest(const char* name, std::string_view text) {
    // Sized for the largest digest, then trimmed to the length OpenSSL reports.
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr), 1);
    out.resize(len);
    return out;
}

// The key is the digest's prefix of min(KeyBitsMax, DigestBits) bits; OpenSSL computes the digest.
TEST(CipherKeyFromPhrase, TakesTheDigestPrefix) {
    const struct {
        std::unique_ptr<TCrypto_cipher> cipher;
        TCrypto_hashref hash;
        const char* openSslName;
        std::size_t keyBytes;
    } cases[] = {
        {std::make_unique<TestCipher<192>>(), &TCrypto_sha1::Class, "SHA1", 20},       // 3DES-sized: 160 bits
        {std::make_unique<TestCipher<2048>>(), &TCrypto_sha512::Class, "SHA512", 64},  // RC4-sized: 512 bits
        {std::make_unique<TestCipher<448>>(), &TCrypto_sha384::Class, "SHA384", 48},   // Blowfish-sized: 384
        {std::make_unique<TestCipher<128>>(), &TCrypto_sha256::Class, "SHA256", 16},   // capped by the cipher
        {std::make_unique<TestCipher<128>>(), &TCrypto_md5::Class, "MD5", 16},
    };
    for (const auto& c : cases) {
        // The empty phrase checks that a digest of nothing still keys the cipher.
        for (std::string_view phrase : {std::string_view("correct horse"), std::string_view()}) {
            c.cipher->LoadKeyFromPhrase(phrase, c.hash);
            EXPECT_TRUE(c.cipher->Initialized());
            auto expected = OpenSslDigest(c.openSslName, phrase);
            // Keeps min(MaxBits, digest bits) / 8 bytes: SHA-256 under a 128-bit cipher gives 16.
            expected.resize(c.keyBytes);
            EXPECT_EQ(test::ToHex(g_events.lastKey), test::ToHex(expected)) << c.openSslName;
        }
    }
}

TEST(CipherText, RoundTripsThroughASecondObject) {
    TestCipher<256> writer;
    TestCipher<256> reader;
    writer.LoadKeyFromPhrase("phrase", &TCrypto_sha256::Class);
    reader.LoadKeyFromPhrase("phrase", &TCrypto_sha256::Class);
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u}) {
        const std::string text(n, 'q');
        const std::string encoded = writer.EncryptText(text);
        // Base64 of n bytes: 100 bytes give 136 characters.
        EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
        EXPECT_EQ(reader.DecryptText(encoded), std::string_view(text));
    }
    // Each call goes on from the chaining state; Restart returns to the keyed state.
    writer.Restart();
    const std::string first = writer.EncryptText("same");
    // The position has moved on by the first call, so the same text encrypts differently.
    EXPECT_NE(writer.EncryptText("same"), first);
    writer.Restart();
    EXPECT_EQ(writer.EncryptText("same"), first);
}

TEST(CipherText, UnkeyedRaises) {
    TestCipher<256> cipher;
    EXPECT_EQ(MessageOf([&] { cipher.EncryptText("x"); }), "Cipher not initialized");
    EXPECT_EQ(MessageOf([&] { cipher.DecryptText("eA=="); }), "Cipher not initialized");
}

TEST(CipherLifecycle, DestroyWipesOnlyAKeyedCipher) {
    const std::uint8_t key[16] = {};
    int before = 0;
    {
        TestCipher<128> cipher;
        cipher.LoadKey(key, 128, nullptr);
        // Read after keying, so only the destructor's wipe is counted.
        before = g_events.wipes;
    }
    EXPECT_EQ(g_events.wipes, before + 1);
    {
        TestCipher<128> cipher;
        // Taken after the constructor's wipe; an unkeyed destructor must add nothing.
        before = g_events.wipes;  // construction wipes once
    }
    EXPECT_EQ(g_events.wipes, before);
}

TEST(CipherLifecycle, ClassValuesAreReadableWithoutAnInstance) {
    // The class values are reached through the static Class member, with no object constructed.
    test::ExpectDescribes<TestCipher<448>>(200, "Test", 448, 0);
}

}  // namespace
}  // namespace qv
