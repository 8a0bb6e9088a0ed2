// Attachments: their descriptions in the record's data, the lists and the archive's list, the
// change-log entries and the rights they need.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/Finally.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "database/PwdStreamHelpers.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/AttachSupport.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

// Checks how attachments of password records are described in the record's data, gathered into the
// database's archive list, logged and guarded by rights, and how their enciphered containers are
// laid out and kept across saves. A saved file is the content part followed by the archive: the
// containers, a zlib-compressed index, a 6-byte marker and two little-endian 32-bit lengths.
// ArchiveOf and IndexOf take that 14-byte trailer apart so that tests can compare it with bytes
// built by hand through Deflate, Le16 and Le32. AttachTest gives each test a TPwdBase under the
// password "db"; ArchiveFileTest writes such a file itself with runs of letters as containers, and
// ContentTest saves real contents into a temporary folder. PwdMessageHook and PwdSaveStepHook are
// globals, so the tests that set one clear it again before the objects it captures go away.
const SecureString kFilePassword = "file password";

// The first byte is given, the last is fixed and all others are zero. The tests expect the archive
// order to follow that first byte: 0x05, 0x40 and 0x90 sort as "a", "b", "c".
TGuid GuidOf(std::uint8_t first) {
    TGuid guid{};
    guid.Bytes[0] = first;
    guid.Bytes[15] = 0x5A;
    return guid;
}

/// zlib's own deflate at the default level: the oracle for the index.
std::string Deflate(const std::string& plain) {
    // compressBound gives the worst-case size for this input. compress2 then lowers size to the
    // bytes it actually wrote, and the resize keeps only those, so the result is exactly the
    // deflate stream that zlib produced.
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                        static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(size);
    return out;
}

std::string Inflate(const std::string& packed) {
    // The output room is fixed at 4096 bytes, far above any index built here. An index that
    // inflated to more would make uncompress return Z_BUF_ERROR, which fails the expectation, and
    // the result would hold only what fitted.
    std::string out(4096, '\0');
    uLongf size = static_cast<uLongf>(out.size());
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(packed.data()),
                         static_cast<uLong>(packed.size())),
              Z_OK);
    out.resize(size);
    return out;
}

// Least significant byte first. For example, Le32(0x812) gives 12 08 00 00, the bytes the layout
// check searches for.
std::string Le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

std::string Le16(std::uint16_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}

const std::string kMarker("\xCE\x85\x16\xAB\xC1\x75", 6);

// Returns the whole file as bytes. A missing file gives an empty string, because the failed stream
// makes the iterator range empty.
std::string ReadAll(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewinds to position 0 and reads Size bytes, so the stream is left at its end. An empty stream
// skips ReadBuffer altogether.
std::string StreamBytes(TMemoryStream& stream) {
    std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
    stream.SetPosition(0);
    if (!bytes.empty()) stream.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
}

/// The archive of a file: from the start the trailer names to the end.
std::string ArchiveOf(const std::string& file) {
    // Too short to hold a trailer, so there is nothing to parse.
    if (file.size() < 14) return {};
    const std::string trailer = file.substr(file.size() - 14);
    std::uint32_t distance = 0;
    // Trailer bytes 6..9, after the 6-byte marker, hold the distance back from the trailer to the
    // archive start, read here highest byte first. The empty archive's trailer holds 12, so the
    // archive is the last 12 + 14 = 26 bytes.
    for (int i = 3; i >= 0; --i) distance = (distance << 8) | static_cast<std::uint8_t>(trailer[6 + i]);
    return file.substr(file.size() - 14 - distance);
}

/// The inflated index of an archive.
std::string IndexOf(const std::string& archive) {
    // Takes no size check, so the archive must be at least 14 bytes long.
    const std::string trailer = archive.substr(archive.size() - 14);
    std::uint32_t length = 0;
    // Trailer bytes 10..13 hold the index length, and the index lies directly before the trailer.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(trailer[10 + i]);
    return Inflate(archive.substr(archive.size() - 14 - length, length));
}

// Makes a uniquely named directory and removes it, with its contents, when destroyed. Copying is
// deleted so that only one object ever removes the folder.
class TempFolder final {
public:
    TempFolder() {
        std::string pattern = ::testing::TempDir() + "qvattachXXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place and returns it, so path names the
        // directory it created.
        path = ::mkdtemp(pattern.data());
    }
    // The single quotes keep the shell from splitting the path at spaces.
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

class AttachTest : public ::testing::Test {
protected:
    // The standard ciphers are registered before any read or write in a test takes one from a
    // cipher list. Every database saved from base, and every file reopened, uses the password
    // "db".
    AttachTest() {
        RegisterStandardCiphers();
        base.SetPassword("db");
    }

    /// An attachment added to record as if it had been read from a file.
    TPwdFileAttach* Attach(TPwdPassword* record, const std::string& name, std::uint8_t guidByte) {
        // The scope is held while the fields are filled in and ends when the method returns.
        TPwdBase::TUpdateScope loading(&base);
        TPwdFileAttach* attach = record->GetAttachments().Add(true);
        attach->Guid = GuidOf(guidByte);
        attach->Name = name;
        attach->Info = "info of " + name;
        // Both sizes follow from the GUID byte: 0x42 gives 1066 and 2066, the values the
        // byte-layout test looks for, so tests can tell attachments apart by their numbers.
        attach->Size = 1000 + guidByte;
        attach->RecordStoredSize = 2000 + guidByte;
        return attach;
    }

    /// An attachment entry that records the removal of name (its new value empty).
    static void ExpectRemoved(const TPwdBaseChangeRec& entry, std::uint8_t action, const char* name,
                              std::uint8_t guid) {
        // The action tells a removal together with the whole record (caDelete) apart from a
        // removal out of a record that remains (caUpdate), as the tests below expect.
        EXPECT_EQ(entry.Action, action);
        EXPECT_EQ(std::string(entry.GetOldValue().View()), name);
        EXPECT_EQ(std::string(entry.GetNewValue().View()), "");
        EXPECT_TRUE(SameGuid(entry.SubGuid, GuidOf(guid)));
    }

    // Collects the log entries from index from onward whose FieldCode is code, in log order.
    // Callers pass Count() taken before the step, so entries written during setup are left out.
    std::vector<const TPwdBaseChangeRec*> Entries(int from, std::int32_t code) {
        std::vector<const TPwdBaseChangeRec*> found;
        for (int i = from; i < base.ChangesLog().Count(); ++i) {
            if (base.ChangesLog().GetEntry(i).FieldCode == code) found.push_back(&base.ChangesLog().GetEntry(i));
        }
        return found;
    }

    TPwdBase base;
};

// ---------------------------------------------------------------------------------------------
// Descriptions in the record's data

TEST_F(AttachTest, DescriptionsSurviveTheRecordsData) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Bank"}});
    // Only the first attachment gets BlockIndex 0. The read-back below checks order and the other
    // fields but not BlockIndex.
    Attach(record, "scan.pdf", 0x30)->BlockIndex = 0;
    Attach(record, "key.txt", 0x10);
    TMemoryStream file;
    test::WriteTree(base, file, kFilePassword, DefaultCipherList());

    TPwdBase copy;
    copy.SetPassword("db");
    // Reads into a second database under the same database password, the same way an opened file
    // would be read.
    test::ReadTree(copy, file, kFilePassword);
    ASSERT_EQ(copy.GetItems().Count(), 1);
    auto* read = static_cast<TPwdPassword*>(copy.GetItems().GetItem(0));
    ASSERT_TRUE(read->HasAttachments());
    TPwdFilesList& list = read->GetAttachments();
    ASSERT_EQ(list.Count(), 2);
    const TPwdFileAttach* first = list.GetItem(0);
    EXPECT_EQ(first->Name, "scan.pdf");
    EXPECT_EQ(first->Info, "info of scan.pdf");
    EXPECT_TRUE(SameGuid(first->Guid, GuidOf(0x30)));
    EXPECT_EQ(first->Size, 1000 + 0x30);
    EXPECT_EQ(first->RecordStoredSize, 2000 + 0x30);
    // The stored size of the archive is known only from its index.
    EXPECT_EQ(first->StoredSize, 0);
    EXPECT_FALSE(first->Changed);
    EXPECT_EQ(list.GetItem(1)->Name, "key.txt");
    // IndexOfGuid gives the position in the list, and -1 for a GUID that no attachment has.
    EXPECT_EQ(list.IndexOfGuid(GuidOf(0x10)), 1);
    EXPECT_EQ(list.IndexOfGuid(GuidOf(0x77)), -1);

    // Reading files is no change: the archive is complete and nothing is modified.
    EXPECT_EQ(copy.Archive().Count(), 2);
    EXPECT_FALSE(copy.Archive().Changed);
    EXPECT_FALSE(copy.Modified());
}

TEST_F(AttachTest, DescriptionBytesFollowTheRecordsLayout) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Bank"}});
    // GUID byte 0x42 sets Size 1066 and RecordStoredSize 2066, the numbers searched for below.
    Attach(record, "a.bin", 0x42);
    TMemoryStream file;
    test::WriteTree(base, file, kFilePassword, DefaultCipherList());
    const std::string main = test::PlainPart(file, kFilePassword, false);

    // count 1, GUID, Size 0x42A = 1066, RecordStoredSize 0x812 = 2066, little-endian.
    std::string expected("\x01\x00\x00\x00", 4);
    expected += std::string(reinterpret_cast<const char*>(GuidOf(0x42).Bytes), 16);
    expected += std::string("\x2A\x04\x00\x00\x12\x08\x00\x00", 8);
    // find matches the count, the GUID and both sizes as one run, so these fields must be adjacent
    // and in this order.
    const std::size_t at = main.find(expected);
    ASSERT_NE(at, std::string::npos);
    // The names follow as the container's strings.
    const std::size_t name = main.find("a.bin", at + expected.size());
    const std::size_t info = main.find("info of a.bin", at + expected.size());
    EXPECT_NE(name, std::string::npos);
    // The name must come before the info in the stream.
    EXPECT_LT(name, info);
}

