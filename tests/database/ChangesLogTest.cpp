// The change log and the undo snapshots: the log's stream layout (byte-exact round trips, one
// entry against hand-laid bytes, the format without sub-item GUIDs, damaged input), values kept
// masked in memory, and one table of operations with the exact log entries and snapshots each
// one makes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "database/PwdBase.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::LargestAllocation;
using test::LiveBlocks;

using test::Bytes;
using test::Cat;
using test::ErrorText;
using test::Le32;
using test::Text;

// Checks the change log of a password base through helpers that carry a log into a container and
// back. Written lays a log into a fresh container and returns its plain main part, and ReadPlain
// reads hand-laid bytes back through a container. Dump and DumpAll render entries as text, so
// whole logs compare in one assertion. The operation tests build a Scene, count the existing log
// entries and undo snapshots, set the fake clock and run one table case. They then render only the
// new entries and snapshots, with GUIDs shown as the names the Scene gave them and change groups
// shown as labels g1, g2, ... shared by both lists. Allocation checks run only where the
// sanitizer's hooks are available.
const SecureString kPassword = "change log";
// Passed unchanged as the ids argument of every container these tests write; the reads made
// directly on a TCryptStream pass an empty string in its place.
const std::string kIds(1, '\x09');
// The two outcomes a refused read can have: kDamaged when the content itself is refused,
// kReadError when the bytes run out inside an entry or before the stored count is reached.
const char kDamaged[] = "The data is damaged.";
const char kReadError[] = "Stream read error";

/// A GUID whose bytes run first, first + 1, ..., so that their order in a file shows.
TGuid Seq(std::uint8_t first) {
    TGuid guid;
    // The sum is cast to eight bits, so it wraps: Seq(0xF8) runs F8 ... FF, 00 ... 07. The
    // long-log test relies on this when it passes i up to 32999.
    for (int i = 0; i < 16; ++i) guid.Bytes[i] = static_cast<std::uint8_t>(first + i);
    return guid;
}

Bytes GuidBytes(const TGuid& guid) {
    // The 16 bytes in memory order, which is the order the hand-laid layouts below expect a GUID
    // to be stored in.
    return Bytes(guid.Bytes, guid.Bytes + 16);
}

Bytes Str(std::string_view text) {
    // A stored text is a 32-bit little-endian byte count followed by the bytes, with no
    // terminator: Str("r1") is 02 00 00 00 'r' '1', and "Né" counts 3 because é takes two bytes in
    // UTF-8.
    return Cat({Le32(static_cast<std::int32_t>(text.size())), Text(text)});
}

/// The plain main part of a container holding the log.
Bytes Written(const TPwdBaseChangesLog& log) {
    TMemoryStream file;
    // The log is the only thing written into the container, so the plain part returned below is
    // the log's stream layout alone and compares byte for byte with bytes laid out by hand.
    test::WriteContainer(file, kPassword, kIds, [&](TCryptStream& writer) { log.WriteTo(writer); });
    return Text(test::PlainPart(file, kPassword, false));
}

/// Reads a log from a container whose main part is plain.
void ReadPlain(TPwdBaseChangesLog& log, const Bytes& plain, bool hasSubGuid = true) {
    TMemoryStream file;
    // The given bytes become the whole main part, so ReadFrom sees exactly them. hasSubGuid is
    // false only for the older layout, where each entry ends without a sub-item GUID.
    test::WriteContainer(file, kPassword, kIds,
                         [&](TCryptStream& writer) { writer.WriteData(plain.data(), plain.size()); });
    test::ReadContainer(file, kPassword, [&](TCryptStream& reader) { log.ReadFrom(reader, hasSubGuid); });
}

/// Every member of an entry as text, so that two entries compare in one assertion.
std::string Dump(const TPwdBaseChangeRec& e) {
    // Time is shown as its raw bytes, because std::to_string would round the double. The values
    // come through GetOldValue and GetNewValue, which return them readable. Received is included,
    // so a round trip must reset it before comparing, since it is not stored.
    return std::to_string(e.FieldCode) + " " + std::to_string(e.Received) + " [" + std::string(e.UserText.View()) + "] " +
           test::Hex(&e.Time, sizeof e.Time) + " " + test::Hex(e.ParentGuid.Bytes, 16) + " " +
           test::Hex(e.UserGuid.Bytes, 16) + " " + test::Hex(e.ItemGuid.Bytes, 16) + " " + std::to_string(e.Action) +
           " " + test::Hex(e.ChangeGroup.Bytes, 16) + " [" + std::string(e.ReservedText2.View()) + "] [" +
           std::string(e.ReservedText1.View()) + "] " +
           test::Hex(e.SubGuid.Bytes, 16) + " [" + std::string(e.GetOldValue().View()) + "] [" +
           std::string(e.GetNewValue().View()) + "]";
}

std::vector<std::string> DumpAll(const TPwdBaseChangesLog& log) {
    std::vector<std::string> out;
    // Entries are dumped in index order, so two dumps are equal only if the entries also match
    // position by position.
    for (int i = 0; i < log.Count(); ++i) out.push_back(Dump(log.GetEntry(i)));
    return out;
}

// --- the list ----------------------------------------------------------------------------------

