// The five modes of every block cipher, checked against a model composed from
// an independent implementation of the cipher's block function (OpenSSL for
// AES, Nettle for the others, the separately written reference model for the
// TEA variant). The model restates the mode rules plainly: whole blocks as
// usual, and a partial last block of any call xored with E(F).

#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/des.h>
#include <nettle/serpent.h>
#include <nettle/twofish.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/CryptoBlockCiphers.h"
#include "crypto/CryptoBlowfish.h"
#include "crypto/CryptoCast128.h"
#include "crypto/CryptoDes.h"
#include "crypto/CryptoRijndael.h"
#include "crypto/CryptoSerpent.h"
#include "crypto/CryptoTea.h"
#include "crypto/CryptoTwofish.h"
#include "tests/crypto/TeaReference.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::MessageOf;
using BlockFn = std::function<void(const std::uint8_t* in, std::uint8_t* out)>;

// Two single-block functions from the independent implementation. Each reads one block of the
// cipher's size at in and writes one block at out, so the mode model can run a block function
// without knowing which library supplies it.
struct Oracle {
    BlockFn encrypt;
    BlockFn decrypt;
};

// One parameter of the Modes suite. It pairs the class under test, reached through cls, with a
// factory that builds the independent block functions from the same random key bytes. keyBits sets
// both the key length given to LoadKey and the number of key bytes, keyBits / 8.
struct CipherCase {
    const char* name;
    TCrypto_cipherref cls;
    std::uint32_t keyBits;
    std::function<Oracle(const Bytes& key)> makeOracle;
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
std::ostream& operator<<(std::ostream& os, const CipherCase& c) {
    return os << c.name;
}

// --- independent block functions
// ------------------------------------------------------------

Oracle OpenSslAes(const Bytes& key) {
    // Only 16- and 24-byte keys get their own ECB type; every other length falls to AES-256. The
    // cases here use 16 and 32 bytes.
    const EVP_CIPHER* type = key.size() == 16   ? EVP_aes_128_ecb()
                             : key.size() == 24 ? EVP_aes_192_ecb()
                                                : EVP_aes_256_ecb();
    // The contexts are held by shared_ptr rather than unique_ptr because std::function needs
    // copyable callables. Copies of the Oracle therefore share one encrypt context and one decrypt
    // context.
    std::shared_ptr<EVP_CIPHER_CTX> enc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::shared_ptr<EVP_CIPHER_CTX> dec(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(enc.get(), type, nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec.get(), type, nullptr, key.data(), nullptr);
    // With padding off and exactly one block per update, ECB writes the whole block at once, so
    // the output length needs no check.
    EVP_CIPHER_CTX_set_padding(enc.get(), 0);
    EVP_CIPHER_CTX_set_padding(dec.get(), 0);
    return {[enc](const std::uint8_t* in, std::uint8_t* out) {
                int len = 0;
                EVP_EncryptUpdate(enc.get(), out, &len, in, 16);
            },
            [dec](const std::uint8_t* in, std::uint8_t* out) {
                int len = 0;
                EVP_DecryptUpdate(dec.get(), out, &len, in, 16);
            }};
}

// N is the block size in bytes handed to Nettle's length argument, so each call processes exactly
// one block. The shared context is captured by both lambdas and outlives the factory.
template <typename Ctx, std::size_t N>
Oracle NettleOracle(std::shared_ptr<Ctx> ctx, void (*enc)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*),
                    void (*dec)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*)) {
    return {[ctx, enc](const std::uint8_t* in, std::uint8_t* out) { enc(ctx.get(), N, out, in); },
            [ctx, dec](const std::uint8_t* in, std::uint8_t* out) { dec(ctx.get(), N, out, in); }};
}

Oracle NettleTwofish(const Bytes& key) {
    auto ctx = std::make_shared<twofish_ctx>();
    twofish_set_key(ctx.get(), key.size(), key.data());
    return NettleOracle<twofish_ctx, 16>(ctx, twofish_encrypt, twofish_decrypt);
}

// Nettle reads Serpent's keys and blocks in the same byte order as ours.
Oracle NettleSerpent(const Bytes& key) {
    auto ctx = std::make_shared<serpent_ctx>();
    serpent_set_key(ctx.get(), key.size(), key.data());
    return NettleOracle<serpent_ctx, 16>(ctx, serpent_encrypt, serpent_decrypt);
}

