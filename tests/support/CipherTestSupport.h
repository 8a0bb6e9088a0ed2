#pragma once

// What the crypto tests share: random bytes, exception messages, the checks that every block
// cipher owes (its descriptor, refusing blocks while unkeyed, a wipe that unkeys) and Nettle's and
// OpenSSL's CBC as oracles. Only the crypto tests, which link Nettle and OpenSSL, include it.

#include <nettle/cbc.h>
#include <nettle/nettle-types.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/CryptoBase.h"
#include "tests/support/VectorFile.h"

namespace qv::test {

using Bytes = std::vector<std::uint8_t>;

template <typename Rng>
Bytes RandomBytes(Rng& rng, std::size_t size) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Test names in ctest: the group and the line of the vector in its file.
inline std::string VectorName(const ::testing::TestParamInfo<TestVector>& param) {
    return param.param.group + "_line" + std::to_string(param.param.line);
}

/// Runs fn and returns the message of the E it throws, "(no exception)" when it throws nothing.
/// Any other exception comes back as "wrong exception: " and its message, so that comparing
/// with the expected text fails on the wrong class as well as on the wrong words.
template <typename E = Exception, typename Fn>
std::string MessageOf(Fn&& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "(no exception)";
}

// ---------------------------------------------------------------------------------------------
// Checks every block cipher owes

/// Cipher::Class holds the given values and passes its SelfCheck; its Create makes an unkeyed
/// Cipher that reports the same and refuses a key one nibble past the maximum. blockBits 0 stands
/// for a stream cipher, which must not be a block cipher.
template <typename Cipher>
void ExpectDescribes(std::int32_t id, const char* name, std::int32_t keyBitsMax, std::int32_t blockBits) {
    const TCrypto_cipherref cls = &Cipher::Class;
    EXPECT_EQ(cls->AlgorithmId, id);
    EXPECT_STREQ(cls->AlgorithmName, name);
    EXPECT_EQ(cls->KeyBitsMax, keyBitsMax);
    EXPECT_TRUE(cls->SelfCheck());

    const std::unique_ptr<TCrypto_cipher> cipher = cls->Create();
    ASSERT_NE(dynamic_cast<const Cipher*>(cipher.get()), nullptr);
    EXPECT_EQ(&cipher->ClassRef(), cls);
    EXPECT_EQ(cipher->Id(), id);
    EXPECT_EQ(cipher->Algorithm(), name);
    EXPECT_EQ(cipher->MaxKeySize(), keyBitsMax);
    EXPECT_FALSE(cipher->Initialized());
    const auto* block = dynamic_cast<const TCrypto_blockcipher*>(cipher.get());
    if (blockBits == 0) {
        EXPECT_EQ(block, nullptr);
    } else {
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->BlockBits(), blockBits);
        EXPECT_EQ(block->BlockSize(), blockBits);
    }
    const Bytes key(static_cast<std::size_t>(keyBitsMax / 8 + 1), 0x5A);
    const auto tooLong = static_cast<std::uint32_t>(keyBitsMax + 4);
    EXPECT_EQ(MessageOf<ECrypto_cipher>([&] { cipher->LoadKey(key.data(), tooLong, nullptr); }), "Invalid key size");
    EXPECT_FALSE(cipher->Initialized());
}

/// plain (one block) enciphered by a fresh Cipher keyed with the first bits / 8 bytes of key and no
/// vector.
template <typename Cipher>
Bytes EncipherBlock(const Bytes& key, std::uint32_t bits, const Bytes& plain) {
    Cipher cipher;
    cipher.LoadKey(key.data(), bits, nullptr);
    Bytes out(plain.size());
    cipher.EncryptBlock(plain.data(), out.data());
    return out;
}

template <typename Cipher>
Bytes EncipherZeroBlock(const Bytes& key, std::uint32_t bits) {
    return EncipherBlock<Cipher>(key, bits, Bytes(static_cast<std::size_t>(Cipher::kBlockBits / 8), 0));
}