TEST(ChangesLogListTest, EntriesNeverMoveAndInsertPlacesThem) {
    TPwdBaseChangesLog log;
    // This address is kept across 999 further appends and compared afterwards, so the list must
    // not relocate entries when it grows.
    TPwdBaseChangeRec* first = &log.Add();
    first->FieldCode = 0;
    for (int i = 1; i < 1000; ++i) log.Add().FieldCode = i;
    EXPECT_EQ(&log.GetEntry(0), first);  // appending never moves an entry a caller holds

    // Insert(i) puts a new entry at index i and shifts the rest up. After Insert(0) the entry with
    // code 499 sits at 500. Insert(501) then lands just after it and pushes code 500 to 502.
    // Insert(Count()) appends, making 1003 entries with -12 last.
    log.Insert(0).FieldCode = -10;
    log.Insert(501).FieldCode = -11;
    log.Insert(log.Count()).FieldCode = -12;
    ASSERT_EQ(log.Count(), 1003);
    EXPECT_EQ(log.GetEntry(0).FieldCode, -10);
    EXPECT_EQ(&log.GetEntry(1), first);
    EXPECT_EQ(log.GetEntry(500).FieldCode, 499);
    EXPECT_EQ(log.GetEntry(501).FieldCode, -11);
    EXPECT_EQ(log.GetEntry(502).FieldCode, 500);
    EXPECT_EQ(log.GetEntry(1002).FieldCode, -12);
    // An index equal to Count() is accepted, as an append, but Count()+1 and negatives throw with
    // the index in the message, and neither failed call changes the count.
    EXPECT_EQ(ErrorText([&] { log.Insert(1004); }), "List index out of bounds (1004)");
    EXPECT_EQ(ErrorText([&] { log.Insert(-1); }), "List index out of bounds (-1)");
    EXPECT_EQ(log.Count(), 1003);

    // After Clear the list starts again from index 0 and takes new entries normally.
    log.Clear();
    EXPECT_EQ(log.Count(), 0);
    log.Add().SetValues("a", "b");
    ASSERT_EQ(log.Count(), 1);
    EXPECT_EQ(log.GetEntry(0).GetNewValue().View(), "b");
}

TEST(ChangesLogListTest, ACopiedEntryKeepsItsOwnValues) {
    TPwdBaseChangesLog log;
    TPwdBaseChangeRec& e = log.Add();
    e.FieldCode = 4;
    e.UserText = "author";
    e.ReservedText1 = "r1";
    e.SetValues("old", "new");
    // The copy has its own values: the changes to e that follow, including emptying the old value
    // and UserText, must not show through it.
    TPwdBaseChangeRec copy = e;
    e.SetValues("", "changed");
    e.UserText = "";
    EXPECT_EQ(copy.GetOldValue().View(), "old");
    EXPECT_EQ(copy.GetNewValue().View(), "new");
    EXPECT_EQ(copy.UserText, "author");
    EXPECT_EQ(copy.ReservedText1, "r1");
    EXPECT_EQ(copy.FieldCode, 4);
    // Assignment replaces every value, and self-assignment must leave the copy's values intact
    // rather than empty them.
    copy = e;
    copy = copy;
    EXPECT_EQ(copy.GetOldValue().View(), "");
    EXPECT_EQ(copy.GetNewValue().View(), "changed");
    EXPECT_TRUE(copy.UserText.empty());
}

// --- the stream ------------------------------------------------------------------------------

class ChangesLogStreamTest : public ::testing::Test {
protected:
    // Each stream test registers the standard ciphers before it builds a container.
    void SetUp() override { RegisterStandardCiphers(); }
};

TEST_F(ChangesLogStreamTest, WriteReadWriteGivesTheSameBytes) {
    TPwdBaseChangesLog log;
    TPwdBaseChangeRec& full = log.Add();
    full.FieldCode = 8;
    // The explicit length of 9 keeps the leading NUL byte, which a C string would cut off, so user
    // text is checked as raw bytes.
    full.UserText = std::string("\x00\xff author", 9);
    full.Time = 46000.75;
    full.ParentGuid = Seq(0x10);
    full.UserGuid = Seq(0x20);
    full.ItemGuid = Seq(0x30);
    full.Action = caUpdate;
    full.ChangeGroup = Seq(0x40);
    full.ReservedText2 = "two";
    full.ReservedText1 = "one ✓";
    full.SubGuid = Seq(0x50);
    // Non-ASCII text in both values checks that they are kept as exact UTF-8 bytes through masking
    // and the stream.
    full.SetValues("old päss", "new \xe2\x82\xac value");
    // A second entry left as constructed checks that empty texts and null GUIDs survive the round
    // trip.
    log.Add();  // every member empty or null
    TPwdBaseChangeRec& moved = log.Add();
    moved.FieldCode = fcMove;
    moved.Action = caDelete;
    moved.SetNewValue("Archive");
    moved.SetOldValue("Web");  // keeps the new value
    EXPECT_EQ(moved.GetOldValue().View(), "Web");
    EXPECT_EQ(moved.GetNewValue().View(), "Archive");
    moved.Received = true;  // not stored

    const Bytes once = Written(log);
    TPwdBaseChangesLog read;
    // The log being read already holds an entry. The count of 3 below shows that ReadFrom replaces
    // the contents rather than appending to them.
    read.Add().SetOldValue("replaced by the read");
    ReadPlain(read, once);
    ASSERT_EQ(read.Count(), 3);
    // Received is not part of the stream, so the entry read back has it false. The original is
    // reset so that the two dumps can match.
    moved.Received = false;
    EXPECT_EQ(DumpAll(read), DumpAll(log));
    // Writing the log that was read must give the first write's bytes exactly, so the round trip
    // is lossless in both directions.
    EXPECT_EQ(Written(read), once);
}

