/*
 * Checks triple DES, and the single-DES schedule and block functions beneath it, against
 * known-answer vectors, OpenSSL's three-key triple DES and Nettle's single DES. TestDes exposes
 * the base's single-DES functions as a cipher of its own, so faults there show without the triple
 * layer. The free EncryptBlocks and DecryptBlocks helpers go one block per call, while OpenSslTdes
 * serves as the oracle. The tests cover short keys padded into two- or three-key form, parity
 * bits, over-long keys, CBC chained across calls, the default vector, the CTR keystream and
 * unkeying by Wipe.
 */
#include <nettle/des.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "crypto/CryptoDes.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::FromHex;
using test::RandomBytes;
using test::ToHex;

// Single DES on the base's schedule and block functions, so that they are checked on their
// own and not only through triple DES.
class TestDes final : public TCrypto_customdes {
public:
    // Descriptor returned by ClassRef; its self-check lambda returns true unconditionally, so this
    // cipher is checked only by the tests below.
    static const TCrypto_cipherclass Class;

    // Wiping at construction zeroes the schedule before any key is loaded.
    TestDes() { Wipe(); }
    ~TestDes() override {
        // Wipe runs only when a key is loaded, since the constructor already cleared the schedule.
        if (Initialized()) Wipe();
    }
    const TCrypto_cipherclass& ClassRef() const override { return Class; }
    void Wipe() override {
        // The schedule is zeroed before the base's Wipe so that no key material is left in this
        // subclass.
        std::memset(&m_schedule, 0, sizeof m_schedule);
        TCrypto_customdes::Wipe();
    }
    /// Many blocks in one call, as the modes hand them over.
    void EncryptEcb(const Bytes& in, Bytes& out) { EncryptBlocks(in.data(), out.data(), in.size() / 8); }
    // The block count is in.size() / 8, so a trailing partial block is ignored; out must hold at
    // least as many bytes as in, and may be the same buffer.
    void DecryptEcb(const Bytes& in, Bytes& out) { DecryptBlocks(in.data(), out.data(), in.size() / 8); }

protected:
    // Copies only sizeBits / 8 bytes into a zeroed 8-byte buffer, so a shorter key is zero-padded
    // and leftover bits are dropped: 60 bits copies 7 bytes and leaves the eighth zero. sizeBits
    // must not exceed 64.
    void ExpandKey(const std::uint8_t* key, std::uint32_t sizeBits) override {
        std::uint8_t buffer[8] = {};
        std::memcpy(buffer, key, sizeBits / 8);
        ExpandSchedule(buffer, m_schedule);
    }
    void EncryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override {
        EncipherBlocks(m_schedule, in, out, count);
    }
    void DecryptBlocks(const std::uint8_t* in, std::uint8_t* out, std::size_t count) override {
        DecipherBlocks(m_schedule, in, out, count);
    }

private:
    TSchedule m_schedule;
};

const TCrypto_cipherclass TestDes::Class = {201, "DES", 64, [] { return std::unique_ptr<TCrypto_cipher>(new TestDes); },
                                            [] { return true; }};

// One EncryptBlock call per 8 bytes, so a caller's buffers must hold whole blocks.
Bytes EncryptBlocks(TCrypto_blockcipher& cipher, const Bytes& plain) {
    Bytes out(plain.size());
    for (std::size_t i = 0; i < plain.size(); i += 8) cipher.EncryptBlock(plain.data() + i, out.data() + i);
    return out;
}

Bytes DecryptBlocks(TCrypto_blockcipher& cipher, const Bytes& input) {
    Bytes out(input.size());
    for (std::size_t i = 0; i < input.size(); i += 8) cipher.DecryptBlock(input.data() + i, out.data() + i);
    return out;
}

// OpenSSL's three-key triple DES (ECB when iv is null, else CBC) over whole blocks.
Bytes OpenSslTdes(const Bytes& key24, const std::uint8_t* iv, const Bytes& in, bool encrypt) {
    // The context is freed on every return, including after a failed expectation.
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    // A null vector selects ECB, so the same helper gives both block-by-block and chained
    // references.
    const EVP_CIPHER* type = iv != nullptr ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
    // One spare block of room for the final call; with padding off it adds nothing, and the resize
    // below trims it away.
    Bytes out(in.size() + 8);
    int n = 0, total = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), type, nullptr, key24.data(), iv, encrypt ? 1 : 0));
    // With padding off, the input must be whole blocks and the output has exactly the input's
    // length.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())));
    total = n;
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + total, &n));
    out.resize(static_cast<std::size_t>(total + n));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Known answers

