// Records read from a file live in blocks of their database (the record, its value buffer and
// its layout in room of a few large heap blocks). Here, with the desktop program's heap wiping in
// place, each case lets a record's values go and reads the places where they lay: a record
// deleted by the user gives its room back to the blocks, which stay the database's, so the place
// itself must have been wiped; values that grew out of their room live in a heap block of their
// own; closing the database returns the blocks to the heap. The masked form of a value is what
// memory holds, so that is what must be gone.
//
// The reads of released memory follow MemWipeHookTest.cpp's rules (this program's settings keep
// the heap mapped, and this file is built at -O0); a database this small takes blocks of the
// heap's, not mappings of their own.

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/Stream.h"
#include "database/PwdBase.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

constexpr char kPassword[] = "wiped";

std::string Secret(int i) {
    return "S3cret-of-record-" + std::to_string(i);
}

/// The masked bytes lie somewhere in [at, at + size); reads without allocating.
bool HoldsMasked(const std::uint8_t* at, std::size_t size, const SecureString& masked) {
    return memmem(at, size, masked.data(), masked.size()) != nullptr;
}

/// A database of four records, written and read back: its records live in its blocks.
class RecordBlocksWipe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 0x7fffffff) == 1);
        RegisterStandardCiphers();
        TPwdBase source;
        source.SetPassword(kPassword);
        TPwdFolder* folder = test::AddFolder(source, "Web");
        for (int i = 0; i < 4; ++i) {
            const std::string title = "R" + std::to_string(i);
            const std::string secret = Secret(i);
            test::AddRecord(*folder, {{"Title", title.c_str()}, {"Password", secret.c_str()}});
        }
        TMemoryStream file;
        source.WriteToStream(file);
        file.SetPosition(0);
        db = std::make_unique<TPwdBase>();
        db->SetPassword(kPassword);
        db->LoadFromStream(file);
        web = static_cast<TPwdFolder*>(db->GetItems().GetItem(0));
    }
    TPwdPassword& Record(int i) { return *static_cast<TPwdPassword*>(web->GetItems().GetItem(i)); }

    std::unique_ptr<TPwdBase> db;
    TPwdFolder* web = nullptr;
};

TEST_F(RecordBlocksWipe, ADeletedRecordsValuesAreWipedWhereTheyLay) {
    TPwdPassword& record = Record(1);
    const SecureString masked = MaskString(Secret(1));
    ASSERT_TRUE(record.Values().InRoom());
    const std::uint8_t* place = record.Values().data();
    const std::size_t size = record.Values().size();
    ASSERT_TRUE(HoldsMasked(place, size, masked));
    record.Free();
    const bool held = HoldsMasked(place, size, masked);
    std::size_t notZero = 0;
    for (const volatile std::uint8_t* p = place; p < place + size; ++p) notZero += *p != 0 ? 1 : 0;

    EXPECT_FALSE(held);
    EXPECT_EQ(notZero, 0u);
}

TEST_F(RecordBlocksWipe, ValuesThatOutgrewTheirRoomAreWipedWhenTheRecordGoes) {
    TPwdPassword& record = Record(2);
    const std::string longer = Secret(2) + std::string(400, 'z');
    record.Edit();
    record.GetFields()->FindByName("Password")->SetText(longer);
    record.Post();
    ASSERT_FALSE(record.Values().InRoom());
    // glibc writes its links into the first 32 bytes of a freed block of this size and its size
    // into the last 8: the check looks for the value's tail (masked from the value's start, as
    // memory holds it) between them.
    const SecureString masked(MaskString(longer).View().substr(64));
    const std::uint8_t* place = record.Values().data();
    const std::size_t usable = malloc_usable_size(const_cast<std::uint8_t*>(place));
    ASSERT_TRUE(HoldsMasked(place + 32, usable - 40, masked));
    record.Free();
    const bool held = HoldsMasked(place + 32, usable - 40, masked);

    EXPECT_FALSE(held);
}

TEST_F(RecordBlocksWipe, ClosingReturnsTheBlocksWithNoValueLeftInThem) {
    const std::uint8_t* places[4];
    std::size_t sizes[4];
    SecureString masked[4];
    for (int i = 0; i < 4; ++i) {
        places[i] = Record(i).Values().data();
        sizes[i] = Record(i).Values().size();
        masked[i] = MaskString(Secret(i));
        ASSERT_TRUE(HoldsMasked(places[i], sizes[i], masked[i])) << i;
    }
    ASSERT_NE(db->GetItems().RecordBlocks(), nullptr);
    db->Close();
    bool held[4];
    for (int i = 0; i < 4; ++i) held[i] = HoldsMasked(places[i], sizes[i], masked[i]);

    EXPECT_EQ(db->GetItems().RecordBlocks(), nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(held[i]) << i;
}

}  // namespace
}  // namespace qv