TEST_F(AttachTest, OlderFormatHasNoTypedBlocksInTheDescriptions) {
    // Written by hand the way a file of format 40000 holds a list: no block ends.
    TMemoryStream file;
    test::WriteContainer(file, kFilePassword, DefaultCipherList(), [](TCryptStream& w) {
        detail::WriteGuid(w, GuidOf(7));
        // This sits where Size sits in the layout checked above. Only the 99 after it,
        // RecordStoredSize, is checked.
        w.WriteInt32(5);
        w.WriteInt32(99);
        w.WriteString("old.doc");
        w.WriteString("");
        w.WriteInt32(12345);  // what follows the list
    });
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Bank"}});
    // Set before ReadFrom, so the list is read in the format-40000 layout.
    base.SetFormatVersion(40000);
    test::ReadContainer(file, kFilePassword, [&](TCryptStream& r) {
        TPwdBase::TUpdateScope loading(&base);
        // The count, 1, is passed in rather than read from the stream.
        record->GetAttachments().ReadFrom(r, 1);
        // The value written after the list must come next, which shows that ReadFrom consumed
        // exactly the list's bytes.
        EXPECT_EQ(r.ReadInt32(), 12345);
    });
    ASSERT_EQ(record->GetAttachments().Count(), 1);
    EXPECT_EQ(record->GetAttachments().GetItem(0)->Name, "old.doc");
    EXPECT_EQ(record->GetAttachments().GetItem(0)->RecordStoredSize, 99);
}

// ---------------------------------------------------------------------------------------------
// The archive's list

TEST_F(AttachTest, ArchiveHoldsTheTreesAttachmentsOnly) {
    TPwdFolder* folder = test::AddFolder(base, "Docs");
    TPwdPassword* one = test::AddRecord(*folder, {{"Title", "One"}});
    TPwdPassword* two = test::AddRecord(base, {{"Title", "Two"}});
    // Added out of GUID order and across two records, one of them in a folder.
    Attach(one, "c", 0x90);
    Attach(two, "a", 0x05);
    Attach(one, "b", 0x40);
    ASSERT_EQ(base.Archive().Count(), 3);
    std::string order;
    // SortedByGuid gives 0x05 "a", 0x40 "b", 0x90 "c", whatever the order of adding.
    for (const TPwdFileAttach* attach : base.Archive().SortedByGuid()) order += attach->Name;
    EXPECT_EQ(order, "abc");

    // An edit takes a snapshot with copies of the attachments; they stay out of the archive.
    two->Edit();
    two->Post();
    EXPECT_EQ(base.Archive().Count(), 3);

    // A deleted record takes its attachments out and the archive must be written anew.
    base.Archive().Changed = false;
    one->Free();
    // Freeing "one" takes out "c" and "b" and leaves only "a".
    EXPECT_EQ(base.Archive().Count(), 1);
    EXPECT_TRUE(base.Archive().Changed);
    EXPECT_TRUE(base.Modified());
}

TEST_F(AttachTest, EqualGuidsKeepTheirOrder) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "One"}});
    // Two attachments share GUID byte 0x20 and are added as first and second; one with 0x10 comes
    // last. The sort puts 0x10 in front and keeps "first" before "second", so the order among
    // equal keys is stable.
    Attach(record, "first", 0x20);
    Attach(record, "second", 0x20);
    Attach(record, "before", 0x10);
    std::string order;
    for (const TPwdFileAttach* attach : base.Archive().SortedByGuid()) order += attach->Name + " ";
    EXPECT_EQ(order, "before first second ");
}

// ---------------------------------------------------------------------------------------------
// Change log, rights and copies