class DesVectors : public ::testing::TestWithParam<test::TestVector> {};

TEST_P(DesVectors, EnciphersAndDeciphersEachBlock) {
    const auto& v = GetParam();
    const Bytes key = FromHex(v.Get("Key"));
    const Bytes plain = FromHex(v.Get("Plain"));
    const Bytes expected = FromHex(v.Get("Cipher"));
    ASSERT_EQ(plain.size(), expected.size());

    std::vector<std::pair<std::unique_ptr<TCrypto_blockcipher>, Bytes>> ciphers;
    // For single-DES vectors both TestDes and triple DES are run, the latter with the 8-byte key
    // repeated to 24 bytes.
    if (v.group == "DES") {
        ciphers.emplace_back(std::make_unique<TestDes>(), key);
        Bytes tripled = key;  // E(K) D(K) E(K) is DES under K
        tripled.insert(tripled.end(), key.begin(), key.end());
        tripled.insert(tripled.end(), key.begin(), key.end());
        ciphers.emplace_back(std::make_unique<TCrypto_3des>(), tripled);
    } else {
        ciphers.emplace_back(std::make_unique<TCrypto_3des>(), key);
    }
    for (auto& [cipher, k] : ciphers) {
        SCOPED_TRACE(cipher->Algorithm() + " line " + std::to_string(v.line));
        // Key size is passed in bits, and no vector is given because only single blocks are used.
        cipher->LoadKey(k.data(), static_cast<std::uint32_t>(k.size() * 8), nullptr);
        EXPECT_EQ(ToHex(expected), ToHex(EncryptBlocks(*cipher, plain)));
        EXPECT_EQ(ToHex(plain), ToHex(DecryptBlocks(*cipher, expected)));
        // The in-place check uses only the first block, so every vector needs at least 8 bytes of
        // plaintext.
        Bytes block(plain.begin(), plain.begin() + 8);  // the same buffer in and out
        cipher->EncryptBlock(block.data(), block.data());
        EXPECT_EQ(ToHex(expected.data(), 8), ToHex(block));
        cipher->DecryptBlock(block.data(), block.data());
        EXPECT_EQ(ToHex(plain.data(), 8), ToHex(block));
    }
}

INSTANTIATE_TEST_SUITE_P(File, DesVectors, ::testing::ValuesIn(test::ReadVectors("des.vec")));

TEST(TripleDes, ClassValuesAndSelfCheck) {
    test::ExpectDescribes<TCrypto_3des>(24, "3DES", 192, 64);
}

// ---------------------------------------------------------------------------------------------
// Key sizes

struct KeyForm {
    std::uint32_t bits;
    // Example: 100 bits loads 12 whole bytes, "0123456789abcdef fedcba98", so the middle key is
    // zero-padded and the third key repeats the first.
    const char* equivalent;  // the 192-bit key that the first bits / 8 bytes of kLongKey act as
};

void PrintTo(const KeyForm& form, std::ostream* os) {
    *os << form.bits << "-bit key";
}

constexpr char kLongKey[] = "0123456789abcdef fedcba9876543210 89abcdef01234567";

class TripleDesKeyForms : public ::testing::TestWithParam<KeyForm> {};

TEST_P(TripleDesKeyForms, ActAsTheirPaddedThreeKeyForm) {
    const KeyForm form = GetParam();
    const Bytes key = FromHex(kLongKey);
    // Seeding with the bit count gives each key form its own reproducible plaintext.
    std::mt19937_64 rng(form.bits);
    const Bytes plain = RandomBytes(rng, 64);

    TCrypto_3des cipher;
    cipher.LoadKey(key.data(), form.bits, nullptr);
    const Bytes ours = EncryptBlocks(cipher, plain);
    // OpenSSL is always given the full 24-byte equivalent, so any padding or K3 choice in our
    // LoadKey is checked against it.
    EXPECT_EQ(ToHex(OpenSslTdes(FromHex(form.equivalent), nullptr, plain, true)), ToHex(ours));
    EXPECT_EQ(ToHex(plain), ToHex(DecryptBlocks(cipher, ours)));
}

