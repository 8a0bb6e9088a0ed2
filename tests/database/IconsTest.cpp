// The database's own icons: the stored form (count, blocks, GUIDs), copying between databases by
// GUID, the numbering items use, and refusing blocks whose length disagrees with their image.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/PwdBase.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::Cat;
using test::Le32;

const SecureString kPassword = "icons";

// The containers are written with the default cascade.
const bool kCiphersRegistered = (RegisterStandardCiphers(), true);

Bytes Block(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    const Bytes pixels = test::RandomBytes(static_cast<std::size_t>(width) * height * 4, seed);
    return Cat({Le32(12 + static_cast<std::int32_t>(pixels.size())), Le32(width), Le32(height), pixels});
}

Bytes GuidBytes(std::uint8_t fill) {
    return Bytes(16, fill);
}

TGuid GuidOf(std::uint8_t fill) {
    TGuid guid;
    std::fill(std::begin(guid.Bytes), std::end(guid.Bytes), fill);
    return guid;
}

/// The plain main-part bytes of a container holding stored.
void Container(TMemoryStream& file, const Bytes& stored) {
    test::WriteContainer(file, kPassword, DefaultCipherList(),
                         [&](TCryptStream& w) { w.WriteData(stored.data(), stored.size()); });
}

void Load(TIconList& icons, const Bytes& stored) {
    TMemoryStream file;
    Container(file, stored);
    test::ReadContainer(file, kPassword, [&](TCryptStream& r) { icons.ReadFrom(r); });
}

std::string Stored(const TIconList& icons) {
    TMemoryStream file;
    test::WriteContainer(file, kPassword, DefaultCipherList(), [&](TCryptStream& w) { icons.WriteTo(w); });
    return test::PlainPart(file, kPassword, false);
}

std::string AsText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

const Bytes kTwoIcons = Cat({Le32(2), Block(2, 3, 1), Block(16, 16, 2), GuidBytes(0xA1), GuidBytes(0xB2)});

TEST(IconListTest, StoredFormReadsAndWritesBackByteForByte) {
    TPwdBase base;
    EXPECT_EQ(Stored(base.Icons()), std::string(4, '\0'));  // no icons: the count alone

    Load(base.Icons(), kTwoIcons);
    ASSERT_EQ(base.Icons().GetCount(), 2);
    const TIconInfo first = base.Icons().GetIcon(0);
    EXPECT_EQ(first.Width, 2);
    EXPECT_EQ(first.Height, 3);
    EXPECT_EQ(first.Guid, GuidOf(0xA1));
    const Bytes block = Block(2, 3, 1);
    EXPECT_TRUE(std::equal(block.begin() + 12, block.end(), first.Pixels));
    EXPECT_EQ(base.Icons().IndexOfGuid(GuidOf(0xB2)), 1);
    EXPECT_EQ(base.Icons().IndexOfGuid(GuidOf(0xC3)), -1);
    EXPECT_EQ(Stored(base.Icons()), AsText(kTwoIcons));

    // Deleting keeps blocks and GUIDs aligned; clearing leaves the count alone.
    base.Icons().Delete(0);
    EXPECT_EQ(Stored(base.Icons()), AsText(Cat({Le32(1), Block(16, 16, 2), GuidBytes(0xB2)})));
    base.Icons().Clear();
    EXPECT_EQ(Stored(base.Icons()), std::string(4, '\0'));
}

TEST(IconListTest, CopyIconSkipsAGuidAlreadyPresent) {
    TPwdBase from;
    TPwdBase to;
    Load(from.Icons(), kTwoIcons);
    Load(to.Icons(), Cat({Le32(1), Block(1, 1, 9), GuidBytes(0xB2)}));
    const std::string before = Stored(to.Icons());
    EXPECT_EQ(to.Icons().CopyIcon(from.Icons(), 1), -1);
    EXPECT_EQ(Stored(to.Icons()), before);
    EXPECT_EQ(to.Icons().CopyIcon(from.Icons(), 0), 1);  // the count before the copy
    EXPECT_EQ(Stored(to.Icons()),
              AsText(Cat({Le32(2), Block(1, 1, 9), Block(2, 3, 1), GuidBytes(0xB2), GuidBytes(0xA1)})));
}

struct TBadIcons {
    const char* Name;
    Bytes Stored;
};

class IconReadTest : public ::testing::TestWithParam<TBadIcons> {};