/// Under the keyed cipher plain enciphers to cipherText and cipherText deciphers to plain, both
/// out of place and in place.
inline void ExpectBlockAnswer(TCrypto_blockcipher& cipher, const Bytes& plain, const Bytes& cipherText) {
    const auto n = static_cast<std::size_t>(cipher.BlockBits() / 8);
    ASSERT_EQ(plain.size(), n);
    ASSERT_EQ(cipherText.size(), n);
    Bytes out(n);
    cipher.EncryptBlock(plain.data(), out.data());
    EXPECT_EQ(ToHex(out), ToHex(cipherText)) << "enciphered";
    cipher.DecryptBlock(cipherText.data(), out.data());
    EXPECT_EQ(ToHex(out), ToHex(plain)) << "deciphered";
    Bytes buffer = plain;
    cipher.EncryptBlock(buffer.data(), buffer.data());
    EXPECT_EQ(ToHex(buffer), ToHex(cipherText)) << "enciphered in place";
    cipher.DecryptBlock(buffer.data(), buffer.data());
    EXPECT_EQ(ToHex(buffer), ToHex(plain)) << "deciphered in place";
}

/// Keys the cipher with all the bytes of the vector's Key and no vector, then checks its Plain and
/// Cipher with ExpectBlockAnswer.
inline void ExpectVectorAnswer(TCrypto_blockcipher& cipher, const TestVector& v) {
    const Bytes key = FromHex(v.Get("Key"));
    cipher.LoadKey(key.data(), static_cast<std::uint32_t>(key.size() * 8), nullptr);
    ExpectBlockAnswer(cipher, FromHex(v.Get("Plain")), FromHex(v.Get("Cipher")));
}

/// The cipher, keyed with the initialisation vector of cbc, against an oracle's ECB and CBC of
/// plain (whole blocks): single blocks both ways, CBC both ways, and CBC deciphered in place at an
/// odd offset, so that loads and stores are unaligned. Leaves the cipher restarted in CBC.
inline void ExpectBlocksAndCbcMatch(TCrypto_blockcipher& cipher, const Bytes& plain, const Bytes& ecb,
                                    const Bytes& cbc) {
    const auto n = static_cast<std::size_t>(cipher.BlockBits() / 8);
    const auto size = static_cast<std::uint32_t>(plain.size());
    Bytes out(plain.size());
    for (std::size_t at = 0; at < plain.size(); at += n) cipher.EncryptBlock(plain.data() + at, out.data() + at);
    ASSERT_EQ(ToHex(out), ToHex(ecb)) << "EncryptBlock";
    for (std::size_t at = 0; at < plain.size(); at += n) cipher.DecryptBlock(ecb.data() + at, out.data() + at);
    ASSERT_EQ(ToHex(out), ToHex(plain)) << "DecryptBlock";

    // Enciphering goes block by block, deciphering through whole runs.
    cipher.SetCipherMode(cmCBC);
    cipher.Restart();
    cipher.EncryptCBC(plain.data(), out.data(), size);
    ASSERT_EQ(ToHex(out), ToHex(cbc)) << "CBC encipher";
    cipher.Restart();
    cipher.DecryptCBC(cbc.data(), out.data(), size);
    ASSERT_EQ(ToHex(out), ToHex(plain)) << "CBC decipher";

    Bytes shifted(plain.size() + 1);
    std::uint8_t* odd = shifted.data() + 1;
    std::copy(cbc.begin(), cbc.end(), odd);
    cipher.Restart();
    cipher.DecryptCBC(odd, odd, size);
    ASSERT_EQ(ToHex(odd, size), ToHex(plain)) << "CBC decipher in place, unaligned";
    cipher.Restart();
}