// Instances are named by bit count, such as "100bits".
INSTANTIATE_TEST_SUITE_P(Sizes, TripleDesKeyForms,
                         ::testing::Values(
                             // up to 128 bits: two-key triple DES, K3 = K1
                             KeyForm{8, "0100000000000000 0000000000000000 0100000000000000"},
                             KeyForm{64, "0123456789abcdef 0000000000000000 0123456789abcdef"},
                             KeyForm{100, "0123456789abcdef fedcba9800000000 0123456789abcdef"},
                             KeyForm{128, "0123456789abcdef fedcba9876543210 0123456789abcdef"},
                             // beyond 128 bits K3 is bytes 16 to 23, zero-padded, even when the key has no byte 16
                             KeyForm{132, "0123456789abcdef fedcba9876543210 0000000000000000"},
                             KeyForm{136, "0123456789abcdef fedcba9876543210 8900000000000000"},
                             KeyForm{160, "0123456789abcdef fedcba9876543210 89abcdef00000000"},
                             KeyForm{192, "0123456789abcdef fedcba9876543210 89abcdef01234567"}),
                         [](const auto& form) { return std::to_string(form.param.bits) + "bits"; });

TEST(TripleDes, IgnoresParityBits) {
    std::mt19937_64 rng(7);
    const Bytes plain = RandomBytes(rng, 32);
    for (int round = 0; round < 8; ++round) {
        Bytes key = RandomBytes(rng, 24);
        TCrypto_3des cipher;
        cipher.LoadKey(key.data(), 192, nullptr);
        const Bytes before = EncryptBlocks(cipher, plain);
        // Flipping the low bit of every byte changes only the DES parity bits, so the ciphertext
        // must not change.
        for (auto& b : key) b ^= 1;
        cipher.LoadKey(key.data(), 192, nullptr);
        EXPECT_EQ(ToHex(before), ToHex(EncryptBlocks(cipher, plain)));
    }
}

TEST(TripleDes, RefusesKeysLongerThan192Bits) {
    // The buffer holds 32 bytes, enough for the 196 bits requested, so the refusal is tested
    // without reading past it.
    const Bytes key(32, 0x5a);
    TCrypto_3des cipher;
    // The load must throw and leave the cipher unkeyed.
    EXPECT_THROW(cipher.LoadKey(key.data(), 196, nullptr), ECrypto_cipher);
    EXPECT_FALSE(cipher.Initialized());
}

// ---------------------------------------------------------------------------------------------
// Against other implementations

// Our CBC (one call, then the same message in whole-block calls, in place) against OpenSSL's
// on random keys, vectors and messages; lengths around the 32-block runs of CBC deciphering.
TEST(TripleDes, CbcMatchesOpenSsl) {
    std::mt19937_64 rng(2024);
    // Lengths straddle 32 blocks, the run length of CBC deciphering, along with one block and a
    // long message.
    for (std::size_t blocks : {1u, 2u, 31u, 32u, 33u, 97u, 1024u}) {
        SCOPED_TRACE("blocks " + std::to_string(blocks));
        const Bytes key = RandomBytes(rng, 24);
        const Bytes iv = RandomBytes(rng, 8);
        const Bytes plain = RandomBytes(rng, blocks * 8);
        const Bytes expected = OpenSslTdes(key, iv.data(), plain, true);

        TCrypto_3des cipher;
        cipher.LoadKey(key.data(), 192, iv.data());
        Bytes out(plain.size());
        cipher.EncryptCBC(plain.data(), out.data(), static_cast<std::uint32_t>(plain.size()));
        EXPECT_EQ(ToHex(expected), ToHex(out));

        // Restarting returns the chain to the vector given at LoadKey, so decryption begins where
        // encryption did.
        cipher.Restart();
        cipher.DecryptCBC(out.data(), out.data(), static_cast<std::uint32_t>(out.size()));
        EXPECT_EQ(ToHex(plain), ToHex(out));

        // In place, in calls of whole blocks: the chain carries over.
        cipher.Restart();
        // Splits at half the blocks, rounded down: 33 blocks gives a first call of 128 bytes, and
        // 1 block gives an empty first call.
        const std::size_t first = (blocks / 2) * 8;
        // out holds the recovered plaintext here, so this pass must reproduce the expected
        // ciphertext in place.
        cipher.EncryptCBC(out.data(), out.data(), static_cast<std::uint32_t>(first));
        cipher.EncryptCBC(out.data() + first, out.data() + first, static_cast<std::uint32_t>(out.size() - first));
        EXPECT_EQ(ToHex(expected), ToHex(out));
    }
}

