// Records read from a file live in blocks of their database: the record objects, their value
// buffers and their layouts, so that a large open fills memory block by block rather than record
// by record. A record taken from a block must behave as one of its own heap block did: deleted,
// moved, edited past its room, copied to another database or replaced after a reload, it stays
// valid or goes with its values wiped; and closing the database returns the blocks with no value
// left in them. The address sanitizer of this build sees any use of a block after its database
// let go of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Stream.h"
#include "database/PwdBase.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/MergeSupport.h"
#include "tests/support/RecordValues.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::CopyOf;
using test::DumpDatabase;
using test::TextOf;

const SecureString kPassword = "blocks";
constexpr int kRecords = 6;

/// A password of its own length for each record, so that each value is found where it lies.
std::string Secret(int i) {
    return "S3cret-" + std::to_string(i) + "-" + std::string(static_cast<std::size_t>(8 + i), 'x');
}

std::string Title(int i) {
    return "R" + std::to_string(i);
}

/// The bytes lie somewhere in [at, at + size).
bool Holds(const std::uint8_t* at, std::size_t size, std::string_view bytes) {
    return memmem(at, size, bytes.data(), bytes.size()) != nullptr;
}

/// A database of kRecords records in folder "Web" beside an empty folder "Other", and its copy
/// read back from the file it would write.
class RecordBlocksTest : public ::testing::Test {
protected:
    RecordBlocksTest() {
        RegisterStandardCiphers();
        source.SetPassword(kPassword.View());
        TPwdFolder* web = test::AddFolder(source, "Web");
        test::AddFolder(source, "Other");
        for (int i = 0; i < kRecords; ++i) {
            const std::string title = Title(i);
            const std::string secret = Secret(i);
            test::AddRecord(*web, {{"Title", title.c_str()}, {"Password", secret.c_str()}});
        }
        db = CopyOf(source);
    }

    static TPwdFolder& Folder(TPwdBase& base, const std::string& name) {
        TPwdFolder* folder = test::FindFolder(base, name);
        if (folder == nullptr) throw std::logic_error("no folder " + name);
        return *folder;
    }
    static TPwdPassword& Record(TPwdBase& base, int i, const char* folder = "Web") {
        TPwdPassword* record = test::FindRecord(Folder(base, folder), Title(i));
        if (record == nullptr) throw std::logic_error("no record " + Title(i));
        return *record;
    }
    /// Every record but the ones skipped still reads its password.
    void ExpectOthersIntact(TPwdBase& base, int skipped = -1, int skipped2 = -1) {
        for (int i = 0; i < kRecords; ++i) {
            if (i == skipped || i == skipped2) continue;
            EXPECT_EQ(TextOf(Record(base, i), "Password"), Secret(i)) << i;
        }
    }
    /// The database written and read back dumps as it does in memory.
    static void ExpectSavesTheSame(TPwdBase& base) { EXPECT_EQ(DumpDatabase(*CopyOf(base)), DumpDatabase(base)); }

    TPwdBase source;
    std::unique_ptr<TPwdBase> db;
};

// --- allocation ------------------------------------------------------------------------------

/// Counts the heap blocks asked for while an instance lives (sanitizer builds only).
class AllocationCount final {
public:
    AllocationCount() {
        s_count = 0;
        s_tracking = true;
    }
    ~AllocationCount() { s_tracking = false; }
    static bool Available() { return test::detail::InstallHooks<&OnMalloc, &OnFree>(); }
    int Count() const { return s_count; }

private:
    static void OnMalloc(const volatile void*, std::size_t) {
        if (s_tracking) ++s_count;
    }
    static void OnFree(const volatile void*) {}

    static inline std::atomic<int> s_count{0};
    static inline std::atomic<bool> s_tracking{false};
};

TEST_F(RecordBlocksTest, AnOpenAllocatesByTheBlockNotByTheRecord) {
    if (!AllocationCount::Available()) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
    constexpr int kMany = 3000;
    TPwdFolder& web = Folder(source, "Web");
    for (int i = kRecords; i < kMany; ++i) {
        const std::string title = Title(i);
        test::AddRecord(web, {{"Title", title.c_str()}, {"User name", "jo"}, {"URL", "https://example.com"}});
    }
    // Only the records are counted: the change log takes heap blocks of its own for its values.
    source.ChangesLog().Clear();
    TMemoryStream file;
    source.WriteToStream(file);
    TPwdBase read;
    read.SetPassword(kPassword.View());
    file.SetPosition(0);
    int allocations = 0;
    {
        AllocationCount count;
        read.LoadFromStream(file);
        allocations = count.Count();
    }
    ASSERT_EQ(Folder(read, "Web").GetItems().Count(), kMany);
    // A record, its value buffer and its layout took a heap block each: four blocks or more per
    // record, with the one the layout's walk took for itself.
    EXPECT_LT(allocations, kMany / 10);
}