TEST_F(AttachTest, InsertAndDeleteOfARecordLogEachAttachment) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "One"}});
    Attach(record, "x.png", 0x11);
    // Only the entries written by Free are counted.
    const int from = base.ChangesLog().Count();
    record->Free();
    const auto entries = Entries(from, fcAttachment);
    ASSERT_EQ(entries.size(), 1u);
    // Removing the attachment together with its record is logged as a delete.
    ExpectRemoved(*entries[0], caDelete, "x.png", 0x11);
}

TEST_F(AttachTest, RemovingAnAttachmentNeedsLAndIsLogged) {
    const TGuid user = NewGuid();
    const TGuid owner = NewGuid();
    TPwdFolder* folder = test::AddFolder(base, "Docs");
    // The folder's own permissions decide, not inherited ones. The user's set lacks L; the owner's
    // has it.
    folder->SetInheritsPermissions(false);
    folder->Permissions()->Add(user, "IUD", "");
    folder->Permissions()->Add(owner, "IUDL", "");
    TPwdPassword* record = test::AddRecord(*folder, {{"Title", "One"}});
    Attach(record, "x.png", 0x11);
    Attach(record, "y.png", 0x12);

    // With no L in the log-on rights, Delete throws and both attachments stay.
    base.SetLogonState("jo", "IUD", {user}, false);
    try {
        record->GetAttachments().Delete(0);
        ADD_FAILURE() << "removed without L";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Access denied.");
    }
    EXPECT_EQ(record->GetAttachments().Count(), 2);

    base.SetLogonState("al", "IUDL", {owner}, false);
    // Taken after the refused attempt, so only the owner's deletion is looked at.
    const int from = base.ChangesLog().Count();
    record->GetAttachments().Delete(1);
    ASSERT_EQ(record->GetAttachments().Count(), 1);
    EXPECT_EQ(base.Archive().Count(), 1);
    const auto entries = Entries(from, fcAttachment);
    ASSERT_EQ(entries.size(), 1u);
    // The record remains, so the removal is logged as an update with the name as the old value.
    ExpectRemoved(*entries[0], caUpdate, "y.png", 0x12);
}

TEST_F(AttachTest, CopyWithinTheDatabaseSharesTheStoredData) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "One"}});
    TPwdFileAttach* source = Attach(record, "x.png", 0x11);
    // Place values as if the container lay in a saved archive: offset 4096, 300 stored bytes and a
    // 20-byte header.
    source->Offset = 4096;
    source->StoredSize = 300;
    source->HeaderLength = 20;
    TPwdFolder* folder = test::AddFolder(base, "Docs");
    TPwdPassword* copy = test::AddRecord(*folder, {{"Title", "Copy"}});
    copy->Edit();
    // Assign between Edit and Post brings the source record's attachments into the copy.
    copy->Assign(*record);
    copy->Post();

    ASSERT_TRUE(copy->HasAttachments());
    const TPwdFileAttach* copied = copy->GetAttachments().GetItem(0);
    EXPECT_EQ(copied->Name, "x.png");
    EXPECT_EQ(copied->Offset, 4096);
    EXPECT_EQ(copied->StoredSize, 300);
    // A copy in the tree is a new attachment of the archive.
    EXPECT_FALSE(SameGuid(copied->Guid, source->Guid));
    EXPECT_EQ(base.Archive().Count(), 2);
}

// ---------------------------------------------------------------------------------------------
// The archive in the file

TEST_F(AttachTest, WithoutAttachmentsTheFileEndsInTheEmptyIndexAndTheTrailer) {
    test::AddRecord(base, {{"Title", "Bank"}});
    TMemoryStream content;
    // WriteToStream writes only the content part. Its size marks where the archive starts in the
    // full save.
    base.WriteToStream(content);
    TMemoryStream whole;
    base.SaveToStream(whole);
    const std::string file = StreamBytes(whole);
    const std::size_t start = static_cast<std::size_t>(content.Size());
    ASSERT_GE(file.size(), start);
    // zlib of FF FF FF FF at the default level, then the marker, D = 12 + 14 - 14 and I = 12.
    const std::string index("\x78\x9c\xfb\xff\xff\xff\x7f\x00\x09\xfa\x03\xfd", 12);
    // The literal must equal zlib's own output, so a zlib that deflates differently fails here
    // rather than in the comparison below.
    EXPECT_EQ(index, Deflate(std::string(4, '\xFF')));
    // With no containers the distance equals the index length, 12 and 12. The tail is therefore 12
    // + 6 + 8 = 26 bytes after the content part.
    EXPECT_EQ(test::Hex(file.data() + start, file.size() - start),
              test::Hex((index + kMarker + Le32(12) + Le32(12)).data(), 12 + 6 + 8));
}

/// A database file with two records carrying three attachments whose containers stand in as
/// plain bytes, the archive written by hand.
class ArchiveFileTest : public AttachTest {
protected:
    // Builds the file by hand: the database's content part, then three runs of letters as
    // containers, the index, the marker and both lengths. base itself is never saved to this file.
    ArchiveFileTest() {
        TPwdPassword* one = test::AddRecord(base, {{"Title", "One"}});
        TPwdPassword* two = test::AddRecord(base, {{"Title", "Two"}});
        // GUID bytes 0x90, 0x10 and 0x40 are added out of order, so the order in the index must
        // come from the GUIDs and not from adding.
        Attach(one, "late", 0x90);
        Attach(one, "early", 0x10);
        Attach(two, "middle", 0x40);
        TMemoryStream content;
        base.WriteToStream(content);
        // Containers in GUID order: early 7 bytes, middle 5, late 3.
        const std::string containers =
            "EEEEEEE"
            "MMMMM"
            "LLL";
        // The leading word, then one 14-byte entry per container: a zero 16-bit field, the offset,
        // the stored size and header length 20. The offsets 0, 7 and 12 are running sums of the
        // sizes 7 and 5.
        std::string plain = Le32(0xFFFFFFFF);
        plain += Le16(0) + Le32(0) + Le32(7) + Le32(20);
        plain += Le16(0) + Le32(7) + Le32(5) + Le32(20);
        plain += Le16(0) + Le32(12) + Le32(3) + Le32(20);
        const std::string index = Deflate(plain);
        // The distance back to the archive start covers the containers and the index: 15 plus the
        // index length.
        archive = containers + index + kMarker;
        archive += Le32(static_cast<std::uint32_t>(containers.size() + index.size())) +
                   Le32(static_cast<std::uint32_t>(index.size()));
        fileName = folder.File("base.qv");
        std::ofstream out(fileName, std::ios::binary);
        const std::string head = StreamBytes(content);
        out << head << archive;
    }

    // A second database opened from the written file, separate from base.
    std::unique_ptr<TPwdBase> OpenCopy() {
        auto opened = std::make_unique<TPwdBase>();
        opened->SetFileName(fileName);
        opened->OpenWithPassword("db");
        return opened;
    }