// Keyed without a vector, the vector is E(0...0): the database files depend on it.
TEST(TripleDes, DefaultVectorIsTheEncipheredZeroBlock) {
    std::mt19937_64 rng(99);
    const Bytes key = RandomBytes(rng, 24);
    const Bytes plain = RandomBytes(rng, 80);
    // The reference vector is the ECB encryption of an all-zero block under the same key.
    const Bytes iv = OpenSslTdes(key, nullptr, Bytes(8, 0), true);

    TCrypto_3des cipher;
    cipher.LoadKey(key.data(), 192, nullptr);
    Bytes out(plain.size());
    // Without a vector, EncryptBuffer must equal OpenSSL's CBC run under that enciphered zero
    // block.
    cipher.EncryptBuffer(plain.data(), out.data(), static_cast<std::uint32_t>(plain.size()));
    EXPECT_EQ(ToHex(OpenSslTdes(key, iv.data(), plain, true)), ToHex(out));
}

// Counter mode hands the cipher runs of many blocks at once: its keystream must be OpenSSL's
// triple DES of the successive big-endian counter blocks.
TEST(TripleDes, CtrKeystreamMatchesOpenSslOnCounterBlocks) {
    std::mt19937_64 rng(5);
    const Bytes key = RandomBytes(rng, 24);
    std::uint64_t counter = rng();
    Bytes iv(8), counters;
    // The vector is the counter in big-endian byte order; the counter blocks that follow add one
    // per block.
    for (std::size_t i = 0; i < 8; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    for (int b = 0; b < 75; ++b, ++counter)
        for (std::size_t i = 0; i < 8; ++i) counters.push_back(static_cast<std::uint8_t>(counter >> (56 - 8 * i)));

    TCrypto_3des cipher;
    cipher.LoadKey(key.data(), 192, iv.data());
    // A zero plaintext makes the CTR output the keystream itself.
    Bytes keystream(counters.size(), 0);
    cipher.EncryptCTR(keystream.data(), keystream.data(), static_cast<std::uint32_t>(keystream.size()));
    // ECB over the counter blocks gives the expected keystream for all 75 blocks.
    EXPECT_EQ(ToHex(OpenSslTdes(key, nullptr, counters, true)), ToHex(keystream));
}

// Nettle's single DES against the base's single-DES functions, on random keys and runs of
// blocks of odd and even length.
TEST(SingleDes, MatchesNettle) {
    std::mt19937_64 rng(46);
    for (int round = 0; round < 64; ++round) {
        const Bytes key = RandomBytes(rng, 8);
        const Bytes plain = RandomBytes(rng, 8 * (1 + round % 10));
        des_ctx ctx;
        // des_set_key returns zero for a weak key, and such rounds are skipped.
        if (des_set_key(&ctx, key.data()) == 0) continue;  // a weak key; rare enough to skip
        Bytes expected(plain.size());
        des_encrypt(&ctx, plain.size(), expected.data(), plain.data());

        TestDes cipher;
        cipher.LoadKey(key.data(), 64, nullptr);
        Bytes out(plain.size());
        // Plaintexts of 1 to 10 blocks go through one multi-block call, as the modes pass them.
        cipher.EncryptEcb(plain, out);
        EXPECT_EQ(ToHex(expected), ToHex(out)) << "key " << ToHex(key);
        cipher.DecryptEcb(out, out);
        EXPECT_EQ(ToHex(plain), ToHex(out)) << "key " << ToHex(key);
    }
}

// ---------------------------------------------------------------------------------------------
// Wipe

TEST(TripleDes, BlockFunctionsRefuseAnUnkeyedObject) {
    const Bytes key(24, 0x42);
    const Bytes zero(8, 0);
    TCrypto_3des cipher;
    // The last argument is OpenSSL's encryption of the zero block under the key, the answer
    // expected while the cipher is keyed.
    test::ExpectWipeUnkeys(cipher, key, 192, zero, ToHex(OpenSslTdes(key, nullptr, zero, true)));
}

}  // namespace
}  // namespace qv
