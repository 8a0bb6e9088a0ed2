/*
 * Tests the secure byte helpers: SecureFill and SecureWipe set every byte of a block, and a null
 * block is ignored. SecureString acts as a byte string that keeps embedded NUL bytes and a
 * terminating NUL through moves, copies, resizing and clearing.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/SecureBytes.h"

namespace qv {
namespace {

TEST(SecureFill, FillsEveryByte) {
    unsigned char buf[37];
    SecureFill(buf, 0x55, sizeof buf);
    for (unsigned char b : buf) ASSERT_EQ(b, 0x55);
    SecureWipe(buf, sizeof buf);
    for (unsigned char b : buf) ASSERT_EQ(b, 0);
    SecureWipe(nullptr, 10);  // a null block is ignored, not dereferenced
}

TEST(SecureString, BehavesAsAByteString) {
    SecureString s("pass");
    // The explicit length of 5 keeps the leading NUL, where a C-string view would stop at it.
    s += std::string_view("\0word", 5);
    EXPECT_EQ(s.size(), 9u);
    EXPECT_EQ(s.View(), std::string_view("pass\0word", 9));
    EXPECT_EQ(s.c_str()[s.size()], '\0');

    SecureString moved(std::move(s));
    EXPECT_EQ(moved.size(), 9u);
    EXPECT_TRUE(s.empty());  // NOLINT: the moved-from text is empty, not dangling
    EXPECT_EQ(s.c_str()[0], '\0');

    SecureString copy;
    copy = moved;
    EXPECT_TRUE(copy == moved);
    copy.resize(4);
    EXPECT_EQ(copy, std::string_view("pass"));
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.c_str()[0], '\0');
}

}  // namespace
}  // namespace qv