    /// OpenCopy, collecting the messages the open shows (text and flags).
    std::unique_ptr<TPwdBase> OpenCopyShowing(std::vector<std::pair<std::string, int>>& shown) {
        // Captures shown by reference. Returning 1 answers each message.
        PwdMessageHook = [&](const std::string& text, int flags) {
            shown.emplace_back(text, flags);
            return 1;
        };
        // Unhooks on every exit, including when the open throws, so no later message writes into a
        // vector that has gone out of scope.
        const TFinally unhook([] { PwdMessageHook = nullptr; });
        return OpenCopy();
    }

    // Searches the archive by name, one by one. A miss is reported as a test failure and gives
    // null.
    TPwdFileAttach* Find(TPwdBase& db, const std::string& name) {
        for (int i = 0; i < db.Archive().Count(); ++i) {
            if (db.Archive().GetItem(i)->Name == name) return db.Archive().GetItem(i);
        }
        ADD_FAILURE() << name;
        return nullptr;
    }

    TempFolder folder;
    std::string fileName;
    std::string archive;
};

TEST_F(ArchiveFileTest, OpeningReadsTheIndexInGuidOrder) {
    auto db = OpenCopy();
    EXPECT_TRUE(db->Archive().HasArchive);
    EXPECT_FALSE(db->Archive().IndexUnreadable);
    const std::string file = ReadAll(fileName);
    // ArchiveStart is an absolute file position: the file size minus the archive size.
    EXPECT_EQ(db->Archive().ArchiveStart, static_cast<std::int64_t>(file.size() - archive.size()));
    const TPwdFileAttach* late = Find(*db, "late");
    EXPECT_EQ(late->Offset, 12);
    EXPECT_EQ(late->StoredSize, 3);
    // RecordStoredSize, 2000 + 0x90 in the record's data, is replaced by the 3 from the index.
    EXPECT_EQ(late->RecordStoredSize, 3);
    EXPECT_EQ(late->HeaderLength, 20);
    EXPECT_EQ(Find(*db, "early")->Offset, 0);
    EXPECT_EQ(Find(*db, "middle")->StoredSize, 5);
}

TEST_F(ArchiveFileTest, SavingWithoutChangesKeepsTheArchiveBytes) {
    auto db = OpenCopy();
    // An unchanged archive is carried over byte for byte, on a repeated save as well.
    db->Save();
    EXPECT_EQ(ArchiveOf(ReadAll(fileName)), archive);
    db->Save();
    EXPECT_EQ(ArchiveOf(ReadAll(fileName)), archive);
}

TEST_F(ArchiveFileTest, ChangedArchiveCopiesTheRemainingContainersInGuidOrder) {
    auto db = OpenCopy();
    auto* one = static_cast<TPwdPassword*>(db->GetItems().GetItem(0));
    // Deleting "early", the first container, forces the archive to be written anew.
    one->GetAttachments().Delete(one->GetAttachments().IndexOfGuid(GuidOf(0x10)));
    EXPECT_TRUE(db->Archive().Changed);
    db->Save();
    const std::string written = ArchiveOf(ReadAll(fileName));
    ASSERT_GE(written.size(), 8u + 14u);
    // The remaining containers, "middle" then "late", now start at offset 0.
    EXPECT_EQ(written.substr(0, 8), "MMMMMLLL");
    std::string plain = Le32(0xFFFFFFFF);
    // Offsets 0 and 5, sizes 5 and 3: the running sums start again without the deleted 7 bytes.
    plain += Le16(0) + Le32(0) + Le32(5) + Le32(20);
    plain += Le16(0) + Le32(5) + Le32(3) + Le32(20);
    EXPECT_EQ(test::Hex(IndexOf(written).data(), IndexOf(written).size()), test::Hex(plain.data(), plain.size()));
    EXPECT_FALSE(db->Archive().Changed);
    // After the save, the in-memory offsets follow the new archive.
    EXPECT_EQ(Find(*db, "late")->Offset, 5);

    // The saved file opens with the new places.
    auto again = OpenCopy();
    EXPECT_EQ(Find(*again, "late")->Offset, 5);
    EXPECT_EQ(Find(*again, "middle")->Offset, 0);
}

TEST_F(ArchiveFileTest, AContainerWithoutStoredSizeIsNotCopied) {
    auto db = OpenCopy();
    // With no stored size and Changed set, the save has to copy the container and refuses.
    Find(*db, "middle")->StoredSize = 0;
    db->Archive().Changed = true;
    try {
        db->Save();
        ADD_FAILURE() << "saved";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "StoredSize is 0.");
    }
}

TEST_F(ArchiveFileTest, AnUnreadableIndexWarnsAndKeepsItsAttachmentsFromBeingSaved) {
    std::string file = ReadAll(fileName);
    // The first byte of the 6-byte marker, which starts 14 bytes from the end.
    file[file.size() - 14] = 'X';  // the marker
    std::ofstream(fileName, std::ios::binary | std::ios::trunc) << file;
    std::vector<std::pair<std::string, int>> shown;
    std::unique_ptr<TPwdBase> db = OpenCopyShowing(shown);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].second, 48);
    EXPECT_EQ(shown[0].first, "Error while reading the file archive part of the database '" + fileName +
                                  "'.\nInvalid database signature.\r" + fileName);
    EXPECT_TRUE(db->IsOpen());
    // The attachments keep their descriptions from the record data but get no place from the
    // unreadable index.
    EXPECT_EQ(Find(*db, "late")->StoredSize, 0);

    // The old file stays as it was rather than lose or mix up the attachments.
    try {
        db->Save();
        ADD_FAILURE() << "saved";
    } catch (const Exception& e) {
        EXPECT_EQ(e.what(), "The attachments of the database '" + fileName +
                                "' could not be read when it was opened; it cannot be saved with them.");
    }
    // The refused save leaves the file untouched, byte for byte.
    EXPECT_EQ(ReadAll(fileName), file);

    // Without attachments the database saves, with a sound archive.
    for (TPwdItem* item : db->GetItems()) static_cast<TPwdPassword*>(item)->GetAttachments().Clear();
    db->Save();
    auto again = OpenCopy();
    // The new save writes a fresh archive that is sound but empty.
    EXPECT_TRUE(again->Archive().HasArchive);
    EXPECT_EQ(again->Archive().Count(), 0);
}

// A byte changed inside the compressed index is said when the database opens, once, naming the
// database and in the program's words rather than zlib's.
TEST_F(ArchiveFileTest, ADamagedIndexIsSaidAtOpenNamingTheDatabase) {
    std::string file = ReadAll(fileName);
    // Only the low byte of the index length is read. That is enough because the 46-byte plain
    // index deflates to at most compressBound(46) = 59 bytes.
    const std::size_t indexLength = static_cast<std::uint8_t>(file[file.size() - 4]);
    // Flips bits in the fourth byte of the compressed index.
    file[file.size() - 14 - indexLength + 4] ^= 0x5A;
    std::ofstream(fileName, std::ios::binary | std::ios::trunc) << file;
    std::vector<std::pair<std::string, int>> shown;
    std::unique_ptr<TPwdBase> db = OpenCopyShowing(shown);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first,
              "Error while reading the file archive part of the database '" + fileName + "'.\nThe data is damaged.");
    EXPECT_TRUE(db->IsOpen());
    EXPECT_TRUE(db->Archive().IndexUnreadable);
}