/// An unkeyed object refuses single blocks both ways, out of place and in place, with "Cipher not
/// initialized", and writes nothing.
inline void ExpectRefusesBlocks(TCrypto_blockcipher& cipher) {
    EXPECT_FALSE(cipher.Initialized());
    const auto n = static_cast<std::size_t>(cipher.BlockBits() / 8);
    const Bytes in(n, 0x11);
    const Bytes outBefore(n, 0x5A), inPlaceBefore(n, 0x3C);
    Bytes out = outBefore, inPlace = inPlaceBefore;
    EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher.EncryptBlock(in.data(), out.data()); }),
              "Cipher not initialized");
    EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher.DecryptBlock(in.data(), out.data()); }),
              "Cipher not initialized");
    EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher.EncryptBlock(inPlace.data(), inPlace.data()); }),
              "Cipher not initialized");
    EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher.DecryptBlock(inPlace.data(), inPlace.data()); }),
              "Cipher not initialized");
    EXPECT_EQ(ToHex(out), ToHex(outBefore)) << "written out of place";
    EXPECT_EQ(ToHex(inPlace), ToHex(inPlaceBefore)) << "written in place";
}

/// Never keyed, and keyed then wiped, the object refuses blocks; keyed again after the wipe it
/// enciphers plain to cipherHex, as it did before the wipe, so keying rebuilds every table.
inline void ExpectWipeUnkeys(TCrypto_blockcipher& cipher, const Bytes& key, std::uint32_t bits, const Bytes& plain,
                             std::string_view cipherHex) {
    {
        SCOPED_TRACE("never keyed");
        ExpectRefusesBlocks(cipher);
    }
    Bytes before(plain.size()), after(plain.size());
    cipher.LoadKey(key.data(), bits, nullptr);
    cipher.EncryptBlock(plain.data(), before.data());
    cipher.Wipe();
    {
        SCOPED_TRACE("wiped");
        ExpectRefusesBlocks(cipher);
    }
    cipher.LoadKey(key.data(), bits, nullptr);
    cipher.EncryptBlock(plain.data(), after.data());
    EXPECT_EQ(ToHex(after), cipherHex);
    EXPECT_EQ(ToHex(after), ToHex(before));
}

// ---------------------------------------------------------------------------------------------
// Outside implementations as oracles

/// Nettle's block functions take their own context type; its modes take an untyped one.
template <typename Ctx, void (*Fn)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*)>
void NettleBlocks(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
    Fn(static_cast<const Ctx*>(ctx), length, dst, src);
}

/// Nettle's CBC of whole blocks under a keyed context.
template <typename Ctx, void (*Encipher)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*),
          void (*Decipher)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*)>
Bytes NettleCbc(const Ctx& ctx, std::size_t blockSize, Bytes iv, const Bytes& in, bool encrypt) {
    Bytes out(in.size());
    if (encrypt)
        cbc_encrypt(&ctx, &NettleBlocks<Ctx, Encipher>, blockSize, iv.data(), in.size(), out.data(), in.data());
    else
        cbc_decrypt(&ctx, &NettleBlocks<Ctx, Decipher>, blockSize, iv.data(), in.size(), out.data(), in.data());
    return out;
}

// The legacy provider holds Blowfish and CAST5; loading it stops the default one from loading by
// itself. Both are unloaded at exit, so the leak check sees nothing of them.
class LegacyProviders {
public:
    LegacyProviders()
        : m_legacy(OSSL_PROVIDER_load(nullptr, "legacy")), m_default(OSSL_PROVIDER_load(nullptr, "default")) {}
    ~LegacyProviders() {
        if (m_legacy != nullptr) OSSL_PROVIDER_unload(m_legacy);
        if (m_default != nullptr) OSSL_PROVIDER_unload(m_default);
    }
    LegacyProviders(const LegacyProviders&) = delete;
    LegacyProviders& operator=(const LegacyProviders&) = delete;
    bool Loaded() const { return m_legacy != nullptr && m_default != nullptr; }

private:
    OSSL_PROVIDER* m_legacy;
    OSSL_PROVIDER* m_default;
};