Oracle NettleBlowfish(const Bytes& key) {
    auto ctx = std::make_shared<blowfish_ctx>();
    blowfish_set_key(ctx.get(), key.size(), key.data());
    return NettleOracle<blowfish_ctx, 8>(ctx, blowfish_encrypt, blowfish_decrypt);
}

Oracle NettleCast128(const Bytes& key) {
    auto ctx = std::make_shared<cast128_ctx>();
    cast5_set_key(ctx.get(), key.size(), key.data());
    return NettleOracle<cast128_ctx, 8>(ctx, cast128_encrypt, cast128_decrypt);
}

Oracle NettleDes3(const Bytes& key) {
    auto ctx = std::make_shared<des3_ctx>();
    des3_set_key(ctx.get(), key.data());
    return NettleOracle<des3_ctx, 8>(ctx, des3_encrypt, des3_decrypt);
}

// The key is copied into a shared buffer because the caller's key reference may die before the
// Oracle is used.
Oracle ReferenceTea(const Bytes& key) {
    auto k = std::make_shared<Bytes>(key);
    return {[k](const std::uint8_t* in, std::uint8_t* out) { test::TeaReferenceEncrypt(k->data(), in, out); },
            [k](const std::uint8_t* in, std::uint8_t* out) { test::TeaReferenceDecrypt(k->data(), in, out); }};
}

// Each entry is instantiated as its own Modes suite. AES appears twice so that both a 256-bit and
// a 128-bit schedule are checked against the model.
const CipherCase kCases[] = {
    {"AES", &TCrypto_rijndael::Class, 256, OpenSslAes},
    {"AES128", &TCrypto_rijndael::Class, 128, OpenSslAes},
    {"Twofish", &TCrypto_twofish::Class, 256, NettleTwofish},
    {"Serpent", &TCrypto_serpent::Class, 256, NettleSerpent},
    {"Blowfish", &TCrypto_blowfish::Class, 384, NettleBlowfish},
    {"Cast128", &TCrypto_cast128::Class, 128, NettleCast128},
    {"TripleDES", &TCrypto_3des::Class, 192, NettleDes3},
    {"Tea", &TCrypto_tea::Class, 128, ReferenceTea},
};

// --- the mode model
// -------------------------------------------------------------------------

class ModeModel {
public:
    // m_f is the chaining block F. It starts as the encryption of an all-zero block, which is also
    // what the cipher must hold after keying without a vector.
    ModeModel(const Oracle& oracle, std::size_t n) : m_oracle(oracle), m_n(n), m_f(n, 0) {
        m_oracle.encrypt(m_f.data(), m_f.data());  // no vector given: F = E(0...0)
    }