TEST_F(ArchiveFileTest, DamagedIndexPlacesAreRefused) {
    // An index whose offset points beyond the archive.
    std::string file = ReadAll(fileName);
    const std::string head = file.substr(0, file.size() - archive.size());
    const std::string containers =
        "EEEEEEE"
        "MMMMM"
        "LLL";
    std::string plain = Le32(0xFFFFFFFF);
    plain += Le16(0) + Le32(0) + Le32(7) + Le32(20);
    plain += Le16(0) + Le32(7) + Le32(5) + Le32(20);
    // Offset 12 plus size 300 reaches 312, beyond the 15 container bytes.
    plain += Le16(0) + Le32(12) + Le32(300) + Le32(20);
    const std::string index = Deflate(plain);
    // Writes the original content part followed by the new archive.
    std::ofstream(fileName, std::ios::binary | std::ios::trunc)
        << head << containers << index << kMarker << Le32(static_cast<std::uint32_t>(containers.size() + index.size()))
        << Le32(static_cast<std::uint32_t>(index.size()));
    std::vector<std::pair<std::string, int>> shown;
    auto db = OpenCopyShowing(shown);
    // The bad index is reported once, as a whole.
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_TRUE(db->Archive().IndexUnreadable);
    // No attachment keeps a place from the half-read index.
    EXPECT_EQ(Find(*db, "early")->StoredSize, 0);
}

// ---------------------------------------------------------------------------------------------
// Contents

/// A saved database whose record "Docs" carries attachments with real contents.
class ContentTest : public AttachTest {
protected:
    // Each test saves to content.qv in its own temporary folder.
    ContentTest() { fileName = folder.File("content.qv"); }

    TPwdFileAttach* AddContent(TPwdPassword* record, const std::string& name, const std::string& data) {
        return test::AddContent(*record, name, data);
    }
    static std::string Read(TPwdFileAttach& attach) { return test::ReadContent(attach); }

    std::unique_ptr<TPwdBase> Open(const std::string& password) {
        // The saving database holds its file while it is open.
        if (base.FileName() == fileName) base.Close();
        auto opened = std::make_unique<TPwdBase>();
        opened->SetFileName(fileName);
        opened->OpenWithPassword(password);
        return opened;
    }

    static TPwdFileAttach* Named(TPwdBase& db, const std::string& name) {
        for (int i = 0; i < db.Archive().Count(); ++i) {
            if (db.Archive().GetItem(i)->Name == name) return db.Archive().GetItem(i);
        }
        ADD_FAILURE() << name;
        return nullptr;
    }

    TempFolder folder;
    std::string fileName;
};

TEST_F(ContentTest, ContentsSurviveSavingAndOpening) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    // A 200000-byte content, far larger than the others, saved together with a 5-byte one and an
    // empty one.
    const std::string big(200000, 'x');
    TPwdFileAttach* first = AddContent(record, "big.bin", big);
    AddContent(record, "small.txt", "hello");
    AddContent(record, "empty", "");
    // Not yet saved, the data sits in a private folder of this process.
    ASSERT_NE(first->TempFile(), nullptr);
    const std::string temp = first->TempFile()->FileName;
    struct stat info {};
    // The directory holding the temporary file must be open to its owner only, mode 0700.
    ASSERT_EQ(::stat(temp.substr(0, temp.rfind('/')).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(Read(*first), big);
    EXPECT_TRUE(base.Modified());

    base.SaveToFile(fileName);
    // After the save the content lives in the archive: the temporary file is dropped and removed
    // from disk, yet Read still returns it.
    EXPECT_EQ(first->TempFile(), nullptr);
    EXPECT_NE(::access(temp.c_str(), F_OK), 0);
    EXPECT_EQ(Read(*first), big);

    auto db = Open("db");
    EXPECT_EQ(Read(*Named(*db, "big.bin")), big);
    EXPECT_EQ(Read(*Named(*db, "small.txt")), "hello");
    EXPECT_EQ(Read(*Named(*db, "empty")), "");

    // The index lists them by GUID, whatever the order in the record.
    const std::string index = IndexOf(ArchiveOf(ReadAll(fileName)));
    // Four leading bytes plus three 14-byte entries, 46 bytes in all.
    ASSERT_EQ(index.size(), 4u + 3 * 14);
    std::vector<TPwdFileAttach*> sorted = db->Archive().SortedByGuid();
    // Entry i must match the i-th attachment in GUID order, each with header length 20.
    for (std::size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(index.substr(4 + 14 * i, 14), Le16(0) + Le32(static_cast<std::uint32_t>(sorted[i]->Offset)) +
                                                    Le32(static_cast<std::uint32_t>(sorted[i]->StoredSize)) + Le32(20));
    EXPECT_EQ(sorted[0]->Offset, 0);

    // Saving twice without changes writes the same archive.
    const std::string before = ArchiveOf(ReadAll(fileName));
    db->Save();
    db->Save();
    EXPECT_EQ(ArchiveOf(ReadAll(fileName)), before);
}

TEST_F(ContentTest, ReplacingContentKeepsTheOthers) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "first version");
    AddContent(record, "b", "bbb");
    base.SaveToFile(fileName);
    auto db = Open("db");
    // Only "a" changes, so "b" must be copied over unchanged.
    test::ReplaceContent(*Named(*db, "a"), "second");
    EXPECT_TRUE(db->Archive().Changed);
    db->Save();
    auto again = Open("db");
    EXPECT_EQ(Read(*Named(*again, "a")), "second");
    EXPECT_EQ(Read(*Named(*again, "b")), "bbb");
}

TEST_F(ContentTest, AStatedSizeOtherThanTheDescriptionsIsRefused) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "12345");
    base.SaveToFile(fileName);
    auto db = Open("db");
    // A stated size of 4 against 5 stored bytes: the read compares the two and refuses.
    Named(*db, "a")->Size = 4;
    EXPECT_EQ(test::ErrorText([&] { Read(*Named(*db, "a")); }), "Incorrect attachment size.");
}