TEST_P(IconReadTest, RefusesBlocksThatDisagreeWithTheirImage) {
    TPwdBase base;
    const std::string error = test::ErrorText([&] { Load(base.Icons(), GetParam().Stored); });
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Access"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, IconReadTest,
    ::testing::Values(TBadIcons{"NegativeCount", Le32(-1)},
                      TBadIcons{"LengthTooShort", Cat({Le32(1), Le32(12), Le32(1), Le32(1), GuidBytes(1)})},
                      TBadIcons{"LengthTooLong", Cat({Le32(1), Le32(20), Le32(1), Le32(1), Bytes(8, 0), GuidBytes(1)})},
                      TBadIcons{"LengthBelowHead", Cat({Le32(1), Le32(3), Le32(0), Le32(0), GuidBytes(1)})},
                      TBadIcons{"NegativeWidth", Cat({Le32(1), Le32(12 - 4), Le32(-1), Le32(1), GuidBytes(1)})},
                      TBadIcons{"HugeSides", Cat({Le32(1), Le32(12), Le32(65536), Le32(0), GuidBytes(1)})},
                      TBadIcons{"SidesOverflow", Cat({Le32(1), Le32(12), Le32(0x40000000), Le32(4), GuidBytes(1)})},
                      TBadIcons{"BlockCutShort", Cat({Le32(1), Le32(16), Le32(1), Le32(1), Bytes(2, 0)})},
                      TBadIcons{"GuidsCutShort", Cat({Le32(1), Block(1, 1, 3), Bytes(10, 0)})}),
    [](const auto& param) { return std::string(param.param.Name); });

TEST(IconListTest, DamagedBlocksGiveTheDamagedDataMessage) {
    TPwdBase base;
    EXPECT_EQ(test::ErrorText([&] {
                  Load(base.Icons(), Cat({Le32(1), Le32(20), Le32(1), Le32(1), Bytes(24, 0)}));
              }),
              "The data is damaged.");
}

// Item icon numbers: 0 none, 1 to 22 built in, 23 + k own icon k of the item's database.
class ItemIconTest : public ::testing::Test {
protected:
    ItemIconTest() {
        Load(other.Icons(), kTwoIcons);                                       // A1 at 23, B2 at 24
        Load(base.Icons(), Cat({Le32(1), Block(1, 1, 9), GuidBytes(0xB2)}));  // B2 at 23
    }

    TPwdPassword* Record(TPwdBase& db, std::int32_t icon) {
        auto* record = static_cast<TPwdPassword*>(db.GetItems().AddItem(itPassword, false));
        record->SetIconIndex(icon);
        record->Post();
        return record;
    }

    std::int32_t Assigned(std::int32_t sourceIcon) {
        TPwdPassword* target = Record(base, 1);
        target->Edit();
        target->AssignIcon(*Record(other, sourceIcon));
        target->Post();
        return target->StoredIconIndex();
    }

    TPwdBase base;
    TPwdBase other;
};

TEST_F(ItemIconTest, AssignIconFindsOwnIconsByGuid) {
    EXPECT_EQ(Assigned(24), 23);  // B2 is this database's icon 0
    EXPECT_EQ(Assigned(22), 22);  // the last built-in icon carries over unchanged
    EXPECT_EQ(Assigned(1), 1);
    EXPECT_EQ(Assigned(0), 0);
    EXPECT_EQ(Assigned(40), 0);  // names no icon of the other database
    // With A here, a missing icon is imported and named by its new place.
    EXPECT_EQ(Assigned(23), 24);
    EXPECT_EQ(base.Icons().GetIcon(1).Guid, GuidOf(0xA1));
}

TEST_F(ItemIconTest, WithoutAdministratorAMissingIconBecomesNone) {
    const TGuid user = NewGuid();
    // The root's entries: the default user's and this one's, without A.
    base.Permissions()->Add(user, "IUD", "");
    base.SetPassword("x");
    base.SetLogonState("user", "IUD", {user}, false);
    EXPECT_EQ(Assigned(23), 0);
    EXPECT_EQ(base.Icons().GetCount(), 1);
    EXPECT_EQ(Assigned(24), 23);
}

TEST_F(ItemIconTest, ChoosingAnOwnIconLogsItsGuid) {
    TPwdPassword* record = Record(base, 1);
    const int before = base.ChangesLog().Count();
    record->Edit();
    record->SetIconIndex(23);
    record->Post();
    ASSERT_EQ(base.ChangesLog().Count(), before + 1);
    const TPwdBaseChangeRec& entry = base.ChangesLog().GetEntry(before);
    EXPECT_EQ(entry.FieldCode, fcIcon);
    EXPECT_EQ(entry.SubGuid, GuidOf(0xB2));
}

}  // namespace
}  // namespace qv