    // Processes one call of s bytes and keeps F for the next call. Splitting a message into calls
    // therefore changes the output wherever a call ends inside a block, just as in the cipher.
    void Call(TCrypto_ciphermode mode, bool decrypt, const std::uint8_t* in, std::uint8_t* out, std::size_t s) {
        const std::size_t n = m_n;
        Bytes t(n), x(n);
        // CFB8 works byte by byte and never has a partial block. Each byte is xored with the first
        // byte of E(F). F then shifts left one byte and takes the ciphertext byte: the input when
        // deciphering, the output when enciphering.
        if (mode == cmCFB8bit) {
            for (std::size_t i = 0; i < s; ++i) {
                m_oracle.encrypt(m_f.data(), t.data());
                const std::uint8_t p = in[i];
                const std::uint8_t o = p ^ t[0];
                std::rotate(m_f.begin(), m_f.begin() + 1, m_f.end());
                m_f[n - 1] = decrypt ? p : o;
                out[i] = o;
            }
            return;
        }
        std::size_t pos = 0;
        // Whole blocks first. For example, with s = 20 and n = 16, one block is processed and pos
        // stops at 16, leaving a four-byte tail.
        for (; pos + n <= s; pos += n) {
            const std::uint8_t* p = in + pos;
            std::uint8_t* o = out + pos;
            // The block is copied into x first so the input survives even if in and out alias. CBC
            // and CFB deciphering still need the ciphertext after o has been written.
            std::copy(p, p + n, x.begin());
            switch (mode) {
                case cmCBC:
                    if (!decrypt) {
                        // CBC enciphering sets F to E(P xor F) and emits F, so F always holds the
                        // last ciphertext block.
                        for (std::size_t i = 0; i < n; ++i) t[i] = x[i] ^ m_f[i];
                        m_oracle.encrypt(t.data(), m_f.data());
                        std::copy(m_f.begin(), m_f.end(), o);
                    } else {
                        // CBC deciphering computes P = D(C) xor F and then sets F to the
                        // ciphertext block just read.
                        m_oracle.decrypt(x.data(), t.data());
                        for (std::size_t i = 0; i < n; ++i) o[i] = t[i] ^ m_f[i];
                        m_f = x;
                    }
                    break;
                case cmCFBblock:
                    // Block CFB computes F = E(F) and output = input xor F. The feedback is the
                    // ciphertext, which is x when deciphering and the output when enciphering.
                    m_oracle.encrypt(m_f.data(), m_f.data());
                    for (std::size_t i = 0; i < n; ++i) o[i] = x[i] ^ m_f[i];
                    m_f = decrypt ? x : Bytes(o, o + n);
                    break;
                case cmOFB:
                    // OFB advances F as E(F) the same way in both directions. Only the keystream
                    // matters, so enciphering and deciphering are the same operation.
                    m_oracle.encrypt(m_f.data(), m_f.data());
                    for (std::size_t i = 0; i < n; ++i) o[i] = x[i] ^ m_f[i];
                    break;
                case cmCTR:
                    // CTR uses E(counter) as the keystream and then steps the counter. Enciphering
                    // and deciphering are identical here as well.
                    m_oracle.encrypt(m_f.data(), t.data());
                    Step();
                    for (std::size_t i = 0; i < n; ++i) o[i] = x[i] ^ t[i];
                    break;
                default:
                    // Any mode without a branch fails the test instead of silently producing
                    // zeros.
                    FAIL();
            }
        }
        // The partial tail of a call follows the one rule shared by every mode, CBC included. In
        // CTR the keystream is E(counter) and the counter steps. In the other modes F becomes E(F)
        // and serves as the keystream. With s = 20 and n = 16, bytes 16 to 19 are xored with t[0]
        // to t[3].
        if (pos < s) {
            if (mode == cmCTR) {
                m_oracle.encrypt(m_f.data(), t.data());
                Step();
            } else {
                m_oracle.encrypt(m_f.data(), m_f.data());
                t = m_f;
            }
            for (std::size_t i = pos; i < s; ++i) out[i] = in[i] ^ t[i - pos];
        }
    }

private:
    // Big-endian increment of F. The carry moves toward byte 0. For example, ...00 FF becomes
    // ...01 00, and an all-0xFF block wraps to all zeros because the loop runs out without
    // breaking.
    void Step() {
        for (std::size_t i = m_n; i-- > 0;)
            if (++m_f[i] != 0) break;
    }

    Oracle m_oracle;
    std::size_t m_n;
    Bytes m_f;
};

// The five modes the block cipher classes are checked in. The OpenSSL agreement test below covers
// the same five.
constexpr TCrypto_ciphermode kModes[] = {cmCBC, cmCFB8bit, cmCFBblock, cmOFB, cmCTR};

// Ways of cutting a message of length s into calls; each returns the call
// sizes.
std::vector<std::vector<std::size_t>> Splits(std::size_t s, std::size_t n, std::mt19937& rng) {
    std::vector<std::vector<std::size_t>> out;
    out.push_back({s});
    std::vector<std::size_t> blocks, tens, random;
    // Calls of at most one block. With s = 20 and n = 16 this gives {16, 4}. With s = 0 all three
    // loops do nothing, so the split lists are {0} followed by three empty lists.
    for (std::size_t left = s; left > 0; left -= std::min(left, n)) blocks.push_back(std::min(left, n));
    for (std::size_t left = s; left > 0; left -= std::min<std::size_t>(left, 10))
        tens.push_back(std::min<std::size_t>(left, 10));
    for (std::size_t left = s; left > 0;) {
        // rng() % 20 can be zero, so zero-length calls appear between real ones. The loop still
        // ends because some later draw is nonzero.
        const std::size_t c = std::min<std::size_t>(left, rng() % 20);  // zero-length calls included
        random.push_back(c);
        left -= c;
    }
    out.push_back(blocks);
    out.push_back(tens);
    out.push_back(random);
    return out;
}