TEST_F(ChangesLogStreamTest, ALongLogReadsBackWhole) {
    // Values of every length after one another, long before short and empty among them, in a log
    // long enough that the read's blocks, doubling, grow past 2 MiB, with two values longer than
    // the writer stages at a time among them; and the same log through a container of the 8-bit
    // code page.
    TPwdBaseChangesLog log;
    // substr counts bytes, so some values taken from this string start or end inside a multibyte
    // character. The round trip must keep them byte for byte all the same.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789 äöü €";
    for (int i = 0; i < 33000; ++i) {
        TPwdBaseChangeRec& e = log.Add();
        // i % 9 - 6 runs through -6 ... 2, so negative field codes alternate with ordinary ones.
        e.FieldCode = i % 9 - 6;
        e.Action = static_cast<std::uint8_t>(i % 3);
        e.Time = 46000 + i / 7.0;
        // The cast wraps i to eight bits, so item GUIDs repeat every 256 entries, and parent GUIDs
        // are the same sequence shifted by one.
        e.ItemGuid = Seq(static_cast<std::uint8_t>(i));
        e.ParentGuid = Seq(static_cast<std::uint8_t>(i + 1));
        e.ChangeGroup = Seq(static_cast<std::uint8_t>(i / 2));
        if (i % 50 == 0) e.UserText = "author " + std::to_string(i);
        // Old values are 0 to 44 bytes long and new values 0 to 30. For example, i = 7 gives 49 %
        // 45 = 4 and 77 % 31 = 15, and i = 0 gives two empty values.
        const std::size_t oldLength = static_cast<std::size_t>(i * 7 % 45);
        const std::size_t newLength = static_cast<std::size_t>(i * 11 % 31);
        e.SetValues(letters.substr(i % 5, oldLength), letters.substr(i % 3, newLength));
        // This entry's values are 70003 and 200003 bytes long, the two long values the comment
        // above speaks of.
        if (i == 20000) e.SetValues(std::string(70000, 'o') + "end", std::string(200000, 'n') + "end");
    }
    const Bytes plain = Written(log);
    TPwdBaseChangesLog read;
    ReadPlain(read, plain);
    EXPECT_EQ(DumpAll(read), DumpAll(log));
    EXPECT_EQ(Written(read), plain);

    TMemoryStream file;
    // Here the log is written and read directly on a TCryptStream, without the test helpers. The
    // write is finished before the stream is rewound to 0 for the reader.
    TCryptStream writer(file, kPassword, kIds, true);
    log.WriteTo(writer);
    writer.Finish();
    file.SetPosition(0);
    TCryptStream reader(file, kPassword, std::string(), true);
    TPwdBaseChangesLog codePage;
    codePage.ReadFrom(reader, true);
    EXPECT_EQ(DumpAll(codePage), DumpAll(log));
}

TEST_F(ChangesLogStreamTest, OneEntryAsLaidOutByHand) {
    TPwdBaseChangesLog log;
    TPwdBaseChangeRec& e = log.Add();
    e.Time = 46000.5;
    e.UserGuid = Seq(0x10);
    e.Action = caDelete;
    e.ItemGuid = Seq(0x20);
    e.ParentGuid = Seq(0x30);
    e.FieldCode = fcFieldDefinition;
    // The new value is empty, so the layout stores a zero length and no bytes for it.
    e.SetValues("Né", "");
    e.UserText = "\x01\xfe";
    e.ChangeGroup = Seq(0x40);
    // ReservedText2 stays empty and is laid out as the zero length that follows "r1".
    e.ReservedText1 = "r1";
    e.SubGuid = Seq(0x50);

    // 46000.5 = 1.0110011101100001b * 2^15: exponent 1023 + 15 = 0x40E, fraction 0x6761 followed by
    // zeros, so the double is 0x40E6761000000000, stored low byte first.
    const Bytes time{0x00, 0x00, 0x00, 0x00, 0x10, 0x76, 0xE6, 0x40};
    // Order on disk: count, time, user GUID, action byte, item GUID, parent GUID, field code, old
    // value, new value, user text, change group, ReservedText1, ReservedText2, sub-item GUID. This
    // order differs from the order Dump prints the members in. caDelete is stored as 0x02 and
    // fcFieldDefinition as -4.
    const Bytes expected = Cat({Le32(1),
                                time,
                                GuidBytes(Seq(0x10)),
                                {0x02},
                                GuidBytes(Seq(0x20)),
                                GuidBytes(Seq(0x30)),
                                Le32(-4),
                                Cat({Le32(3), {'N', 0xC3, 0xA9}}),
                                Le32(0),
                                Cat({Le32(2), {0x01, 0xFE}}),
                                GuidBytes(Seq(0x40)),
                                Str("r1"),
                                Le32(0),
                                GuidBytes(Seq(0x50))});
    EXPECT_EQ(Written(log), expected);
}

TEST_F(ChangesLogStreamTest, OlderFilesHaveNoSubGuid) {
    // Lays out one entry in the older format. The user, item, parent and change-group GUIDs are
    // Seq(guids), +16, +32 and +48, which makes the first entry's group Seq(0x30) and the second's
    // item Seq(0x90) and group Seq(0xB0). The two empty reserved texts close the entry, and no
    // sub-item GUID follows.
    const auto entry = [](std::uint8_t action, std::int32_t code, std::string_view oldText, std::string_view newText,
                          std::uint8_t guids) {
        return Cat({Bytes(8, 0),
                    GuidBytes(Seq(guids)),
                    {action},
                    GuidBytes(Seq(guids + 16)),
                    GuidBytes(Seq(guids + 32)),
                    Le32(code),
                    Str(oldText),
                    Str(newText),
                    Le32(0),
                    GuidBytes(Seq(guids + 48)),
                    Le32(0),
                    Le32(0)});
    };
    TPwdBaseChangesLog log;
    ReadPlain(log, Cat({Le32(2), entry(caInsert, 3, "", "url", 0x00), entry(caUpdate, fcIcon, "", "", 0x80)}), false);
    ASSERT_EQ(log.Count(), 2);
    EXPECT_EQ(log.GetEntry(0).FieldCode, 3);
    EXPECT_EQ(log.GetEntry(0).GetNewValue().View(), "url");
    EXPECT_EQ(log.GetEntry(0).ChangeGroup, Seq(0x30));
    // The second entry starts where the first ends without a sub-item GUID.
    EXPECT_EQ(log.GetEntry(1).Action, caUpdate);
    EXPECT_EQ(log.GetEntry(1).FieldCode, fcIcon);
    EXPECT_EQ(log.GetEntry(1).ItemGuid, Seq(0x90));
    EXPECT_EQ(log.GetEntry(1).ChangeGroup, Seq(0xB0));
    // With no sub-item GUID in the stream, each entry read gets a null one.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(IsNullGuid(log.GetEntry(i).SubGuid));
}

struct DamagedCase {
    const char* name;
    Bytes plain;
    const char* error;
};

// 8 bytes of time, a null user GUID and the action byte: just enough for a read to reach the
// action and refuse it.
Bytes EntryUpToAction(std::uint8_t action) {
    return Cat({Bytes(8, 0), Bytes(16, 0), {action}});
}

// One well-formed entry of 113 bytes: 25 up to the action, 32 for the item and parent GUIDs, four
// zero-valued 32-bit fields (the code and three empty texts), 16 for the group, two more zero
// lengths and 16 for the sub-item GUID.
Bytes WholeEntry() {
    return Cat({EntryUpToAction(caUpdate), Bytes(32, 0), Le32(0), Le32(0), Le32(0), Le32(0), Bytes(16, 0), Le32(0),
                Le32(0), Bytes(16, 0)});
}