TEST_F(ContentTest, OpeningNeedsSAndSettingNeedsL) {
    const TGuid reader = NewGuid();
    const TGuid adder = NewGuid();
    TPwdFolder* docs = test::AddFolder(base, "Docs");
    docs->SetInheritsPermissions(false);
    // S goes to the reader and L to the adder only, on a folder that ignores inherited rights.
    docs->Permissions()->Add(reader, "S", "");
    docs->Permissions()->Add(adder, "L", "");
    TPwdPassword* record = test::AddRecord(*docs, {{"Title", "Docs"}});
    TPwdFileAttach* attach = AddContent(record, "a", "data");

    base.SetLogonState("adder", "L", {adder}, false);
    // L alone lets the adder add, as the 4-byte "more" shows, but not read.
    EXPECT_EQ(test::ErrorText([&] { Read(*attach); }), "Access denied.");
    EXPECT_EQ(AddContent(record, "b", "more")->Size, 4);

    base.SetLogonState("reader", "S", {reader}, false);
    EXPECT_EQ(Read(*attach), "data");
    TMemoryStream source;
    // S lets the reader read but not set content, even from an empty source.
    EXPECT_EQ(test::ErrorText([&] { attach->SetContent(source, 0); }), "Access denied.");
}

TEST_F(ContentTest, APasswordChangeEnciphersEveryContainerAnew) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "secret data");
    base.SaveToFile(fileName);
    auto db = Open("db");
    // A new password marks every container to be enciphered anew at the next save.
    db->SetPassword("new password");
    EXPECT_TRUE(db->Archive().Reencrypt);
    db->Save();

    auto reopened = Open("new password");
    TPwdFileAttach* attach = Named(*reopened, "a");
    EXPECT_EQ(Read(*attach), "secret data");
    // The container itself is readable under the new password only.
    const std::string archive = ArchiveOf(ReadAll(fileName));
    const auto readContainer = [&](const char* password) {
        TMemoryStream file;
        file.WriteBuffer(archive.data() + attach->Offset, static_cast<std::size_t>(attach->StoredSize));
        file.SetPosition(0);
        TCryptStream content(file, password, std::string(), false);
        // Skips the 20-byte header; the next Int32 is the plain length, 11 for "secret data".
        content.Skip(20);
        return content.ReadInt32();
    };
    EXPECT_EQ(readContainer("new password"), 11);
    EXPECT_EQ(test::ErrorText([&] { readContainer("db"); }), "The password is incorrect.");
}

TEST_F(ContentTest, ACopyFromAnotherDatabaseIsEncipheredForThisOne) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "carried over");

    TPwdBase other;
    other.SetPassword("other key");
    TPwdPassword* copy = test::AddRecord(other, {{"Title", "Copy"}});
    copy->Edit();
    // Copies the attachment across databases that use different passwords.
    copy->Assign(*record);
    copy->Post();
    ASSERT_TRUE(copy->HasAttachments());
    EXPECT_EQ(Read(*copy->GetAttachments().GetItem(0)), "carried over");
    const std::string otherFile = folder.File("other.qv");
    // Saving must encipher the carried content under "other key", as reopening with that key
    // shows.
    other.SaveToFile(otherFile);

    TPwdBase opened;
    opened.SetFileName(otherFile);
    opened.OpenWithPassword("other key");
    ASSERT_EQ(opened.Archive().Count(), 1);
    EXPECT_EQ(Read(*opened.Archive().GetItem(0)), "carried over");
}

TEST_F(ContentTest, ACipherListChangeEnciphersEveryContainerAnew) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "under one cipher");
    base.SaveToFile(fileName);
    auto db = Open("db");
    const std::string oldArchive = ArchiveOf(ReadAll(fileName));
    // A one-entry cipher list, different from the default one.
    db->SetCipherList(std::string(1, '\x05'));
    EXPECT_TRUE(db->Archive().Reencrypt);
    db->Save();
    // The flag clears once the save has enciphered every container anew.
    EXPECT_FALSE(db->Archive().Reencrypt);
    EXPECT_NE(ArchiveOf(ReadAll(fileName)), oldArchive);
    auto again = Open("db");
    TPwdFileAttach* attach = Named(*again, "a");
    EXPECT_EQ(Read(*attach), "under one cipher");
    const std::string archive = ArchiveOf(ReadAll(fileName));
    TMemoryStream file;
    file.WriteBuffer(archive.data() + attach->Offset, static_cast<std::size_t>(attach->StoredSize));
    file.SetPosition(0);
    TCryptStream content(file, "db", std::string(), false);
    // Past the 20-byte header, the stream's cipher list shows which ciphers enciphered the
    // container.
    content.Skip(20);
    EXPECT_EQ(content.CipherList(), std::string(1, '\x05'));
}

TEST_F(ContentTest, EqualGuidsKeepTheirOwnContents) {
    TPwdPassword* first = test::AddRecord(base, {{"Title", "First"}});
    TPwdPassword* second = test::AddRecord(base, {{"Title", "Second"}});
    // Added in the opposite order of the tree, with one GUID.
    TPwdFileAttach* late = AddContent(second, "second's", "data of the second record");
    TPwdFileAttach* early = AddContent(first, "first's", "first");
    // Both now carry one GUID, so the index holds two equal keys and each record must still get
    // its own container back.
    early->Guid = late->Guid;
    base.SaveToFile(fileName);
    auto db = Open("db");
    // Records keep tree order: "First" at 0 and "Second" at 1.
    auto* one = static_cast<TPwdPassword*>(db->GetItems().GetItem(0));
    auto* two = static_cast<TPwdPassword*>(db->GetItems().GetItem(1));
    EXPECT_EQ(Read(*one->GetAttachments().GetItem(0)), "first");
    EXPECT_EQ(Read(*two->GetAttachments().GetItem(0)), "data of the second record");
}

TEST_F(ContentTest, AReloadFromAnotherFileKeepsItsContents) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "from the other copy");
    const std::string otherFile = folder.File("other.qv");
    // The other file holds the attachment; base is then closed.
    base.SaveToFile(otherFile);
    base.Close();
    {
        TPwdBase own;
        own.SetPassword("db");
        test::AddRecord(own, {{"Title", "Own"}});
        // content.qv holds a database with no attachments at all.
        own.SaveToFile(fileName);
    }
    auto db = Open("db");
    db->ReloadFrom(otherFile);
    ASSERT_EQ(db->Archive().Count(), 1);
    // The reloaded content sits in a temporary file, so the archive has to be written anew.
    EXPECT_NE(db->Archive().GetItem(0)->TempFile(), nullptr);
    EXPECT_TRUE(db->Archive().Changed);
    ::unlink(otherFile.c_str());
    db->Save();
    auto again = Open("db");
    EXPECT_EQ(Read(*Named(*again, "a")), "from the other copy");
}

/// Counts written bytes without keeping them; after the first write it stands 3 GB further on.
class TFarStream final : public TStream {
public:
    // Reading gives nothing; only the positions matter.
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t count) override {
        m_position += static_cast<std::int64_t>(count);
        // The first write jumps 3 << 30 = 3221225472 bytes ahead, so every later position lies
        // past 32 bits.
        if (!m_jumped) m_position += 3LL << 30;
        m_jumped = true;
        return count;
    }
    // soEnd matches neither check and leaves the position as it is.
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        if (origin == TSeekOrigin::soBeginning) m_position = offset;
        if (origin == TSeekOrigin::soCurrent) m_position += offset;
        return m_position;
    }