/// CBC of whole blocks by an outside implementation; false when it does not take the key length.
using CbcOracle = std::function<bool(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, bool encrypt)>;

/// OpenSSL's CBC cipher of that name, legacy ones included, over whole blocks: an oracle that
/// takes every key length; a failure inside OpenSSL is a test failure.
inline CbcOracle OpenSslCbc(const char* name) {
    return [name](const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out, bool encrypt) {
        static const LegacyProviders providers;
        EXPECT_TRUE(providers.Loaded());
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        out.resize(in.size());
        const bool ok = cipher != nullptr && ctx != nullptr &&
                        EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt, nullptr) == 1 &&
                        EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1 &&
                        EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), encrypt, nullptr) == 1 &&
                        EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                        n == static_cast<int>(in.size());
        EVP_CIPHER_CTX_free(ctx);
        EVP_CIPHER_free(cipher);
        EXPECT_TRUE(ok) << name;
        return true;
    };
}

/// For each key size, `trials` random keys, vectors and messages of 1 to 64 blocks: our CBC
/// against every oracle that takes the key, the oracle deciphering ours, and ours deciphering in
/// place. compared counts the oracle comparisons, so a caller sees that none was skipped.
inline void ExpectCbcMatchesOracles(TCrypto_cipherref cls, std::uint32_t seed,
                                    std::initializer_list<std::uint32_t> keyBits, int trials,
                                    std::initializer_list<CbcOracle> oracles, int& compared) {
    std::mt19937 rng(seed);
    compared = 0;
    for (const std::uint32_t bits : keyBits) {
        for (int trial = 0; trial < trials; ++trial) {
            const std::unique_ptr<TCrypto_cipher> object = cls->Create();
            auto& cipher = dynamic_cast<TCrypto_blockcipher&>(*object);
            const auto n = static_cast<std::size_t>(cipher.BlockBits() / 8);
            const Bytes key = RandomBytes(rng, bits / 8);
            const Bytes iv = RandomBytes(rng, n);
            const Bytes plain = RandomBytes(rng, n * (1 + rng() % 64));
            const auto size = static_cast<std::uint32_t>(plain.size());
            cipher.LoadKey(key.data(), bits, iv.data());
            Bytes ours(plain.size());
            cipher.EncryptCBC(plain.data(), ours.data(), size);
            for (const CbcOracle& oracle : oracles) {
                Bytes theirs;
                if (!oracle(key, iv, plain, theirs, true)) continue;
                ++compared;
                ASSERT_EQ(ToHex(ours), ToHex(theirs)) << bits << " bits";
                Bytes back;
                oracle(key, iv, ours, back, false);
                EXPECT_EQ(ToHex(back), ToHex(plain));
            }
            cipher.Restart();
            cipher.DecryptCBC(ours.data(), ours.data(), size);  // in place
            EXPECT_EQ(ToHex(ours), ToHex(plain)) << bits << " bits";
        }
    }
}

/// Keyed without a vector, the chaining block starts as the encipherment of the zero block: the
/// oracle's CBC of one zero block under a zero vector.
inline void ExpectDefaultVectorIsZeroBlockEnciphered(TCrypto_cipherref cls, const Bytes& key, std::uint32_t bits,
                                                     const CbcOracle& oracle) {
    const std::unique_ptr<TCrypto_cipher> object = cls->Create();
    auto& cipher = dynamic_cast<TCrypto_blockcipher&>(*object);
    const auto n = static_cast<std::size_t>(cipher.BlockBits() / 8);
    cipher.LoadKey(key.data(), bits, nullptr);
    Bytes chain(n);
    cipher.SaveChain(chain.data());
    Bytes theirs;
    ASSERT_TRUE(oracle(key, Bytes(n, 0), Bytes(n, 0), theirs, true));
    EXPECT_EQ(ToHex(chain), ToHex(theirs));
}

}  // namespace qv::test