class ChangesLogDamagedTest : public ChangesLogStreamTest, public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(ChangesLogDamagedTest, IsRefusedAndLeavesTheLogEmpty) {
    // Without the sanitizer hooks the allocation bound is skipped, but the error text and the
    // emptied log are still checked.
    const bool watch = LargestAllocation::Available();
    TPwdBaseChangesLog log;
    // The entry present before the read must be gone after the failure too, so a refused read
    // leaves neither old nor partly read entries.
    log.Add().SetNewValue("before");
    std::string error;
    {
        LargestAllocation largest;
        error = ErrorText([&] { ReadPlain(log, GetParam().plain); });
        // A stored count or length is never taken as a size to allocate.
        if (watch) {
            // The stored counts and lengths in these cases are near 2^31, so a read that trusted
            // them would ask for far more than 1 MiB.
            EXPECT_LT(largest.Largest(), std::size_t{1} << 20);
        }
    }
    EXPECT_EQ(error, GetParam().error);
    EXPECT_EQ(log.Count(), 0);
}

// Negative counts and actions above caDelete are damaged. A bad action after one valid entry
// discards that entry as well. Text lengths beyond the bytes left, and a text cut short, are also
// damaged, while a count larger than the entries present, or an entry cut short inside its
// fixed-size part, runs out of bytes and gives the read error.
INSTANTIATE_TEST_SUITE_P(
    Stream, ChangesLogDamagedTest,
    ::testing::Values(
        DamagedCase{"NegativeCount", Le32(-1), kDamaged},
        DamagedCase{"ActionAboveDelete", Cat({Le32(1), EntryUpToAction(3)}), kDamaged},
        DamagedCase{"ActionFarAboveDelete", Cat({Le32(2), WholeEntry(), EntryUpToAction(0xFF)}), kDamaged},
        DamagedCase{"CountBeyondTheEntries", Cat({Le32(0x7FFFFFFF), WholeEntry()}), kReadError},
        DamagedCase{"OldTextLongerThanTheData",
                    Cat({Le32(1), EntryUpToAction(caUpdate), Bytes(32, 0), Le32(0), Le32(0x7FFFFFF0)}), kDamaged},
        DamagedCase{"NewTextLongerThanTheData",
                    Cat({Le32(1), EntryUpToAction(caUpdate), Bytes(32, 0), Le32(0), Le32(0), Le32(0x7FFFFFF0)}),
                    kDamaged},
        DamagedCase{"NewTextCutShort",
                    Cat({Le32(1), EntryUpToAction(caUpdate), Bytes(32, 0), Le32(0), Le32(3), Text("old"), Le32(9),
                         Text("new")}),
                    kDamaged},
        DamagedCase{"EntryCutShort", Cat({Le32(1), Bytes(30, 0)}), kReadError}),
    [](const ::testing::TestParamInfo<DamagedCase>& param) { return std::string(param.param.name); });

TEST_F(ChangesLogStreamTest, AForgedCountTakesMemoryOnlyForTheEntriesRead) {
    if (!LargestAllocation::Available()) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
    // A huge count before megabytes that could hold tens of thousands of entries, of which the
    // second is refused. Without a clear part the main part is inflated as it is read, so the
    // largest block the read asks for is the log's own: it must follow the entries read, not
    // the room the data leaves (the desktop program's heap wiping writes a freed block whole).
    const Bytes plain = Cat({Le32(0x7FFFFFFF), WholeEntry(), Bytes(std::size_t{4} << 20, 0xFF)});
    TMemoryStream file;
    TCryptStream writer(file, kPassword, kIds, false);
    writer.WriteData(plain.data(), plain.size());
    writer.Finish();
    file.SetPosition(0);
    TCryptStream reader(file, kPassword, std::string(), false);
    TPwdBaseChangesLog log;
    std::string error;
    {
        LargestAllocation largest;
        error = ErrorText([&] { log.ReadFrom(reader, true); });
        EXPECT_LT(largest.Largest(), std::size_t{1} << 20);
    }
    EXPECT_EQ(error, kDamaged);
    EXPECT_EQ(log.Count(), 0);
}

// --- values in memory ------------------------------------------------------------------------

TEST_F(ChangesLogStreamTest, ValuesStayMaskedInMemory) {
    // Skipped where the sanitizer cannot list live heap blocks, because the check below depends on
    // searching them.
    if (!LiveBlocks::Available()) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
    const std::string secret = "S3cret-Value-4711";
    test::ScopedFakeClock clock;
    TPwdBase base;
    TPwdBaseChangesLog read;
    // Recording starts once the base exists, so it covers the blocks made while posting the edits,
    // writing the container and reading the log back.
    LiveBlocks blocks;
    {
        auto* record = static_cast<TPwdPassword*>(base.GetItems().AddItem(itPassword, false));
        record->GetFields()->FindByName("Title")->SetText("Bank");
        record->Post();
        record->Edit();
        record->GetFields()->FindByName("Password")->SetText(secret);
        record->Post();
        record->Edit();
        record->GetFields()->FindByName("Password")->SetText("other");
        record->Post();
        // The three posts log the title on insert, then the secret as a new value, then the secret
        // as the old value of the change to "other", so entry 2's old value is the secret.
        ASSERT_EQ(base.ChangesLog().GetEntry(2).GetOldValue().View(), secret);
        TMemoryStream file;
        test::WriteContainer(file, kPassword, kIds, [&](TCryptStream& writer) { base.ChangesLog().WriteTo(writer); });
        test::ReadContainer(file, kPassword, [&](TCryptStream& reader) { read.ReadFrom(reader, true); });
    }
    // Recording stops before the checks read values back, so what the assertions unmask is not
    // searched.
    blocks.Stop();
    // An overflowed record could miss blocks, and the zero count below would then prove nothing.
    ASSERT_FALSE(blocks.Overflowed());
    ASSERT_EQ(read.Count(), 3);
    // No live block holds the secret in readable form, although it sits in the base's log and in
    // the log read back.
    EXPECT_EQ(blocks.Holding(secret), 0);
    EXPECT_EQ(read.GetEntry(1).GetNewValue().View(), secret);
}

