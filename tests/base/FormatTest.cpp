/*
 * Checks Trimmed and the printf-like Format. Trimmed removes bytes at or below the space from both
 * ends only. Format checks each typed argument against its conversion and supports indexed items.
 * It raises Exception when the format is malformed, refers past the arguments, or meets an
 * argument of the wrong type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "base/Exception.h"
#include "base/Format.h"

namespace qv {
namespace {

TEST(Format, TrimmedDropsEveryByteUpToTheSpaceAtBothEndsOnly) {
    const struct {
        std::string_view text;
        std::string_view trimmed;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f\x01\x1F", ""},
        {std::string_view("\0a\0", 3), "a"},
        {"\x01 a \t b\x7F\v", "a \t b\x7F"},
        // A no-break space and the bytes of other UTF-8 characters are text.
        {"\xC2\xA0\xC3\xA9 ", "\xC2\xA0\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trimmed(c.text), c.trimmed) << c.text;
}

TEST(Format, MessageForms) {
    EXPECT_EQ(Format("Database '%s' has been modified.", "vq.dat"), "Database 'vq.dat' has been modified.");
    EXPECT_EQ(Format("%d of %u", -5, 7u), "-5 of 7");
    EXPECT_EQ(Format("%x", 255), "FF");
    // Negatives print in two's complement at the width of the argument type, 8 hex digits for 32
    // bits and 16 for 64, in upper case.
    EXPECT_EQ(Format("%x", std::int32_t{-1}), "FFFFFFFF");
    EXPECT_EQ(Format("%x", std::int64_t{-1}), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(Format("%.2f", 3.14159), "3.14");
    // Without a precision, %f gives two decimals.
    EXPECT_EQ(Format("%f", 1.0), "1.00");
    EXPECT_EQ(Format("100%%"), "100%");
    // Width pads with spaces, on the left or with - on the right, while %.3d pads an integer with
    // zeros to three digits.
    EXPECT_EQ(Format("[%5d][%-5s][%.3d]", 42, "ab", 7), "[   42][ab   ][007]");
    EXPECT_EQ(Format("%d", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Format("%u", UINT64_MAX), "18446744073709551615");
}

TEST(Format, IndexedArguments) {
    EXPECT_EQ(Format("%1:s %0:s", "world", "hello"), "hello world");
    EXPECT_EQ(Format("%0:s-%0:s", "x"), "x-x");
    // After an indexed item the next plain item takes the following argument.
    EXPECT_EQ(Format("%1:s %s %0:s", "a", "b", "c"), "b c a");
}

TEST(Format, BadFormatsRaise) {
    // Against the single string argument, each format fails. %d mismatches the text, "%s %s" needs
    // two arguments, and % stands alone. %q is unknown, index 3 is past the only argument, and a
    // precision has no conversion after it.
    const struct { const char* format; } cases[] = {{"%d"}, {"%s %s"}, {"%"}, {"%q"}, {"%3:s"}, {"%."}};
    for (const auto& c : cases) EXPECT_THROW(Format(c.format, "text"), Exception) << c.format;
    EXPECT_THROW(Format("%s", 5), Exception);
    try {
        Format("%d", "x");
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
    }
}

}  // namespace
}  // namespace qv