private:
    std::int64_t m_position = 0;
    bool m_jumped = false;
};

TEST_F(ContentTest, OffsetsBeyondThirtyTwoBitsAreRefused) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "one");
    AddContent(record, "b", "two");
    TFarStream far;
    // Writing the archive fails because the second container's offset exceeds 32 bits.
    EXPECT_EQ(test::ErrorText([&] { base.Archive().WriteTo(far); }), res::pwdbase::sAttachmentTooLarge);
    TMemoryStream source;
    // Size 1 << 31 = 2147483648 is one above the largest signed 32-bit value.
    EXPECT_EQ(test::ErrorText([&] { record->GetAttachments().GetItem(0)->SetContent(source, 1LL << 31); }),
              res::pwdbase::sAttachmentTooLarge);
}

// --- the archive's file and its bookkeeping across saves

/// Text that zlib cannot shrink much, so a container is mostly its data.
std::string Prose(std::size_t size, unsigned seed) {
    // Seeded, so each seed gives the same text on every run.
    std::mt19937 random(seed);
    const char* words[] = {"vault ", "key ", "record ", "river ", "stone ", "lamp ", "seven ", "north "};
    std::string text;
    while (text.size() < size) text += words[random() % 8];
    // Trimmed to exactly size bytes, which may cut the last word.
    text.resize(size);
    return text;
}

TEST_F(ContentTest, FlippedBitsInAContainerNeverReadBackAsOtherContent) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    // Letters in no pattern: the zlib stream fills most of the container's first block.
    std::mt19937 random(1);
    std::string text(6000, ' ');
    // Letters from a seeded generator, so the container is the same on every run.
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    AddContent(record, "a.txt", text);
    base.SaveToFile(fileName);
    auto db = Open("db");
    TPwdFileAttach& attach = *Named(*db, "a.txt");
    // An absolute file position, so the bytes can be changed in place through pread and pwrite.
    const std::int64_t start = db->Archive().ArchiveStart + attach.Offset;
    const int fd = ::open(fileName.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int refused = 0, flips = 0;
    // One bit in every seventh byte of the container, each flipped alone.
    for (std::int64_t at = start; at < start + attach.StoredSize; at += 7, ++flips) {
        std::uint8_t byte = 0;
        ASSERT_EQ(::pread(fd, &byte, 1, at), 1);
        // The bit flipped is chosen by the position, at % 8.
        const std::uint8_t flipped = byte ^ static_cast<std::uint8_t>(1u << (at % 8));
        ASSERT_EQ(::pwrite(fd, &flipped, 1, at), 1);
        std::string back;
        bool failed = false;
        try {
            back = Read(attach);
        } catch (const Exception& e) {
            failed = true;
            // The container is under the database's own password: what fails is damage.
            EXPECT_NE(std::string(e.what()), "The password is incorrect.") << "a flip at offset " << at - start;
        }
        // Restored before the next flip, so each flip is tested alone.
        ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
        // A read that succeeds despite the flip must return exactly the original text.
        if (failed)
            ++refused;
        else
            ASSERT_EQ(back, text) << "a flip at offset " << at - start << " read back as other content";
    }
    ::close(fd);
    EXPECT_GT(refused, flips / 4);  // the rest fell into the first block's padding
    EXPECT_EQ(Read(attach), text);
}

// A byte changed inside an attachment's enciphered data cannot be seen before the attachment is
// read (reading every attachment at each open would cost their whole size): its first read, and a
// save that enciphers it anew, say that it is damaged, naming it and its database, and never that
// the password is wrong.
TEST_F(ContentTest, ADamagedContainerIsSaidAtItsFirstReadNamingTheDatabase) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    // 6000 letters in no pattern: a zlib stream of about 3700 bytes, at the end of the 8192-byte
    // first block since the block is stored reversed; its random padding comes first.
    std::mt19937 random(3);
    std::string text(6000, ' ');
    for (char& c : text) c = static_cast<char>('a' + random() % 26);
    AddContent(record, "a.txt", text);
    AddContent(record, "b.txt", "the other one");
    base.SaveToFile(fileName);
    std::int64_t blockEnd = 0;
    {
        auto db = Open("db");
        const TPwdFileAttach& attach = *Named(*db, "a.txt");
        // The head of eight cipher ids, Lm and the first block's length, then that one block.
        ASSERT_EQ(attach.StoredSize, 1 + 8 + 4 + 4 + 8192);
        // The file position just past the container's single block.
        blockEnd = db->Archive().ArchiveStart + attach.Offset + attach.StoredSize;
    }
    const std::string good = ReadAll(fileName);
    const std::string damaged = "The attachment \"a.txt\" of the database '" + fileName + "' is damaged.";
    struct Change {
        const char* where;
        std::int64_t before;  // bytes before the end of the first block
        std::uint8_t mask;
        bool readsBack;
    };
    // Offsets counted back from the block's end: 3, 1800 and 3600 fall inside the zlib stream, and
    // 8000 falls in the padding before it.
    const Change changes[] = {
        {"the stream's first bytes", 3, 0x01, false},
        {"the middle of the stream", 1800, 0x5A, false},
        {"near the stream's end", 3600, 0x80, false},
        {"the padding before it", 8000, 0xFF, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.where);
        // Each change starts from the good file, so only one byte differs.
        std::string file = good;
        file[static_cast<std::size_t>(blockEnd - change.before)] ^= static_cast<char>(change.mask);
        std::ofstream(fileName, std::ios::binary | std::ios::trunc) << file;
        int shown = 0;
        PwdMessageHook = [&](const std::string&, int) {
            ++shown;
            return 1;
        };
        auto db = Open("db");
        PwdMessageHook = nullptr;
        // Opening reads no container, so nothing is reported yet.
        EXPECT_EQ(shown, 0);
        // The other attachment reads correctly whatever the damage.
        EXPECT_EQ(Read(*Named(*db, "b.txt")), "the other one");
        if (change.readsBack) {
            EXPECT_EQ(Read(*Named(*db, "a.txt")), text);
            continue;
        }
        EXPECT_EQ(test::ErrorText([&] { Read(*Named(*db, "a.txt")); }), damaged);
        // A save that must read it to encipher it anew stops with the same words.
        db->SetPassword("new password");
        EXPECT_EQ(test::ErrorText([&] { db->Save(); }), damaged);
    }
}