// --- operations: log entries and undo snapshots ----------------------------------------------

/// A small tree: Web (records rec: Bank/jo/pw and rec2: Shop, folder Sub with record s1), an
/// empty Archive, and Cards with a layout of its own plus a field PIN (records c1 "12", c2 "abc",
/// c3 empty). Names GUIDs so that entries read as text.
class Scene {
public:
    Scene() {
        // The logon user Seq(0xA0) and ChangeAuthor "author" are what the operation test expects
        // to find as UserGuid and UserText in every new entry.
        base.SetLogonState("jo", std::string(), {user}, true);
        base.ChangeAuthor = "author";
        // The base's own GUID is named so that entries and snapshots whose parent is the top level
        // read "root".
        Name(base.Guid(), "root");
        web = AddFolder(base, "Web");
        rec = AddRecord(*web, "rec", {{"Title", "Bank"}, {"User name", "jo"}, {"Password", "pw"}});
        rec2 = AddRecord(*web, "rec2", {{"Title", "Shop"}});
        sub = AddFolder(*web, "Sub");
        AddRecord(*sub, "s1", {{"Title", "Inner"}});
        archive = AddFolder(base, "Archive");
        cards = AddFolder(base, "Cards");
        // Cards gets a layout of its own, so that the field-definition and section cases change
        // that layout and not the one the other folders use.
        cards->ResetFields(1);
        pin = cards->OwnFields()->AddField("PIN", ftText, fstRegular);
        Name(pin->Uid(), "uid:PIN");
        // Ends the group of the layout changes made so far, so that a case's first layout change
        // cannot share a group with the scene's setup.
        EndGroup(*cards);
        // c3 is left without a PIN, which is why a type conversion logs an empty old value for it
        // and deleting the field logs nothing for it.
        AddRecord(*cards, "c1", {{"Title", "Visa"}, {"PIN", "12"}});
        AddRecord(*cards, "c2", {{"Title", "Amex"}, {"PIN", "abc"}});
        AddRecord(*cards, "c3", {{"Title", "Club"}});
    }

    TPwdFolder* AddFolder(TPwdFolder& parent, const std::string& name) {
        // AddItem starts the new item in an insert; Post below completes it and, with logging on,
        // writes its entries.
        auto* folder = static_cast<TPwdFolder*>(parent.GetItems().AddItem(itFolder, false));
        folder->SetName(name);
        folder->Post();
        Name(folder->Guid(), name);
        return folder;
    }

    TPwdPassword* AddRecord(TPwdFolder& parent, const std::string& name,
                            std::initializer_list<std::pair<const char*, const char*>> values) {
        auto* record = static_cast<TPwdPassword*>(parent.GetItems().AddItem(itPassword, false));
        for (const auto& [field, text] : values) record->GetFields()->FindByName(field)->SetText(text);
        record->Post();
        Name(record->Guid(), name);
        return record;
    }

    /// What the field-list editor does once it has applied a layout: the folder's change group ends.
    static void EndGroup(TPwdFolder& folder) {
        folder.Edit();
        folder.Cancel();
    }

    static void SetValue(TPwdPassword& record, const char* field, const char* text) {
        record.GetFields()->FindByName(field)->SetText(text);
    }

    // Names are keyed by the GUID's hex text, because TGuid is not used as a map key here.
    void Name(const TGuid& guid, const std::string& name) { m_names[test::Hex(guid.Bytes, 16)] = name; }

    std::string NameOf(const TGuid& guid) const {
        // A null GUID reads "-", and an unnamed one reads "?" plus its hex, so an unexpected GUID
        // shows plainly in a failed comparison.
        if (IsNullGuid(guid)) return "-";
        const auto it = m_names.find(test::Hex(guid.Bytes, 16));
        return it != m_names.end() ? it->second : "?" + test::Hex(guid.Bytes, 16);
    }

    // Holds the time that new entries take; the operation test sets it to 46001.25 and expects
    // exactly that in each entry.
    test::ScopedFakeClock clock;
    TPwdBase base;
    const TGuid user = Seq(0xA0);
    TPwdFolder* web = nullptr;
    TPwdFolder* sub = nullptr;
    TPwdFolder* archive = nullptr;
    TPwdFolder* cards = nullptr;
    TPwdPassword* rec = nullptr;
    TPwdPassword* rec2 = nullptr;
    TPwdField* pin = nullptr;

private:
    std::map<std::string, std::string> m_names;
};

struct OperationCase {
    const char* name;
    std::function<void(Scene&)> run;
    /// "<action> <field code> [old] [new] <item> <parent> <sub-item> g<n>", groups numbered in
    /// order of first appearance.
    std::vector<std::string> log;
    /// "<item type> <action> <item> <parent> g<n>" for each snapshot pushed, numbered with the log.
    std::vector<std::string> undo;
};

/// Group labels shared by a case's log entries and snapshots.
class GroupLabels {
public:
    std::string Of(const TGuid& group) {
        // Null groups read "null". Other groups are numbered in order of first sight, e.g. a case
        // whose entry shows g1 and snapshots g2 had them in two different groups.
        if (IsNullGuid(group)) return "null";
        const std::string key = test::Hex(group.Bytes, 16);
        auto it = m_labels.find(key);
        // The label is the map's size plus one at first sight, so with one group seen before, the
        // next new group becomes "g2".
        if (it == m_labels.end()) it = m_labels.emplace(key, "g" + std::to_string(m_labels.size() + 1)).first;
        return it->second;
    }

private:
    std::map<std::string, std::string> m_labels;
};

const char* ActionLetter(int action) {
    // Any other action value reads "?", so one outside the three known actions shows in the text
    // comparison.
    return action == caInsert ? "I" : action == caUpdate ? "U" : action == caDelete ? "D" : "?";
}

class ChangesLogOperationTest : public ::testing::TestWithParam<OperationCase> {};

