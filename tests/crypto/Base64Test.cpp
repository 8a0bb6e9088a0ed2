#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "crypto/Base64Codec.h"

namespace qv {
namespace {

struct Base64Case {
    std::string bytes;
    std::string text;
};

void PrintTo(const Base64Case& c, std::ostream* os) {
    *os << '"' << c.bytes << "\" -> \"" << c.text << '"';
}

class Base64Table : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Table, EncodesAndDecodes) {
    const Base64Case& c = GetParam();
    EXPECT_EQ(Base64EncodeText(c.bytes), c.text);
    EXPECT_EQ(Base64DecodeText(c.text), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Published, Base64Table,
                         ::testing::Values(Base64Case{"abc", "YWJj"}, Base64Case{"ab", "YWI="}, Base64Case{"a", "YQ=="},
                                           Base64Case{"", ""},
                                           // RFC 4648 section 10
                                           Base64Case{"foobar", "Zm9vYmFy"}, Base64Case{"fooba", "Zm9vYmE="},
                                           Base64Case{"foob", "Zm9vYg=="}),
                         [](const ::testing::TestParamInfo<Base64Case>& p) {
                             return "Length" + std::to_string(p.param.bytes.size());
                         });

// The decoder is lenient on purpose; each of these pins one rule of that leniency.
TEST(Base64Decode, LenientInputs) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"YWJjZA", "abc"},                          // characters after the last whole group are ignored
        {"YWJjYQ==", "abca"},                       //
        {"YQ==YWJj", "aabc"},                       // "=" ends its own group, not the text
        {"YWJjYW*=", "abcab"},                      // "*" keeps slot 2 of the previous group ("J" = 9)
        {"*WJj", std::string("\x01\x62\x63", 3)},   // no previous group: the slot is 0
        {"Y\nJj", std::string("\x60\x02\x63", 3)},  // a line break is just another unknown character
    };
    for (const auto& c : cases) EXPECT_EQ(Base64DecodeText(c.text), c.bytes) << c.text;
}

TEST(Base64Decode, NonPositiveSizesWriteNothing) {
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(Base64DecodeBuf("YWJj", out, 0), 0);
    EXPECT_EQ(Base64DecodeBuf("YWJj", out, -4), 0);
    EXPECT_EQ(Base64EncodeBuf("abc", out, -3), 0);
    EXPECT_EQ(std::string(out, 4), "xxxx");
}

// OpenSSL's encoder is the oracle for random data; our decoder must invert it.
TEST(Base64, RandomDataMatchesOpenSslAndRoundTrips) {
    std::mt19937 rng(20261212);
    for (int n = 0; n < 200; ++n) {
        std::string bytes(static_cast<std::size_t>(n), '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        std::string expected((bytes.size() + 2) / 3 * 4 + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), n);
        expected.resize(static_cast<std::size_t>(len));
        const std::string text = Base64EncodeText(bytes);
        ASSERT_EQ(text, expected) << n;
        ASSERT_EQ(text.size(), static_cast<std::size_t>((n + 2) / 3 * 4));
        ASSERT_EQ(Base64DecodeText(text), bytes) << n;
    }
}

}  // namespace
}  // namespace qv