// owner keeps the created object alive. cipher is the block-cipher view of the same object,
// obtained by dynamic_cast, and key keeps the bytes so an oracle can be built from them.
struct Keyed {
    std::unique_ptr<TCrypto_cipher> owner;
    TCrypto_blockcipher* cipher;
    Bytes key;
};

Keyed MakeKeyed(const CipherCase& c, std::mt19937& rng) {
    Keyed k;
    k.owner = c.cls->Create();
    k.cipher = dynamic_cast<TCrypto_blockcipher*>(k.owner.get());
    // The key is random but drawn from the caller's seeded generator. Each test therefore sees the
    // same key on every run.
    k.key.resize(c.keyBits / 8);
    for (auto& b : k.key) b = static_cast<std::uint8_t>(rng());
    // Keying with a null vector is what makes the starting F equal E(0). The first test checks
    // this before anything else.
    k.cipher->LoadKey(k.key.data(), c.keyBits, nullptr);
    return k;
}

class Modes : public ::testing::TestWithParam<CipherCase> {};

TEST_P(Modes, MatchTheModelForEveryLengthAndSplit) {
    const CipherCase& c = GetParam();
    std::mt19937 rng(4242);
    Keyed k = MakeKeyed(c, rng);
    const Oracle oracle = c.makeOracle(k.key);
    // The block size in bytes, 16 or 8 for the ciphers listed, taken from the cipher rather than
    // the case.
    const std::size_t n = static_cast<std::size_t>(k.cipher->BlockBits() / 8);

    Bytes iv(n);
    k.cipher->SaveChain(iv.data());
    Bytes zero(n, 0), e0(n);
    oracle.encrypt(zero.data(), e0.data());
    ASSERT_EQ(test::ToHex(iv), test::ToHex(e0)) << "keying without a vector must give F = E(0)";

    for (TCrypto_ciphermode mode : kModes) {
        k.cipher->SetCipherMode(mode);
        // Lengths 0 to 70 cover empty messages, sub-block messages, and several whole blocks with
        // every tail length for both 8- and 16-byte blocks.
        for (std::size_t s = 0; s <= 70; ++s) {
            Bytes plain(s);
            for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
            for (const auto& calls : Splits(s, n, rng)) {
                // A fresh model per split starts from E(0). The comparison therefore holds only if
                // Restart returns the cipher's F to its value right after keying.
                ModeModel model(oracle, n);
                Bytes expected(s), ours(s), inPlace = plain;
                std::size_t pos = 0;
                k.cipher->Restart();
                for (std::size_t call : calls) {
                    model.Call(mode, false, plain.data() + pos, expected.data() + pos, call);
                    // The cipher and the model receive the same call sizes in lockstep, so tails
                    // inside a block are handled per call on both sides.
                    k.cipher->EncryptBuffer(plain.data() + pos, ours.data() + pos, static_cast<std::uint32_t>(call));
                    pos += call;
                }
                ASSERT_EQ(test::ToHex(ours), test::ToHex(expected)) << "mode " << int(mode) << " length " << s;

                // In place gives the same bytes, and deciphering with the same calls
                // restores.
                k.cipher->Restart();
                pos = 0;
                for (std::size_t call : calls) {
                    k.cipher->EncryptBuffer(inPlace.data() + pos, inPlace.data() + pos,
                                            static_cast<std::uint32_t>(call));
                    pos += call;
                }
                ASSERT_EQ(inPlace, ours);
                k.cipher->Restart();
                pos = 0;
                for (std::size_t call : calls) {
                    k.cipher->DecryptBuffer(inPlace.data() + pos, inPlace.data() + pos,
                                            static_cast<std::uint32_t>(call));
                    pos += call;
                }
                // Deciphering must use the same cut into calls. Each tail changes F to E(F) in
                // both directions, so the streams line up only call for call.
                ASSERT_EQ(inPlace, plain) << "mode " << int(mode) << " length " << s;
            }
        }
    }
}