TEST_P(ChangesLogOperationTest, AppendsExactlyTheseEntriesAndSnapshots) {
    Scene scene;
    TPwdBase& base = scene.base;
    // Groups already used by the scene's setup; every entry a case appends must start a group not
    // among them.
    std::set<std::string> earlierGroups;
    for (int i = 0; i < base.ChangesLog().Count(); ++i)
        earlierGroups.insert(test::Hex(base.ChangesLog().GetEntry(i).ChangeGroup.Bytes, 16));
    // Only entries and snapshots past these counts belong to the case being run.
    const int logged = base.ChangesLog().Count();
    const int snapshots = base.UndoList().Count();
    std::vector<std::string> undoBefore;
    // Each existing snapshot recorded as name plus group name, to prove below that running the
    // case leaves them unchanged.
    for (TPwdItem* s : base.UndoList()) undoBefore.push_back(scene.NameOf(s->Guid()) + scene.NameOf(s->ChangeGroup()));
    // Set after the scene is built, so only entries made by the case can carry this time.
    scene.clock.clock.now = 46001.25;

    GetParam().run(scene);

    GroupLabels groups;
    std::vector<std::string> log;
    for (int i = logged; i < base.ChangesLog().Count(); ++i) {
        const TPwdBaseChangeRec& e = base.ChangesLog().GetEntry(i);
        log.push_back(std::string(ActionLetter(e.Action)) + " " + std::to_string(e.FieldCode) + " [" +
                      std::string(e.GetOldValue().View()) + "] [" + std::string(e.GetNewValue().View()) + "] " +
                      scene.NameOf(e.ItemGuid) + " " + scene.NameOf(e.ParentGuid) + " " + scene.NameOf(e.SubGuid) +
                      " " + groups.Of(e.ChangeGroup));
        EXPECT_EQ(earlierGroups.count(test::Hex(e.ChangeGroup.Bytes, 16)), 0u) << "entry " << i << " reuses a group";
        EXPECT_EQ(e.Time, 46001.25);
        EXPECT_EQ(e.UserGuid, scene.user);
        EXPECT_EQ(e.UserText, "author");
        EXPECT_FALSE(e.Received);
        // A folder's delete keeps its rights (these folders inherit theirs), a field definition's
        // entry its id; nothing else fills it.
        const bool folderDelete = e.Action == caDelete && e.FieldCode == fcFolderName;
        std::int32_t id = 0;
        // A field-definition entry must hold a field id that ReadFieldIdLogText can parse from
        // ReservedText1; its value is not compared.
        if (e.FieldCode == fcFieldDefinition)
            EXPECT_TRUE(ReadFieldIdLogText(e.ReservedText1, id)) << e.ReservedText1.View();
        else
            EXPECT_EQ(e.ReservedText1, folderDelete ? "rights:" : "");
        EXPECT_EQ(e.ReservedText2, "");
    }
    EXPECT_EQ(log, GetParam().log);

    // Snapshots are only ever appended or dropped from the end: what was there stays as it was.
    ASSERT_GE(base.UndoList().Count(), snapshots);
    for (int i = 0; i < snapshots; ++i) {
        TPwdItem* s = base.UndoList().GetItem(i);
        EXPECT_EQ(scene.NameOf(s->Guid()) + scene.NameOf(s->ChangeGroup()), undoBefore[static_cast<std::size_t>(i)]);
    }
    std::vector<std::string> undo;
    for (int i = snapshots; i < base.UndoList().Count(); ++i) {
        TPwdItem* s = base.UndoList().GetItem(i);
        undo.push_back(std::to_string(s->ItemType()) + " " + ActionLetter(s->UndoAction) + " " +
                       scene.NameOf(s->Guid()) + " " + scene.NameOf(s->UndoParentGuid) + " " +
                       groups.Of(s->ChangeGroup()));
        // Each new snapshot is a finished copy in browse state, not one still being edited.
        EXPECT_EQ(s->EditState(), esBrowse);
    }
    EXPECT_EQ(undo, GetParam().undo);
}