TEST_F(ContentTest, AReaderKeepsItsVersionWhenAnotherProgramSaves) {
    // Shared mode is set before the first save.
    base.SetShared(true);
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "a", "alpha content");
    base.SaveToFile(fileName, true);
    base.Close();

    auto reader = Open("db");
    {
        // Another program writes a file whose archive lies elsewhere and holds other bytes.
        auto writer = Open("db");
        // The writer locks before changing the shared database and unlocks after its save.
        ASSERT_TRUE(writer->Lock(1));
        // A longer description grows the content part, so the writer's archive starts at another
        // position.
        writer->SetDescription(Prose(5000, 2));
        auto* docs = static_cast<TPwdPassword*>(writer->GetItems().GetItem(0));
        AddContent(docs, "b", Prose(4000, 3));
        writer->Save();
        writer->Unlock();
    }
    // The reader reads from the version it opened, not from the writer's file.
    EXPECT_EQ(Read(*Named(*reader, "a")), "alpha content");

    // Its next save copies the archive of the version it read.
    ASSERT_TRUE(reader->Lock(1));
    reader->SetDescription("reader's");
    reader->Save();
    reader->Unlock();
    auto again = Open("db");
    EXPECT_EQ(again->Description(), "reader's");
    EXPECT_EQ(Read(*Named(*again, "a")), "alpha content");
}

TEST_F(ContentTest, ASaveFailingAfterItsRenameKeepsTheArchiveInStep) {
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    AddContent(record, "kept", "unchanged container");
    AddContent(record, "new", "first");
    base.SaveToFile(fileName);
    auto db = Open("db");
    // The content part grows, so the archive starts further on in the new file.
    db->SetDescription(Prose(6000, 4));
    test::ReplaceContent(*Named(*db, "new"), "second version");

    // Throws when the save reaches SyncFolder.
    PwdSaveStepHook = [](TPwdSaveStep step) {
        if (step == TPwdSaveStep::SyncFolder) throw Exception("injected failure");
    };
    EXPECT_EQ(test::ErrorText([&] { db->Save(); }), "injected failure");
    // Cleared so that the next save runs through.
    PwdSaveStepHook = nullptr;
    // After the failed save, the unchanged container must still be found where the database now
    // expects it.
    EXPECT_EQ(Read(*Named(*db, "kept")), "unchanged container");
    db->Save();
    auto again = Open("db");
    EXPECT_EQ(Read(*Named(*again, "kept")), "unchanged container");
    EXPECT_EQ(Read(*Named(*again, "new")), "second version");
}

TEST_F(ContentTest, SharedContainersReadAndAreWrittenAnewInStep) {
    // Two attachments whose data shares one container, as older writers stored them: the
    // headers of both, filler up to the header length, then each one's length and data.
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    const std::string first = "first of the chain", second = "the second one, a little longer";
    TPwdFileAttach* one = AddContent(record, "one", first);
    TPwdFileAttach* two = AddContent(record, "two", second);
    // GUIDs 0x20 and 0x30 put "one" before "two" in the index.
    one->Guid = GuidOf(0x20);
    two->Guid = GuidOf(0x30);
    TMemoryStream content;
    base.WriteToStream(content);

    constexpr std::int32_t kHeaderLength = 48;
    TMemoryStream shared;
    {
        TCryptStream out(shared, "db", base.CipherList(), false);
        for (int i = 0; i < 2; ++i) {
            // Each header is an Int32, 0x11 for the first and 0x22 for the second, followed by 16
            // bytes whose first byte is 1 or 2.
            out.WriteInt32(0x11 * (i + 1));
            const std::uint8_t values[16] = {static_cast<std::uint8_t>(i + 1)};
            out.WriteData(values, sizeof values);
        }
        // 2 × (4 + 16) = 40 header bytes; 8 zero bytes fill up to the header length of 48.
        const std::uint8_t filler[kHeaderLength - 40] = {};
        out.WriteData(filler, sizeof filler);
        for (const std::string* data : {&first, &second}) {
            out.WriteInt32(static_cast<std::int32_t>(data->size()));
            out.WriteData(data->data(), data->size());
        }
        // Completes the enciphered stream before its bytes are taken.
        out.Finish();
    }
    const std::string container = StreamBytes(shared);
    // Leading words, the third being the header length 48, then one entry for each attachment.
    std::string plain = Le32(0) + Le32(0) + Le32(kHeaderLength) + Le32(0xFFFFFFFF);
    plain += Le16(1) + Le32(1);  // one, first of the chain
    plain += Le16(2) + Le32(1);  // two
    const std::string index = Deflate(plain);
    std::string archive = container + index + kMarker;
    archive += Le32(static_cast<std::uint32_t>(container.size() + index.size())) +
               Le32(static_cast<std::uint32_t>(index.size()));
    {
        std::ofstream out(fileName, std::ios::binary);
        out << StreamBytes(content) << archive;
    }

    auto db = Open("db");
    // Both attachments point to one container.
    EXPECT_EQ(Named(*db, "two")->SharedCount, 2);
    EXPECT_EQ(Read(*Named(*db, "one")), first);
    EXPECT_EQ(Read(*Named(*db, "two")), second);
    // The first save gives each its own container; the second copies them from where the first
    // put them.
    for (int save = 1; save <= 2; ++save) {
        SCOPED_TRACE(save);
        db->Save();
        // After a save, no attachment shares a container any more.
        EXPECT_EQ(Named(*db, "one")->SharedCount, 0);
        auto again = Open("db");
        EXPECT_EQ(Read(*Named(*again, "one")), first);
        EXPECT_EQ(Read(*Named(*again, "two")), second);
        TPwdFileAttach* reread = Named(*again, "two");
        // Each container must keep its own header: "two" reads 0x22 and 2.
        reread->LoadHeader();
        EXPECT_EQ(reread->HeaderValue1, 0x22);
        EXPECT_EQ(reread->HeaderValue2[0], 2);
    }
}

TEST_F(ContentTest, AFailedCopyLeavesNoPlainDataInFreedMemory) {
    if (!test::FreedHolding::Available()) GTEST_SKIP() << "needs the sanitizer's allocator hooks";
    TPwdPassword* record = test::AddRecord(base, {{"Title", "Docs"}});
    std::mt19937 random(5);
    std::string data(200000, '\0');
    // Random bytes, so the marker taken below is unlikely to occur anywhere else.
    for (char& c : data) c = static_cast<char>(random());
    TPwdFileAttach* source = AddContent(record, "big", data);
    // Cut the stored container short: the copy fails in its third 64 KiB of plain data, while
    // its buffer still holds the end of the second.
    ASSERT_EQ(::truncate(source->TempFile()->FileName.c_str(), 150000), 0);

    TPwdBase other;
    other.SetPassword("other key");
    TPwdPassword* copy = test::AddRecord(other, {{"Title", "Copy"}});
    TPwdFileAttach* target = copy->GetAttachments().Add(true);
    // 32 bytes starting 100 before the end of the second 64 KiB: data offsets 130972 to 131003.
    const std::string marker = data.substr(2 * 65536 - 100, 32);
    {
        test::FreedHolding freed(marker);
        // Assign throws when the shortened container runs out.
        EXPECT_THROW(target->Assign(*source, false), Exception);
        EXPECT_FALSE(freed.Overflowed());
        // The watch must not overflow and must find the marker in no freed memory it checked.
        EXPECT_EQ(freed.Found(), 0);
    }
}

}  // namespace
}  // namespace qv