// Whole-block CBC as one call is plain CBC, so a 64 KiB message matches the
// model built from the independent block function; this also covers the runs of
// blocks handed over at once.
TEST_P(Modes, LongCbcMessages) {
    const CipherCase& c = GetParam();
    std::mt19937 rng(77);
    Keyed k = MakeKeyed(c, rng);
    const std::size_t n = static_cast<std::size_t>(k.cipher->BlockBits() / 8);
    // Two 8192-byte calls and a last call of three blocks: 48 bytes for AES, 24 for 8-byte
    // ciphers. 8192 is a multiple of both block sizes, so no call ever ends inside a block.
    Bytes plain(8192 * 2 + 3 * n);
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    ModeModel model(c.makeOracle(k.key), n);
    Bytes expected(plain.size()), ours(plain.size());
    for (std::size_t pos = 0; pos < plain.size(); pos += 8192) {
        const std::size_t call = std::min<std::size_t>(8192, plain.size() - pos);
        model.Call(cmCBC, false, plain.data() + pos, expected.data() + pos, call);
        k.cipher->EncryptBuffer(plain.data() + pos, ours.data() + pos, static_cast<std::uint32_t>(call));
    }
    ASSERT_EQ(ours, expected);
    // Restart takes F back to its value after keying, so deciphering starts from the same chaining
    // block the enciphering used.
    k.cipher->Restart();
    for (std::size_t pos = 0; pos < ours.size(); pos += 8192)
        k.cipher->DecryptBuffer(ours.data() + pos, ours.data() + pos,
                                static_cast<std::uint32_t>(std::min<std::size_t>(8192, ours.size() - pos)));
    ASSERT_EQ(ours, plain);
}

TEST_P(Modes, UnkeyedAndWipedRaiseBeforeWriting) {
    const CipherCase& c = GetParam();
    std::mt19937 rng(5);
    Keyed wiped = MakeKeyed(c, rng);
    wiped.cipher->Wipe();
    const auto fresh = c.cls->Create();
    // A never-keyed object and a keyed-then-wiped one must behave the same. The static_cast only
    // gives both pointers one type for the initializer list.
    for (TCrypto_cipher* object : {fresh.get(), static_cast<TCrypto_cipher*>(wiped.cipher)}) {
        auto* cipher = dynamic_cast<TCrypto_blockcipher*>(object);
        const std::string expected = "Cipher not initialized";
        Bytes buf(40, 0xAB);
        for (TCrypto_ciphermode mode : kModes) {
            cipher->SetCipherMode(mode);
            EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->EncryptBuffer(buf.data(), buf.data(), 40); }),
                      expected);
            // A zero-length call is refused as well, so the check precedes any look at the size.
            EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->DecryptBuffer(buf.data(), buf.data(), 0); }),
                      expected);
        }
        EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->EncryptBlock(buf.data(), buf.data()); }), expected);
        EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->DecryptBlock(buf.data(), buf.data()); }), expected);
        EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->Restart(); }), expected);
        EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->LoadIV(buf.data()); }), expected);
        EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->SaveChain(buf.data()); }), expected);
        EXPECT_EQ(MessageOf<ECrypto_blockcipher>([&] { cipher->EncryptText("abc"); }), expected);
        // None of the refused calls may write to the buffer, including those that raised partway
        // through the mode loop.
        EXPECT_EQ(buf, Bytes(40, 0xAB));
    }
}

