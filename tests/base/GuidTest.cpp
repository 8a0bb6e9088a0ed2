/*
 * Checks TGuid through its free functions: printing in the braced 8-4-4-4-12 form, parsing that
 * form back, random generation, ordering and null tests. GUIDs are built byte by byte to show how
 * printing reorders memory: the first three groups print their bytes reversed and the last two in
 * memory order. Parsing must refuse any text not exactly in the braced form and leave the target
 * unchanged. Ordering follows raw memory bytes, not the printed text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/Guid.h"

namespace qv {
namespace {

// Copies the listed values into Bytes from index 0 on; the cases below expect the bytes not listed
// to print as zeros.
TGuid FromBytes(std::initializer_list<int> bytes) {
    TGuid guid;
    int i = 0;
    for (int b : bytes) guid.Bytes[i++] = static_cast<std::uint8_t>(b);
    return guid;
}

const TGuid kCounting =
    FromBytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

TEST(Guid, FirstThreeFieldsPrintLittleEndian) {
    // Bytes 00 11 22 33 print as 33221100, 44 55 as 5544 and 66 77 as 7766; the last eight bytes
    // print in order.
    EXPECT_EQ(GuidToString(kCounting), "{33221100-5544-7766-8899-AABBCCDDEEFF}");
    EXPECT_EQ(GuidToString(kNullGuid), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, StringRoundTrip) {
    TGuid parsed;
    // Lower-case hex digits parse as well as upper case.
    ASSERT_TRUE(TryStringToGuid("{33221100-5544-7766-8899-aabbccddeeff}", parsed));
    EXPECT_EQ(parsed, kCounting);
    for (int i = 0; i < 20; ++i) {
        const TGuid guid = NewGuid();
        ASSERT_TRUE(TryStringToGuid(GuidToString(guid), parsed));
        EXPECT_EQ(parsed, guid);
    }
}

TEST(Guid, MalformedTextsAreRefusedAndLeaveTheTargetAlone) {
    const char* const bad[] = {
        "",
        "33221100-5544-7766-8899-AABBCCDDEEFF",     // no braces
        "{33221100-5544-7766-8899-AABBCCDDEEF}",    // one digit short
        "{33221100-5544-7766-8899-AABBCCDDEEFF0}",  // one too many
        "{33221100+5544-7766-8899-AABBCCDDEEFF}",   // wrong separator
        "{3322110-05544-7766-8899-AABBCCDDEEFF}",   // hyphen misplaced
        "{33221100-5544-7766-8899-AABBCCDDEEFG}",   // not hex
        "(33221100-5544-7766-8899-AABBCCDDEEFF)",
        "{33221100-5544-7766-8899- ABBCCDDEEFF}",
    };
    for (const char* text : bad) {
        // Seeded with a known value, so a refused parse is seen to leave it unchanged.
        TGuid guid = kCounting;
        EXPECT_FALSE(TryStringToGuid(text, guid)) << text;
        EXPECT_EQ(guid, kCounting) << text;
    }
}

TEST(Guid, NewGuidIsVersion4AndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const TGuid guid = NewGuid();
        const std::string text = GuidToString(guid);
        // Index 15 is the first digit of the third group, the high nibble of byte 7. Index 20
        // begins the fourth group, the high nibble of byte 8.
        EXPECT_EQ(text[15], '4') << text;                                          // version nibble
        EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;  // RFC 4122 variant
        EXPECT_FALSE(IsNullGuid(guid));
        seen.insert(text);
    }
    // All 200 printed forms must be distinct.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Guid, CompareGuidsUsesMemoryOrderNotThePrintedForm) {
    const TGuid a = FromBytes({0x01});                    // prints {00000001-...}
    const TGuid b = FromBytes({0x00, 0x00, 0x00, 0x02});  // prints {02000000-...}
    ASSERT_LT(GuidToString(a), GuidToString(b));
    // Byte 0 is compared first: a has 1 there and b has 0, so a is greater even though its printed
    // text sorts first.
    EXPECT_EQ(CompareGuids(a, b), 1);
    EXPECT_EQ(CompareGuids(b, a), -1);

    // Unsigned bytes, difference of the first unequal pair.
    TGuid high = kCounting;
    high.Bytes[15] = 0xFF;
    TGuid low = kCounting;
    low.Bytes[15] = 0x01;
    // 0xFF minus 0x01 at byte 15, the first pair that differs.
    EXPECT_EQ(CompareGuids(high, low), 0xFE);
    // 0x00 minus 0x80 is -0x80, which shows the bytes compare as unsigned.
    EXPECT_EQ(CompareGuids(kNullGuid, FromBytes({0x80})), -0x80);
    EXPECT_EQ(CompareGuids(kCounting, kCounting), 0);
}

TEST(Guid, NullAndSame) {
    EXPECT_TRUE(IsNullGuid(kNullGuid));
    EXPECT_TRUE(IsNullGuid(TGuid{}));
    EXPECT_FALSE(IsNullGuid(FromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})));
    EXPECT_TRUE(SameGuid(kCounting, FromBytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                               0xCC, 0xDD, 0xEE, 0xFF})));
    EXPECT_FALSE(SameGuid(kCounting, kNullGuid));
}

}  // namespace
}  // namespace qv