// Field ids of the default layout: Title 0, User name 1, URL 3, Password 8; PIN is the first added
// field, 101 (the database's counter starts at 100).
const OperationCase kOperations[] = {
    {"EditOneValue",
     [](Scene& s) {
         // One changed value (User name, field 1) gives one update entry, and the snapshot taken
         // at Edit carries the same group, g1.
         s.rec->Edit();
         Scene::SetValue(*s.rec, "User name", "ann");
         s.rec->Post();
     },
     {"U 1 [jo] [ann] rec Web - g1"},
     {"2 U rec Web g1"}},
    {"TwoValuesInOneEditThenAnotherEdit",
     [](Scene& s) {
         // Both values changed in one edit share g1 and one snapshot. The second Edit starts g2
         // with a snapshot of its own.
         s.rec->Edit();
         Scene::SetValue(*s.rec, "Title", "Bank2");
         Scene::SetValue(*s.rec, "Password", "pw2");
         s.rec->Post();
         s.rec->Edit();
         Scene::SetValue(*s.rec, "User name", "ann");
         s.rec->Post();
     },
     {"U 0 [Bank] [Bank2] rec Web - g1", "U 8 [pw] [pw2] rec Web - g1", "U 1 [jo] [ann] rec Web - g2"},
     {"2 U rec Web g1", "2 U rec Web g2"}},
    {"EditWithoutAChange",
     [](Scene& s) {
         // Setting the text the field already holds is no change: no entry, and the snapshot taken
         // at Edit is not kept.
         s.rec->Edit();
         Scene::SetValue(*s.rec, "User name", "jo");
         s.rec->Post();
     },
     {},
     {}},
    {"EditThenCancel",
     [](Scene& s) {
         // The entry stays after Cancel, while the snapshot taken at Edit is dropped, so it is the
         // snapshot that Cancel takes back.
         s.rec->Edit();
         Scene::SetValue(*s.rec, "User name", "ann");
         s.rec->Cancel();
     },
     {"U 1 [jo] [ann] rec Web - g1"},
     {}},
    {"InsertRecordLogsNonEmptyValuesButNotTheStamps",
     [](Scene& s) {
         // Only the three non-empty ordinary values are logged, as inserts with empty old values.
         // The stamps Created, Modified and Modified by are set but produce no entries, and the
         // empty User name produces none either.
         auto* record = static_cast<TPwdPassword*>(s.web->GetItems().AddItem(itPassword, false));
         s.Name(record->Guid(), "new");
         TPwdFieldsList* fields = record->GetFields();
         fields->FindByName("Title")->SetText("Mail");
         fields->FindByName("URL")->SetText("https://mail");
         fields->FindByName("Password")->SetText("pw");
         fields->FindByName("Created")->SetAsDateTime(46001);
         fields->FindByName("Modified")->SetAsDateTime(46001);
         fields->FindByName("Modified by")->SetText("jo");
         record->Post();
     },
     {"I 0 [] [Mail] new Web - g1", "I 3 [] [https://mail] new Web - g1", "I 8 [] [pw] new Web - g1"},
     {"2 I new Web g1"}},
    {"DeleteRecord",
     [](Scene& s) { s.rec->Free(); },
     {"D 0 [Bank] [] rec Web - g1", "D 1 [jo] [] rec Web - g1", "D 8 [pw] [] rec Web - g1"},
     {"2 D rec Web g1"}},
    {"InsertFolder",
     [](Scene& s) {
         // A folder is logged under field code -1 with its name as the value, with one snapshot of
         // item type 1.
         auto* folder = static_cast<TPwdFolder*>(s.web->GetItems().AddItem(itFolder, false));
         s.Name(folder->Guid(), "new");
         folder->SetName("Mail");
         folder->Post();
     },
     {"I -1 [] [Mail] new Web - g1"},
     {"1 I new Web g1"}},
    {"DeleteEmptyFolder",
     [](Scene& s) { s.archive->Free(); },
     {"D -1 [Archive] [] Archive root - g1"},
     {"1 D Archive root g1"}},
    {"RenameFolder",
     [](Scene& s) {
         // Renaming a folder logs -1 with old and new names, and its parent is the top level,
         // shown as root.
         s.web->Edit();
         s.web->SetName("Sites");
         s.web->Post();
     },
     {"U -1 [Web] [Sites] Web root - g1"},
     {"1 U Web root g1"}},
    {"ChangeIcon",
     [](Scene& s) {
         // An icon change logs field code -2 with both values empty, so only the code tells what
         // changed.
         s.rec->Edit();
         s.rec->SetIconIndex(5);
         s.rec->Post();
     },
     {"U -2 [] [] rec Web - g1"},
     {"2 U rec Web g1"}},
    {"MoveRecord",
     [](Scene& s) { s.rec->MoveTo(s.archive); },
     {"U -6 [Web] [Archive] rec Archive - g1"},
     {"2 D rec Web g2", "2 I rec Archive g2"}},
    {"MoveFolderLogsOnlyTheMove",
     [](Scene& s) { s.sub->MoveTo(s.archive); },
     {"U -6 [Web] [Archive] Sub Archive - g1"},
     {"2 D s1 Sub g2", "2 I s1 Sub g2", "1 D Sub Web g2", "1 I Sub Archive g2"}},
    {"DeleteFolderWithRecordsUnderOneGroup",
     [](Scene& s) { s.web->Free(); },
     {"D 0 [Bank] [] rec Web - g1", "D 1 [jo] [] rec Web - g1", "D 8 [pw] [] rec Web - g1",
      "D 0 [Shop] [] rec2 Web - g1", "D 0 [Inner] [] s1 Sub - g1", "D -1 [Sub] [] Sub Web - g1",
      "D -1 [Web] [] Web root - g1"},
     {"2 D rec Web g1", "2 D rec2 Web g1", "2 D s1 Sub g1", "1 D Sub Web g1", "1 D Web root g1"}},
    {"FieldDefinitionAddedRenamedChangedDeleted",
     [](Scene& s) {
         // Adding a field logs -4 with the new name and the field's uid as sub-item. The rename
         // within the same group leaves that entry as it was, so it still reads [] [Note].
         TPwdFieldsList& layout = *s.cards->OwnFields();
         TPwdField* field = layout.AddField("Note", ftText, fstRegular);
         s.Name(field->Uid(), "uid:Note");
         field->SetName("Memo");  // the same group: logged once
         Scene::EndGroup(*s.cards);
         // Name and description changed in one group give a single entry, Memo to Remark, which
         // shows the names only.
         field->SetName("Remark");
         field->SetDescription("about");
         Scene::EndGroup(*s.cards);
         // A change to the description alone still logs an entry; its old and new values are both
         // the unchanged name.
         field->SetDescription("more");
         Scene::EndGroup(*s.cards);
         // Deleted in a group of its own, as the field-list editor deletes before it changes.
         layout.DeleteField(field->Index());
     },
     {"U -4 [] [Note] Cards root uid:Note g1", "U -4 [Memo] [Remark] Cards root uid:Note g2",
      "U -4 [Remark] [Remark] Cards root uid:Note g3", "U -4 [Remark] [] Cards root uid:Note g4"},
     {}},
    {"TypeConversionLogsEachChangedRecord",
     [](Scene& s) { s.pin->SetFieldType(ftInteger); },
     {"U 101 [abc] [0] c2 Cards - g1", "U 101 [] [0] c3 Cards - g2", "U -4 [PIN] [PIN] Cards root uid:PIN g3"},
     {}},
    {"DeleteFieldWithValues",
     [](Scene& s) { s.cards->OwnFields()->DeleteField(s.pin->Index()); },
     {"U 101 [12] [] c1 Cards - g1", "U 101 [abc] [] c2 Cards - g2", "U -4 [PIN] [] Cards root uid:PIN g3"},
     {}},
    {"SectionCaptions",
     [](Scene& s) {
         // The captions go into three groups: section 2 from empty to Extra, section 1 from
         // Advanced to More, then section 2 back to empty.
         TPwdFieldsList& layout = *s.cards->OwnFields();
         layout.SetSectionName(2, "Extra");
         Scene::EndGroup(*s.cards);
         layout.SetSectionName(1, "More");
         Scene::EndGroup(*s.cards);
         layout.SetSectionName(2, "");
     },
     {"U -5 [] [Extra] Cards root - g1", "U -5 [Advanced] [More] Cards root - g2", "U -5 [Extra] [] Cards root - g3"},
     {}},
    {"LoggingOffStillGivesTheGroup",
     [](Scene& s) {
         // With logging off, no entries are written, yet each edit still gets a non-null group and
         // a snapshot carrying it.
         s.base.SetChangeLogging(false);
         s.rec->Edit();
         Scene::SetValue(*s.rec, "User name", "ann");
         EXPECT_FALSE(IsNullGuid(s.rec->ChangeGroup()));
         s.rec->Post();
         s.web->Edit();
         s.web->SetName("Sites");
         s.web->Post();
         s.rec2->Free();
     },
     {},
     {"2 U rec Web g1", "1 U Web root g2", "2 D rec2 Web g3"}},
    {"NothingWhileLoading",
     [](Scene& s) {
         // While this scope lives, edits, renames, inserts, layout changes and deletes make
         // neither entries nor snapshots.
         TPwdBase::TUpdateScope loading(&s.base);
         s.rec->Edit();
         Scene::SetValue(*s.rec, "User name", "ann");
         s.rec->Post();
         s.web->SetName("Sites");
         auto* record = static_cast<TPwdPassword*>(s.web->GetItems().AddItem(itPassword, false));
         Scene::SetValue(*record, "Title", "Mail");
         record->Post();
         s.cards->OwnFields()->SetSectionName(1, "More");
         s.rec2->Free();
     },
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Operations, ChangesLogOperationTest, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<OperationCase>& param) {
                             // The case name becomes the test's name, so a failure names the
                             // operation.
                             return std::string(param.param.name);
                         });