TEST_F(RecordBlocksTest, ALargeOpenTakesBlocksMappedOnTheirOwnThatBehaveAlike) {
    // Enough records for blocks of huge-page size, which are mapped apart from the heap.
    constexpr int kMany = 16000;
    TPwdFolder& web = Folder(source, "Web");
    for (int i = kRecords; i < kMany; ++i) {
        const std::string title = Title(i);
        test::AddRecord(web, {{"Title", title.c_str()}, {"Password", "p"}});
    }
    source.ChangesLog().Clear();
    db = CopyOf(source);
    ASSERT_GE(db->GetItems().RecordBlocks()->Taken(), 2 * TBlockArena::kHugePage);

    TPwdPassword& last = *test::FindRecord(Folder(*db, "Web"), Title(kMany - 1));
    const std::uint8_t* place = last.Values().data();
    const std::size_t size = last.Values().size();
    last.Free();
    EXPECT_EQ(static_cast<std::size_t>(std::count(place, place + size, 0)), size);
    TPwdPassword& grown = Record(*db, 2);
    grown.Edit();
    grown.GetFields()->FindByName("Password")->SetText(std::string(1000, 'g'));
    grown.Post();
    EXPECT_EQ(TextOf(grown, "Password"), std::string(1000, 'g'));
    ExpectOthersIntact(*db, 2);
    EXPECT_EQ(Folder(*db, "Web").GetItems().Count(), kMany - 1);
    db->Close();
    EXPECT_EQ(db->GetItems().RecordBlocks(), nullptr);
}

// --- records taken from the blocks -----------------------------------------------------------

TEST_F(RecordBlocksTest, ValuesAreReadIntoTheDatabasesBlocks) {
    ASSERT_NE(db->GetItems().RecordBlocks(), nullptr);
    for (int i = 0; i < kRecords; ++i) {
        TPwdPassword& record = Record(*db, i);
        record.GetFields();
        EXPECT_TRUE(db->GetItems().RecordBlocks()->Holds(&record)) << i;
        EXPECT_TRUE(record.Values().InRoom()) << i;
        EXPECT_TRUE(record.Offsets().InRoom()) << i;
        EXPECT_TRUE(Holds(record.Values().data(), record.Values().size(), MaskString(Secret(i)).View())) << i;
    }
}

TEST_F(RecordBlocksTest, ADeletedRecordLeavesItsValuesWipedInTheBlock) {
    TPwdPassword& victim = Record(*db, 2);
    ASSERT_TRUE(victim.Values().InRoom());
    const std::uint8_t* place = victim.Values().data();
    const std::size_t size = victim.Values().size();
    victim.Free();

    // The block is still the database's: the place can be read, and holds nothing but zeros.
    EXPECT_EQ(static_cast<std::size_t>(std::count(place, place + size, 0)), size);
    ExpectOthersIntact(*db, 2);
    EXPECT_EQ(test::FindRecord(Folder(*db, "Web"), Title(2)), nullptr);
    ExpectSavesTheSame(*db);
}

TEST_F(RecordBlocksTest, ARecordMovedToAnotherFolderKeepsItsValuesAndLeavesItsPlaceWiped) {
    TPwdPassword& moved = Record(*db, 1);
    const std::uint8_t* place = moved.Values().data();
    const std::size_t size = moved.Values().size();
    const TGuid guid = moved.Guid();
    TPwdItem* copy = moved.MoveTo(&Folder(*db, "Other"));

    EXPECT_EQ(static_cast<std::size_t>(std::count(place, place + size, 0)), size);
    ASSERT_EQ(copy->Guid(), guid);
    EXPECT_EQ(TextOf(Record(*db, 1, "Other"), "Password"), Secret(1));
    ExpectOthersIntact(*db, 1);
    ExpectSavesTheSame(*db);
}

