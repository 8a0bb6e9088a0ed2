#include <nettle/arcfour.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/CryptoBase.h"
#include "crypto/CryptoRc4.h"
#include "tests/support/CipherTestSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::MessageOf;
using test::RandomBytes;

Bytes Text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

void Key(TCrypto_rc4& cipher, const Bytes& key) {
    cipher.LoadKey(key.data(), static_cast<std::uint32_t>(key.size() * 8), nullptr);
}

// Nettle's RC4 with its indices put back to 0 before each call, which is what our cipher does.
class NettleRc4 {
public:
    explicit NettleRc4(const Bytes& key) { arcfour_set_key(&m_ctx, key.size(), key.data()); }
    Bytes Call(const Bytes& in) {
        Bytes out(in.size());
        m_ctx.i = 0;
        m_ctx.j = 0;
        arcfour_crypt(&m_ctx, in.size(), out.data(), in.data());
        return out;
    }

private:
    arcfour_ctx m_ctx;
};

// One call from a fresh key gives the published RC4 output; Restart then deciphers it in place.
TEST(Rc4Cipher, MatchesPublishedVectors) {
    const struct {
        Bytes key, plain;
        const char* cipher;
    } cases[] = {
        {test::FromHex("618a63d2fb"), test::FromHex("dcee4cf92c"), "f13829c9de"},
        // RFC 6229, offset 0 of the keystreams for the 40- and 128-bit keys 0102...
        {test::FromHex("0102030405"), Bytes(16), "b2396305f03dc027ccc3524a0a1118a8"},
        {test::FromHex("0102030405060708090a0b0c0d0e0f10"), Bytes(16), "9ac7cc9a609d1ef7b2932899cde41b97"},
        {Text("Key"), Text("Plaintext"), "bbf316e8d940af0ad3"},
        {Text("Wiki"), Text("pedia"), "1021bf0420"},
        {Text("Secret"), Text("Attack at dawn"), "45a01f645fc35b383552544b9bf5"},
    };
    for (const auto& c : cases) {
        TCrypto_rc4 cipher;
        Key(cipher, c.key);
        Bytes buffer(c.plain.size());
        cipher.EncryptBuffer(c.plain.data(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        EXPECT_EQ(test::ToHex(buffer), c.cipher) << test::ToHex(c.key);
        cipher.Restart();
        cipher.DecryptBuffer(buffer.data(), buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        EXPECT_EQ(buffer, c.plain) << test::ToHex(c.key);
    }
}

// Random keys of 40 to 2048 bits and the call sizes of database chunks (8192 bytes, then a
// shorter last one), plus calls around the 256-byte wrap of the index. One object is re-keyed
// from key to key, so keying a keyed object must start from scratch.
TEST(Rc4Cipher, AgreesWithNettleRestartedAtEachCall) {
    std::mt19937 rng(0x4c4);
    const std::vector<std::vector<std::uint32_t>> callLists = {
        {8192, 8192, 0}, {8192, 8192, 1}, {8192, 8192, 100}, {8192, 8192, 8191}, {1, 255, 256, 257, 3000},
    };
    TCrypto_rc4 writer;
    for (std::uint32_t bits : {40u, 128u, 512u, 2048u}) {
        for (const auto& calls : callLists) {
            const Bytes key = RandomBytes(rng, bits / 8);
            Key(writer, key);
            TCrypto_rc4 reader;
            Key(reader, key);
            NettleRc4 oracle(key);
            for (std::uint32_t size : calls) {
                const Bytes plain = RandomBytes(rng, size);
                Bytes ours(size);
                writer.EncryptBuffer(plain.data(), ours.data(), size);
                ASSERT_EQ(ours, oracle.Call(plain)) << bits << " bits, call of " << size;
                reader.DecryptBuffer(ours.data(), ours.data(), size);
                ASSERT_EQ(ours, plain) << bits << " bits, call of " << size;
            }
        }
    }
}

// RFC 6229: the first 10 keystream bytes of key 0102030405. Split into two calls, the second call
// restarts the indices on the permutation the first one left, so it leaves the published stream.
TEST(Rc4Cipher, OutputDependsOnCallBoundaries) {
    const Bytes key = test::FromHex("0102030405");
    const Bytes plain(10);
    TCrypto_rc4 one;
    Key(one, key);
    Bytes whole(10);
    one.EncryptBuffer(plain.data(), whole.data(), 10);
    EXPECT_EQ(test::ToHex(whole), "b2396305f03dc027ccc3");

    TCrypto_rc4 two;
    Key(two, key);
    Bytes split(10);
    two.EncryptBuffer(plain.data(), split.data(), 5);
    two.EncryptBuffer(plain.data() + 5, split.data() + 5, 5);
    EXPECT_EQ(test::ToHex(split.data(), 5), "b2396305f0");
    EXPECT_NE(test::ToHex(split.data() + 5, 5), "3dc027ccc3");

    TCrypto_rc4 reader;
    Key(reader, key);
    reader.DecryptBuffer(split.data(), split.data(), 5);
    reader.DecryptBuffer(split.data() + 5, split.data() + 5, 5);
    EXPECT_EQ(split, plain);
}

TEST(Rc4Cipher, EmptyCallWritesNothingAndKeepsTheState) {
    const Bytes key = test::FromHex("00112233445566778899");
    const Bytes plain = test::FromHex("0123456789abcd");
    TCrypto_rc4 withEmpty;
    TCrypto_rc4 without;
    Key(withEmpty, key);
    Key(without, key);
    Bytes sentinel(4, 0x5a);
    Bytes a(7), b(7);
    for (int call = 0; call < 2; ++call) {  // first right after keying, then after a real call
        withEmpty.EncryptBuffer(plain.data(), sentinel.data(), 0);
        EXPECT_EQ(sentinel, Bytes(4, 0x5a));
        withEmpty.EncryptBuffer(plain.data(), a.data(), 7);
        without.EncryptBuffer(plain.data(), b.data(), 7);
        EXPECT_EQ(a, b) << call;
    }
}

TEST(Rc4Cipher, RestartReplaysTheCallsSinceKeying) {
    std::mt19937 rng(7);
    const Bytes key = RandomBytes(rng, 64);
    const Bytes plain = RandomBytes(rng, 8192 + 300 + 5);
    TCrypto_rc4 cipher;
    Key(cipher, key);
    const auto run = [&] {
        Bytes out(plain.size());
        cipher.EncryptBuffer(plain.data(), out.data(), 8192);
        cipher.EncryptBuffer(plain.data() + 8192, out.data() + 8192, 300);
        cipher.EncryptBuffer(plain.data() + 8492, out.data() + 8492, 5);
        return out;
    };
    const Bytes first = run();
    EXPECT_NE(run(), first);
    cipher.Restart();
    EXPECT_EQ(run(), first);
}

TEST(Rc4Cipher, UnkeyedOrWipedRaisesBeforeWriting) {
    const Bytes key = test::FromHex("0102030405");
    TCrypto_rc4 fresh;
    TCrypto_rc4 wiped;
    Key(wiped, key);
    wiped.Wipe();
    for (TCrypto_rc4* cipher : {&fresh, &wiped}) {
        EXPECT_FALSE(cipher->Initialized());
        Bytes buffer = {1, 2, 3, 4};
        const Bytes before = buffer;
        const std::function<void()> calls[] = {
            [&] { cipher->EncryptBuffer(buffer.data(), buffer.data(), 4); },
            [&] { cipher->DecryptBuffer(buffer.data(), buffer.data(), 4); },
            [&] { cipher->EncryptBuffer(buffer.data(), buffer.data(), 0); },
            [&] { cipher->Restart(); },
        };
        for (const auto& call : calls) {
            try {
                call();
                ADD_FAILURE() << "no exception";
            } catch (const ECrypto_blockcipher&) {
                ADD_FAILURE() << "a stream cipher raises the plain cipher error";
            } catch (const ECrypto_cipher& e) {
                EXPECT_STREQ(e.what(), "Cipher not initialized");
            }
        }
        EXPECT_EQ(buffer, before);
    }
}

// Only whole key bytes count (12 bits key with one byte); a failed re-keying leaves no key.
TEST(Rc4Cipher, KeySizes) {
    const Bytes key = test::FromHex("a7");
    Bytes big(260, 0x33);
    TCrypto_rc4 nibble;
    TCrypto_rc4 byte;
    nibble.LoadKey(key.data(), 12, nullptr);
    byte.LoadKey(key.data(), 8, nullptr);
    Bytes a(300, 0), b(300, 0);
    nibble.EncryptBuffer(a.data(), a.data(), 300);
    byte.EncryptBuffer(b.data(), b.data(), 300);
    EXPECT_EQ(a, b);

    TCrypto_rc4 cipher;
    cipher.LoadKey(big.data(), 2048, nullptr);
    EXPECT_TRUE(cipher.Initialized());
    EXPECT_EQ(MessageOf<ECrypto_cipher>([&] { cipher.LoadKey(big.data(), 2052, nullptr); }), "Invalid key size");
    EXPECT_FALSE(cipher.Initialized());
}

TEST(Rc4Cipher, ClassDescriptorAndSelfCheck) {
    test::ExpectDescribes<TCrypto_rc4>(19, "RC4", 2048, 0);
}

}  // namespace
}  // namespace qv