TEST(ChangesLogSnapshotTest, EditSnapshotIsACopyFromBeforeTheEdit) {
    Scene scene;
    TPwdFolder& cards = *scene.cards;
    const std::string layoutBefore = test::DumpLayout(*cards.OwnFields());
    auto* c1 = static_cast<TPwdPassword*>(cards.GetItems().GetItem(0));
    // A copy of the record's values before the edit, compared with the snapshot's values below.
    const SecureBytes valuesBefore = c1->GetValueBuffer();

    cards.Edit();
    // Latest() right after Edit is the snapshot that Edit took, so it holds the folder as it was
    // before SetName.
    TPwdItem* folderCopy = scene.base.UndoList().Latest();
    cards.SetName("Credit cards");
    cards.Post();
    c1->Edit();
    TPwdItem* recordCopy = scene.base.UndoList().Latest();
    Scene::SetValue(*c1, "PIN", "9999");
    c1->Post();

    ASSERT_TRUE(folderCopy->IsFolder());
    auto& folder = static_cast<TPwdFolder&>(*folderCopy);
    EXPECT_EQ(folder.Guid(), cards.Guid());
    EXPECT_EQ(folder.UndoParentGuid, scene.base.Guid());
    EXPECT_EQ(folder.StoredName(), "Cards");
    ASSERT_TRUE(folder.HasOwnFields());
    EXPECT_EQ(test::DumpLayout(*folder.OwnFields()), layoutBefore);
    // The folder snapshot keeps the GUID, the parent, the stored name and its own layout.
    EXPECT_EQ(folder.GetItems().Count(), 0);  // children are not copied

    ASSERT_EQ(recordCopy->ItemType(), itPassword);
    EXPECT_EQ(recordCopy->Guid(), c1->Guid());
    EXPECT_EQ(recordCopy->UndoParentGuid, cards.Guid());
    EXPECT_EQ(static_cast<TPwdPassword*>(recordCopy)->GetValueBuffer(), valuesBefore);
    // The live record did change, so the match above is not two copies of unchanged values.
    EXPECT_NE(c1->GetValueBuffer(), valuesBefore);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Changes logged for items that are not being edited (a type conversion, a deleted field, a
// move) are groups of their own: a later change of the item starts a new group.
TEST(ChangeGroupTest, ChangesOutsideAnEditLeaveNoGroupBehind) {
    TPwdBase base;
    auto* folder = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
    folder->SetName("F");
    // The folder gets its own layout with two fields, so a type conversion and a field delete can
    // reach the record's values.
    folder->ResetFields(1);
    folder->OwnFields()->AddField("PIN", ftText, fstRegular);
    folder->OwnFields()->AddField("Note", ftText, fstRegular);
    folder->Post();
    auto* target = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
    target->SetName("T");
    target->Post();
    auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
    record->GetFields()->FindByName("PIN")->SetText("12x");
    record->GetFields()->FindByName("Note")->SetText("n");
    record->GetFields()->FindByName("Title")->SetText("t");
    record->Post();

    // The group of the record's latest entry (the folder's own definition entries share a group
    // of the folder's).
    const TGuid guid = record->Guid();
    // Scans the log from its end for the record's latest entry. A null GUID is returned if the
    // record has none.
    const auto lastGroup = [&] {
        for (int i = base.ChangesLog().Count() - 1; i >= 0; --i) {
            if (base.ChangesLog().GetEntry(i).ItemGuid == guid) return base.ChangesLog().GetEntry(i).ChangeGroup;
        }
        return TGuid{};
    };
    std::vector<TGuid> groups;
    // Converting PIN from text "12x" changes the record's value and logs it, but leaves the record
    // with no open group.
    folder->OwnFields()->FindByName("PIN")->SetFieldType(ftInteger);
    EXPECT_TRUE(IsNullGuid(record->ChangeGroup()));
    groups.push_back(lastGroup());
    folder->OwnFields()->DeleteField(folder->OwnFields()->FindByName("Note")->Index());
    EXPECT_TRUE(IsNullGuid(record->ChangeGroup()));
    groups.push_back(lastGroup());
    // MoveTo returns the moved item. The test continues with that pointer, whose GUID still finds
    // the record's entries.
    TPwdItem* moved = record->MoveTo(target);
    EXPECT_TRUE(IsNullGuid(moved->ChangeGroup()));
    groups.push_back(lastGroup());
    // The delete logs entries under the same GUID, so its group is found just as the earlier ones
    // were.
    moved->Free();
    groups.push_back(lastGroup());
    // All four groups must be non-null and pairwise distinct, 6 comparisons, so no change done
    // outside an edit reuses another's group.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_FALSE(IsNullGuid(groups[i]));
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(groups[i], groups[j]) << i << " " << j;
    }
}

}  // namespace
}  // namespace qv