TEST_F(RecordBlocksTest, AValueOutgrowingItsRoomMovesOutWithoutTouchingTheNeighbours) {
    TPwdPassword& record = Record(*db, 3);
    const std::uint8_t* place = record.Values().data();
    const std::size_t size = record.Values().size();
    const std::string longer(500, 'L');
    record.Edit();
    record.GetFields()->FindByName("Password")->SetText(longer);
    record.Post();

    EXPECT_FALSE(record.Values().InRoom());
    EXPECT_EQ(static_cast<std::size_t>(std::count(place, place + size, 0)), size);
    EXPECT_EQ(TextOf(record, "Password"), longer);
    ExpectOthersIntact(*db, 3);

    // A shorter value stays in the room and leaves no byte of the old one behind it.
    TPwdPassword& shrunk = Record(*db, 4);
    const std::uint8_t* room = shrunk.Values().data();
    const std::size_t roomSize = shrunk.Values().size();
    shrunk.Edit();
    shrunk.GetFields()->FindByName("Password")->SetText("short");
    shrunk.Post();
    EXPECT_TRUE(shrunk.Values().InRoom());
    EXPECT_EQ(TextOf(shrunk, "Password"), "short");
    EXPECT_FALSE(Holds(room, roomSize, MaskString(Secret(4)).View()));
    ExpectOthersIntact(*db, 3, 4);
    ExpectSavesTheSame(*db);
}

TEST_F(RecordBlocksTest, RecordsAddedAfterTheOpenLiveBesideTheReadOnes) {
    TPwdFolder& web = Folder(*db, "Web");
    TPwdPassword* added = test::AddRecord(web, {{"Title", "New"}, {"Password", "fresh one"}});
    TPwdPassword* gone = test::AddRecord(web, {{"Title", "Gone"}, {"Password", "short lived"}});
    EXPECT_FALSE(db->GetItems().RecordBlocks()->Holds(added));
    EXPECT_FALSE(added->Values().InRoom());
    gone->Free();
    Record(*db, 0).Free();

    std::unique_ptr<TPwdBase> again = CopyOf(*db);
    EXPECT_EQ(TextOf(*test::FindRecord(Folder(*again, "Web"), "New"), "Password"), "fresh one");
    EXPECT_EQ(test::FindRecord(Folder(*again, "Web"), "Gone"), nullptr);
    ExpectOthersIntact(*again, 0);
    db->Close();
    EXPECT_EQ(db->GetItems().Count(), 0);
}

TEST_F(RecordBlocksTest, CopiesOutliveTheBlocksTheyWereMadeFrom) {
    // A copy in another database, and the undo snapshot of an edit, which a reload keeps.
    TPwdBase other;
    other.SetPassword("other");
    auto* copy = static_cast<TPwdPassword*>(other.GetItems().AddItem(itPassword, false));
    copy->Assign(Record(*db, 5));
    copy->Post();
    TPwdPassword& edited = Record(*db, 4);
    edited.Edit();
    edited.GetFields()->FindByName("Password")->SetText("changed");
    edited.Post();
    ASSERT_NE(db->UndoList().Latest(), nullptr);
    auto* snapshot = static_cast<TPwdPassword*>(db->UndoList().Latest());

    TMemoryStream file;
    source.WriteToStream(file);
    file.SetPosition(0);
    db->KeepUserOnReload = true;
    db->LoadFromStream(file);
    db->KeepUserOnReload = false;
    ASSERT_EQ(db->UndoList().Latest(), snapshot);
    EXPECT_FALSE(snapshot->GetValueBuffer().empty());
    db.reset();

    EXPECT_EQ(TextOf(*copy, "Password"), Secret(5));
    EXPECT_EQ(TextOf(*copy, "Title"), Title(5));
    ExpectSavesTheSame(other);
}

// --- returning the blocks --------------------------------------------------------------------

TEST_F(RecordBlocksTest, ClosingOrReadingAgainReturnsTheBlocksWithNoValueInThem) {
    if (!test::FreedHolding::Available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
    TMemoryStream file;
    source.WriteToStream(file);
    const SecureString masked = MaskString(Secret(kRecords - 1));
    const std::function<void(TPwdBase&)> endings[] = {
        [](TPwdBase& base) { base.Close(); },
        [&](TPwdBase& base) {
            file.SetPosition(0);
            base.LoadFromStream(file);
        },
    };
    for (const auto& end : endings) {
        std::size_t blocks = 0;
        int found = 0;
        {
            test::FreedHolding freed(masked.View());
            TPwdBase base;
            base.SetPassword(kPassword.View());
            file.SetPosition(0);
            base.LoadFromStream(file);
            blocks = base.GetItems().RecordBlocks()->BlockCount();
            TPwdPassword& record = Record(base, 1);
            record.Edit();
            record.GetFields()->FindByName("Password")->SetText(std::string(300, 'y'));
            record.Post();
            end(base);
            found = freed.Found();
            EXPECT_FALSE(freed.Overflowed());
        }
        EXPECT_GT(blocks, 0u);
        EXPECT_EQ(found, 0);
    }
}

}  // namespace
}  // namespace qv