// Each instantiation is named after the case name, such as AllBlockCiphers/Modes.X/Serpent.
INSTANTIATE_TEST_SUITE_P(AllBlockCiphers, Modes, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The mode model itself against OpenSSL's own modes, for single calls where the
// two agree: CFB8, CFB128, OFB and CTR at any length, CBC at whole blocks.
TEST(ModeModel, AgreesWithOpenSslModes) {
    std::mt19937 rng(99);
    Bytes key(32);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    const Oracle oracle = OpenSslAes(key);
    // The OpenSSL vector is E(0), which matches the model's starting F. The two then begin from
    // the same chaining block.
    Bytes iv(16, 0);
    oracle.encrypt(iv.data(), iv.data());
    const struct {
        TCrypto_ciphermode mode;
        const EVP_CIPHER* type;
        bool wholeBlocksOnly;
    } modes[] = {{cmCBC, EVP_aes_256_cbc(), true},
                 {cmCFB8bit, EVP_aes_256_cfb8(), false},
                 {cmCFBblock, EVP_aes_256_cfb128(), false},
                 {cmOFB, EVP_aes_256_ofb(), false},
                 {cmCTR, EVP_aes_256_ctr(), false}};
    for (const auto& m : modes) {
        for (std::size_t s = 0; s <= 70; ++s) {
            // CBC is compared only at whole blocks. The model's tail rule of xoring with E(F) is
            // not CBC, and OpenSSL emits nothing for a partial block without padding.
            if (m.wholeBlocksOnly && s % 16 != 0) continue;
            // expected gets one extra block of room for what an update may write, then is cut back
            // to s bytes.
            Bytes plain(s), expected(s + 16), model(s);
            for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
            std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                                EVP_CIPHER_CTX_free);
            EVP_EncryptInit_ex(ctx.get(), m.type, nullptr, key.data(), iv.data());
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
            int len = 0;
            EVP_EncryptUpdate(ctx.get(), expected.data(), &len, plain.data(), static_cast<int>(s));
            expected.resize(s);
            // In a single call, the model's tail keystream E(F) is the next OFB, block-CFB or CTR
            // keystream block. The three stream modes therefore agree at every length.
            ModeModel(oracle, 16).Call(m.mode, false, plain.data(), model.data(), s);
            ASSERT_EQ(model, expected) << "mode " << int(m.mode) << " length " << s;
        }
    }
}

// --- behaviour of the chaining block
// ---------------------------------------------------------

TEST(ChainingBlock, FollowsEachCall) {
    // Only the first four key bytes are set; the remaining 28 are zero.
    const std::uint8_t key[32] = {1, 2, 3, 4};
    TCrypto_rijndael aes;
    aes.LoadKey(key, 256, nullptr);
    std::uint8_t f0[16], f[16], block[16] = {}, expected[16];
    aes.SaveChain(f0);

    aes.EncryptCBC(block, block, 0);  // a call of size 0 leaves F alone
    aes.SaveChain(f);
    EXPECT_EQ(0, std::memcmp(f, f0, 16));

    aes.EncryptCBC(block, block,
                   16);  // after a whole block F is that ciphertext block
    aes.SaveChain(f);
    EXPECT_EQ(0, std::memcmp(f, block, 16));

    std::uint8_t tail[4] = {};
    aes.EncryptBlock(f, expected);  // after a tail F is E(previous F)
    aes.EncryptCBC(tail, tail, 4);
    aes.SaveChain(f);
    EXPECT_EQ(0, std::memcmp(f, expected, 16));
    // The tail was four zero bytes, so its ciphertext is exactly the first four bytes of
    // E(previous F).
    EXPECT_EQ(0, std::memcmp(tail, expected, 4));
}

TEST(ChainingBlock, CounterStepsBigEndianAndWraps) {
    const std::uint8_t key[16] = {9};
    TCrypto_rijndael aes;
    aes.LoadKey(key, 128, nullptr);
    const struct {
        std::uint8_t last2[2];
        std::uint8_t fill;
        std::uint8_t expectedLast2[2];
        std::uint8_t expectedFill;
    } cases[] = {
        {{0x00, 0xFF}, 0x00, {0x01, 0x00}, 0x00},
        {{0xFF, 0xFF}, 0xFF, {0x00, 0x00}, 0x00},  // all 0xFF wraps to zeros
        {{0x12, 0x34}, 0x00, {0x12, 0x35}, 0x00},
    };
    // Each case loads a vector ending in last2 with every other byte equal to fill. One step must
    // give expectedLast2 over expectedFill. For example, 00 FF becomes 01 00, showing the carry
    // goes from byte 15 into byte 14.
    for (const auto& c : cases) {
        std::uint8_t iv[16], expected[16], f[16];
        std::memset(iv, c.fill, 16);
        iv[14] = c.last2[0];
        iv[15] = c.last2[1];
        std::memset(expected, c.expectedFill, 16);
        expected[14] = c.expectedLast2[0];
        expected[15] = c.expectedLast2[1];
        // LoadIV sets F directly and SaveChain reads it back. The test therefore observes
        // StepCounter alone, without any enciphering in between.
        aes.LoadIV(iv);
        aes.StepCounter();
        aes.SaveChain(f);
        EXPECT_EQ(test::ToHex(f, 16), test::ToHex(expected, 16));
    }
}

}  // namespace
}  // namespace qv
