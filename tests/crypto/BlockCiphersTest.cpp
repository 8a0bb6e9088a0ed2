#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/CryptoBlockCiphers.h"
#include "crypto/CryptoBlowfish.h"
#include "crypto/CryptoRc4.h"
#include "crypto/CryptoRijndael.h"

namespace qv {
namespace {

// FIPS-197 C.1 and the all-zero Blowfish vector: answers that pass, so each failing case below
// differs from a passing one in the single thing it names.
constexpr TBlockKnownAnswer kAes = {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
                                    "69c4e0d86a7b0430d8cdb78070b4c55a"};
constexpr TBlockKnownAnswer kBlowfish = {64, "0000000000000000", "0000000000000000", "4ef997456198dd78"};

// Enciphers by xoring the first key byte into every byte; deciphering does the same unless
// g_brokenInverse makes it xor one bit more, so that only the way back is wrong.
bool g_brokenInverse = false;

class XorCipher final : public TCrypto_blockcipher64 {
public:
    static const TCrypto_cipherclass Class;
    XorCipher() { Wipe(); }
    ~XorCipher() override {
        if (Initialized()) Wipe();
    }
    const TCrypto_cipherclass& ClassRef() const override { return Class; }

protected:
    void ExpandKey(const std::uint8_t* key, std::uint32_t) override { m_key = key[0]; }
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override {
        for (std::size_t i = 0; i < 8 * count; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ m_key);
    }
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override {
        const auto key = static_cast<std::uint8_t>(m_key ^ (g_brokenInverse ? 1 : 0));
        for (std::size_t i = 0; i < 8 * count; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ key);
    }

private:
    std::uint8_t m_key = 0;
};

const TCrypto_cipherclass XorCipher::Class = {
    202, "Xor", 64, [] { return std::unique_ptr<TCrypto_cipher>(new XorCipher); }, [] { return true; }};

constexpr TBlockKnownAnswer kXor = {8, "5a", "0001020304050607", "5a5b58595e5f5c5d"};

TEST(RunBlockSelfCheck, ChecksTheWayBackToo) {
    g_brokenInverse = false;
    EXPECT_TRUE(RunBlockSelfCheck(&XorCipher::Class, {kXor}));
    g_brokenInverse = true;
    EXPECT_FALSE(RunBlockSelfCheck(&XorCipher::Class, {kXor}));
    g_brokenInverse = false;
}

// The cipher reads one key byte only, so the answer would pass if the routine keyed it with 16
// bits from a one-byte text, reading past the text's bytes.
TEST(RunBlockSelfCheck, RefusesAKeyTextShorterThanKeyBits) {
    EXPECT_FALSE(RunBlockSelfCheck(&XorCipher::Class, {{16, kXor.key, kXor.plain, kXor.cipher}}));
    EXPECT_TRUE(RunBlockSelfCheck(&XorCipher::Class, {{16, "5a00", kXor.plain, kXor.cipher}}));
}

TEST(RunBlockSelfCheck, PassesPublishedAnswersWrittenAnyWay) {
    EXPECT_TRUE(RunBlockSelfCheck(&TCrypto_rijndael::Class, {kAes}));
    EXPECT_TRUE(RunBlockSelfCheck(&TCrypto_rijndael::Class,
                                  {{128, "00010203 04050607 08090A0B 0C0D0E0F", "00112233 44556677 8899AABB CCDDEEFF",
                                    "69C4E0D8 6A7B0430 D8CDB780 70B4C55A"}}));
    // Only the first keyBits / 8 bytes of a longer key text count.
    EXPECT_TRUE(RunBlockSelfCheck(&TCrypto_blowfish::Class,
                                  {{64, "0000000000000000 ff", "0000000000000000", "4ef997456198dd78"}}));
    EXPECT_TRUE(RunBlockSelfCheck(&TCrypto_rijndael::Class, {kAes, kAes}));
}

TEST(RunBlockSelfCheck, FailsOnAnyWrongOrUnusableAnswer) {
    const std::string longZeroKey(2 * 57, '0');  // 456 bits, one byte past Blowfish's longest key
    const struct {
        const char* what;
        TCrypto_cipherref cls;
        TBlockKnownAnswer answer;
    } cases[] = {
        {"last ciphertext bit",
         &TCrypto_rijndael::Class,
         {128, kAes.key, kAes.plain, "69c4e0d86a7b0430d8cdb78070b4c55b"}},
        {"plaintext", &TCrypto_rijndael::Class, {128, kAes.key, "01112233445566778899aabbccddeeff", kAes.cipher}},
        {"key bit", &TCrypto_rijndael::Class, {128, "010102030405060708090a0b0c0d0e0f", kAes.plain, kAes.cipher}},
        {"key size",
         &TCrypto_rijndael::Class,
         {192, "000102030405060708090a0b0c0d0e0f1011121314151617", kAes.plain, kAes.cipher}},
        {"not hex", &TCrypto_rijndael::Class, {128, kAes.key, kAes.plain, "69c4e0d86a7b0430d8cdb78070b4c55g"}},
        {"odd digit count",
         &TCrypto_rijndael::Class,
         {128, "000102030405060708090a0b0c0d0e0f0", kAes.plain, kAes.cipher}},
        {"short block", &TCrypto_rijndael::Class, {128, kAes.key, kAes.plain, "69c4e0d86a7b0430d8cdb78070b4c5"}},
        {"long block", &TCrypto_rijndael::Class, {128, kAes.key, "00112233445566778899aabbccddeeff00", kAes.cipher}},
        {"key size the cipher refuses",
         &TCrypto_blowfish::Class,
         {456, longZeroKey, kBlowfish.plain, kBlowfish.cipher}},
        {"stream cipher", &TCrypto_rc4::Class, {64, kBlowfish.key, kBlowfish.plain, kBlowfish.cipher}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(RunBlockSelfCheck(c.cls, {c.answer}));
        // A failing answer fails the whole table, wherever it stands.
        if (c.cls == &TCrypto_rijndael::Class) {
            EXPECT_FALSE(RunBlockSelfCheck(c.cls, {kAes, c.answer}));
            EXPECT_FALSE(RunBlockSelfCheck(c.cls, {c.answer, kAes}));
        }
    }
    EXPECT_FALSE(RunBlockSelfCheck(&TCrypto_rijndael::Class, {}));
    EXPECT_FALSE(RunBlockSelfCheck(nullptr, {kAes}));
}

}  // namespace
}  // namespace qv
