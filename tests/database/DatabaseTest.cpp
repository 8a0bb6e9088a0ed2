// The database object: the content table of a file (by a hand-written file and by a full round
// trip through save, close and open), opening without the password, closing, reloading, the
// settings list and the master state, rights-derived state, progress reporting, and damaged files.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/ByteHelpers.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::Bytes;
using test::Cat;
using test::Le32;

// Registering the standard ciphers while this namespace-scope constant is initialised runs the
// call before any test, so every container written or read below finds its ciphers. The constant
// only serves to force that call.
const bool kCiphersRegistered = (RegisterStandardCiphers(), true);
// The one password under which Fill, AddIcon, HandWrittenFile, FileWithRecords and the damage
// tests encrypt, and under which most loads decrypt.
constexpr char kPassword[] = "open sesame";

/// A folder of its own under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place and creates the folder, which is why the
        // pattern is a writable array and not a literal.
        char pattern[] = "/tmp/qv-database-XXXXXX";
        m_path = mkdtemp(pattern);
    }
    // remove_all deletes the folder with every file a test wrote into it, also when an expectation
    // in that test failed.
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    // Only builds the path; the file is created by whoever writes to it.
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

/// Restores the installation's app id after a test sets it.
class ScopedAppId {
public:
    // The global PwdAppId is saved before it is overwritten, so the destructor puts it back and
    // one test's app id cannot change GetMasterAppState in another.
    explicit ScopedAppId(const std::string& id) : m_previous(PwdAppId) { PwdAppId = id; }
    ~ScopedAppId() { PwdAppId = m_previous; }

private:
    std::string m_previous;
};

// Copies Size() bytes from Memory(), the whole buffer, whatever the stream's current position.
Bytes ToBytes(TMemoryStream& stream) {
    const auto* p = stream.Memory();
    return Bytes(p, p + stream.Size());
}

// Resets size and position first so earlier content is dropped. WriteBuffer is skipped for empty
// input, and the final rewind lets LoadFromStream start at the first byte.
void FromBytes(TMemoryStream& stream, const Bytes& bytes) {
    stream.SetSize(0);
    stream.SetPosition(0);
    if (!bytes.empty()) stream.WriteBuffer(bytes.data(), bytes.size());
    stream.SetPosition(0);
}

// Serialises the base into memory as a save would, without a file. WriteToStream throws for a base
// without a password, as SavingWithoutPasswordIsRefused checks.
Bytes Written(TPwdBase& base) {
    TMemoryStream file;
    base.WriteToStream(file);
    return ToBytes(file);
}

/// Loads bytes into base as an open does, under password (empty: the clear part only).
void Load(TPwdBase& base, const Bytes& bytes, std::string_view password) {
    // Only a non-empty password is set. With "" the base keeps the password it already has, so a
    // fresh base reads just the clear part, which the listing tests rely on.
    if (!password.empty()) base.SetPassword(password);
    TMemoryStream file;
    FromBytes(file, bytes);
    base.LoadFromStream(file);
}

using test::AddFolder;
using test::AddRecord;

// Gives the user a fresh GUID, hands ownership to the base's user list and returns the list's
// reference, so callers can disable the user, add memberships or log on with its GUID.
TPwdBaseUser& AddUser(TPwdBase& base, const std::string& name, const std::string& rights, std::uint8_t kind) {
    auto user = std::make_unique<TPwdBaseUser>();
    user->SetName(name);
    user->SetGuid(NewGuid());
    user->SetRights(rights);
    user->SetKind(kind);
    return base.Users().AddUser(std::move(user));
}

/// Own icons as stored: one 2 x 3 icon with a known GUID.
void AddIcon(TPwdBase& base) {
    // 2 x 3 pixels at four bytes each make 24 bytes. Each byte is its index times 11 truncated to
    // eight bits; byte 23, for example, is 253.
    Bytes pixels(2 * 3 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 11);
    // A count of one, a value of 12 + 24, width 2, height 3, the 24 pixel bytes, then sixteen 0xC3
    // bytes as the known GUID that DumpIcons later shows.
    const Bytes stored = Cat({Le32(1), Le32(12 + 24), Le32(2), Le32(3), pixels, Bytes(16, 0xC3)});
    TMemoryStream file;
    // The icon bytes go through a real container write and read, so Icons().ReadFrom sees them as
    // it would in a file. TUpdateScope is held on the base for the read, as during a load.
    test::WriteContainer(file, kPassword, DefaultCipherList(),
                         [&](TCryptStream& w) { w.WriteData(stored.data(), stored.size()); });
    test::ReadContainer(file, kPassword, [&](TCryptStream& r) {
        TPwdBase::TUpdateScope loading(&base);
        base.Icons().ReadFrom(r);
    });
}

// One line per user with every stored field, the password digest in hex included, so equal dumps
// before and after a round trip show the users came back unchanged.
std::string DumpUsers(TPwdBase& base) {
    std::string out;
    for (TPwdBaseUser* u : base.Users()) {
        out += u->Name() + "|" + u->Description() + "|" + u->Rights() + "|" + GuidToString(u->Guid()) + "|" +
               std::to_string(u->Kind()) + "|" + std::to_string(u->Enabled()) + "|" +
               test::Hex(u->GetPasswordDigest().data(), u->GetPasswordDigest().size());
        // The membership list is walked only for users that report memberships or are groups.
        if (u->HasMemberships() || u->IsGroup())
            for (TPwdBaseUser* g : u->GetMemberships()) out += " member:" + g->Name();
        out += "\n";
    }
    return out;
}

// Brackets around the old and new values make an empty value visible in the dump.
std::string DumpLog(TPwdBase& base) {
    std::string out;
    for (int i = 0; i < base.ChangesLog().Count(); ++i) {
        const TPwdBaseChangeRec& e = base.ChangesLog().GetEntry(i);
        out += GuidToString(e.ChangeGroup) + GuidToString(e.ItemGuid) + GuidToString(e.ParentGuid) +
               GuidToString(e.UserGuid) + GuidToString(e.SubGuid) + " " + std::to_string(e.Action) + " " +
               std::to_string(e.FieldCode) + " " + std::to_string(e.Time) + " [" + std::string(e.GetOldValue().View()) +
               "] [" + std::string(e.GetNewValue().View()) + "]\n";
    }
    return out;
}

// Pixels are dumped in full, Width x Height x 4 bytes: the 2 x 3 icon gives 24 bytes, 48 hex
// digits.
std::string DumpIcons(const TPwdBase& base) {
    std::string out;
    for (int i = 0; i < base.Icons().GetCount(); ++i) {
        const TIconInfo icon = base.Icons().GetIcon(i);
        out += GuidToString(icon.Guid) + " " + std::to_string(icon.Width) + "x" + std::to_string(icon.Height) + " " +
               test::Hex(icon.Pixels, static_cast<std::size_t>(icon.Width * icon.Height * 4)) + "\n";
    }
    return out;
}

// SettingsText is used rather than Settings, so the trimmed, line-feed form is what round trips
// are compared on.
std::string DumpState(TPwdBase& base) {
    return "name " + base.GetName() + "\ndescription " + base.Description() + "\noptions " +
           std::to_string(base.Options()) + "\nlogon " + std::to_string(base.LogonRequired()) + " logging " +
           std::to_string(base.ChangeLogging()) + " shared " + std::to_string(base.Shared()) + " reserved " +
           std::to_string(base.ReservedFlag) + " action " + std::to_string(base.ActionLogging) + " [" +
           base.ActionLogServer + "] [" + base.StoredText1 + "] [" + base.StoredText2 + "] backup [" +
           base.BackupFolder + "] " + std::to_string(base.StoredValue) + " idle " + std::to_string(base.IdleTimeout) +
           "\nciphers " + test::Hex(base.CipherList().data(), base.CipherList().size()) + "\nsettings [" +
           base.SettingsText() + "]\nguid " + GuidToString(base.Guid()) + "\n";
}

std::string DumpTree(TPwdBase& base) {
    return test::DumpLayout(*base.GetFields()) + test::DumpChildren(base, 0);
}

// The string compared across save, close and open; anything a save or load loses or alters shows
// up as a difference.
std::string DumpAll(TPwdBase& base) {
    return DumpState(base) + DumpUsers(base) + DumpLog(base) + DumpIcons(base) + DumpTree(base);
}

/// A database holding a little of everything the file stores.
void Fill(TPwdBase& base) {
    // The password is set first because a save refuses a base without one.
    base.SetPassword(kPassword);
    base.SetName("Family");
    base.SetDescription("Shared at home");
    base.SetOptions(optKeepSortOrder | optOwnBackup | optBackupOn | optOwnIdleTimeout | optIdleTimeoutOn);
    base.SetLogonRequired(true);
    // These public fields are set directly so DumpState can show whether the file keeps each of
    // them.
    base.ReservedFlag = 5;
    base.ActionLogging = true;
    base.ActionLogServer = "logs.example.org";
    base.StoredText1 = "first";
    base.StoredText2 = "second";
    base.BackupFolder = "/backups/family";
    base.StoredValue = -77;
    base.IdleTimeout = 90;
    base.SetSetting("Sync", "drive=gd");
    // A non-ASCII value checks that settings keep UTF-8 text through a save and load.
    base.SetSetting("Note", "käse=1");

    // A group, a database user with a 24-byte digest (four zero bytes then twenty 'd') who belongs
    // to the group, and a disabled system account. Together with the user a new base holds, that
    // makes the four users the round-trip test counts.
    TPwdBaseUser& staff = AddUser(base, "Staff", "UD", ukGroup);
    TPwdBaseUser& alice = AddUser(base, "alice", "IV", ukDatabaseUser);
    alice.SetPasswordDigest(std::string(4, '\0') + std::string(20, 'd'));
    alice.GetMemberships().AddUser(staff);
    AddUser(base, "mac", "V", ukSystemAccount).SetEnabled(false);
    AddIcon(base);

    TPwdFolder* web = AddFolder(base, "Web");
    AddRecord(*web, {{"Title", "Bank"}, {"User name", "jo"}, {"Password", "s3cret"}, {"URL", "https://bank"}});
    AddRecord(*web, {{"Title", "Mail"}, {"Expire on", "2030-01-02"}});
    web->SetSortField(1);
    // The icon index is changed inside an Edit and Post pair, as an edit of the folder's
    // properties would be.
    web->Edit();
    web->SetIconIndex(kBuiltInIconCount + 1);
    web->Post();

    auto* all = AddFolder(base, "All types");
    // ResetFields is called before OwnFields, so the typed fields below go into this folder's own
    // layout.
    all->ResetFields(1);
    TPwdFieldsList& layout = *all->OwnFields();
    layout.AddField("Count", ftInteger, fstRegular);
    layout.AddField("Amount", ftFloat, fstRegular);
    layout.AddField("Key", ftGuid, fstRegular);
    layout.AddField("Flag", ftBoolean, fstRegular);
    layout.AddField("When", ftDateTime, fstRegular);
    // List values are separated by CR LF, and the record below picks the second, "b".
    layout.AddField("Choice", ftText, fstList)->SetListValues("a\r\nb");
    layout.AddField("Notes", ftText, fstMultiline);
    // One record with a text value for every field type, including a GUID and a two-line note, so
    // each type's stored form is checked.
    AddRecord(*all, {{"Title", "Every type"},
                     {"Count", "42"},
                     {"Amount", "2.5"},
                     {"Key", "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
                     {"Flag", "1"},
                     {"When", "2024-03-01 10:00"},
                     {"Choice", "b"},
                     {"Notes", "two\r\nlines"}});
    TPwdFolder* inner = AddFolder(*all, "Inner");
    // Inner stops inheriting, and alice gets her own entry there, so permissions of a nested
    // folder are part of the round trip.
    inner->SetInheritsPermissions(false);
    inner->Permissions()->Add(alice.Guid(), "UV", "D");
    AddRecord(*inner, {{"Title", "Deep"}});
}

// --- the content table, by a file written by hand --------------------------------------------

const Bytes kGuidBytes = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

/// A database file laid out row by row: header, then the content table of a container. The users,
/// log, layout, icons and root part come from their own writers (tested with them); every other
/// value is placed here, and the database block carries a value a newer program wrote.
Bytes HandWrittenFile() {
    // The default base supplies only the structured rows through their own writers. Its first
    // user, renamed Alice with all five rights letters, becomes the file's only user and the logon
    // name.
    TPwdBase parts;  // supplies the structured rows
    parts.Users().GetUser(0)->SetName("Alice");
    parts.Users().GetUser(0)->SetRights("AIUDV");

    TMemoryStream file;
    // Six fixed bytes, four version bytes, the 16 GUID bytes, a save counter of 41 and format
    // 40001. So the counter sits at offset 26 and the format at offset 30, the offsets
    // AnOlderFormatIsSavedAsTheCurrentOne checks.
    const Bytes header =
        Cat({{0xCE, 0x85, 0x16, 0xAB, 0xC1, 0x75}, {0x51, 0x01, 0x25, 0x00}, kGuidBytes, Le32(41), Le32(40001)});
    file.WriteBuffer(header.data(), header.size());
    // The cipher list is the single id 5 as a string, which the test reads back unchanged from
    // CipherList.
    TCryptStream w(file, kPassword, std::string(1, '\x05'), true);
    w.SetUtf8(true);
    // The numbered rows follow the order in which the reader expects the content table. A row
    // written out of place would shift every later value and fail the expectations.
    w.WriteString("Hand", true);          // 1
    w.WriteString("Made by hand", true);  // 2
    parts.Users().WriteTo(w);             // 3
    w.WriteByte(1);                       // 4 LogonRequired
    parts.ChangesLog().WriteTo(w);        // 5
    parts.GetFields()->WriteTo(w);        // 6
    w.WriteByte(0);                       // 7 ChangeLogging
    w.WriteByte(7);                       // 8 ReservedFlag
    w.WriteByte(1);                       // 9 Shared
    w.WriteByte(1);                       // 10 ActionLogging
    // Row 11 holds three strings: the action log server and the two stored texts.
    w.WriteString("log.example");         // 11
    w.WriteString("t1");
    w.WriteString("t2");
    parts.Icons().WriteTo(w);   // 12
    w.WriteString("/backups");  // 13
    w.WriteInt32(1234);         // 14 StoredValue
    w.WriteInt32(300);          // 15 IdleTimeout
    w.WriteInt32(0x18);         // 16 Options
    // Row 17 is a block. It holds the settings, as CR LF separated lines, followed by a string the
    // reader has no row for; that string is kept in BlockStore and written back by every save.
    w.BeginWriteBlock();        // 17
    w.WriteString("MasterAppId=force\r\nsync=drive=x");
    w.WriteString("from a newer program");
    w.EndWriteBlock(0);
    parts.WriteFolderTail(w);  // 18
    w.WriteByte(0x5A);         // 19
    w.Finish();
    return ToBytes(file);
}

/// The plain main part of a saved file's container.
std::string MainPart(const Bytes& file) {
    // Skips the first kPwdHeaderSize bytes and returns the container's main part as plain text, so
    // the test can search it for the kept string.
    TMemoryStream container;
    FromBytes(container, Bytes(file.begin() + kPwdHeaderSize, file.end()));
    return test::PlainPart(container, kPassword, false);
}

TEST(DatabaseTest, ReadsEveryRowOfTheContentTableInOrder) {
    TPwdBase base;
    Load(base, HandWrittenFile(), kPassword);

    EXPECT_EQ(base.GetName(), "Hand");
    EXPECT_EQ(base.Description(), "Made by hand");
    // The 16 header bytes reinterpreted as a TGuid must equal the loaded GUID, so the file holds
    // the GUID in its in-memory layout.
    EXPECT_EQ(GuidToString(base.Guid()), GuidToString(*reinterpret_cast<const TGuid*>(kGuidBytes.data())));
    EXPECT_EQ(base.SaveCounter(), 41);
    EXPECT_EQ(base.FormatVersion(), 40001);
    EXPECT_EQ(base.CipherList(), std::string(1, '\x05'));
    EXPECT_EQ(base.LogonName(), "Alice");
    EXPECT_EQ(base.UserCount(), 1);
    EXPECT_TRUE(base.LogonRequired());
    EXPECT_FALSE(base.ChangeLogging());
    EXPECT_EQ(base.ReservedFlag, 7);
    EXPECT_TRUE(base.Shared());
    EXPECT_TRUE(base.ActionLogging);
    EXPECT_EQ(base.ActionLogServer, "log.example");
    EXPECT_EQ(base.StoredText1, "t1");
    EXPECT_EQ(base.StoredText2, "t2");
    EXPECT_EQ(base.BackupFolder, "/backups");
    EXPECT_EQ(base.StoredValue, 1234);
    EXPECT_EQ(base.IdleTimeout, 300);
    EXPECT_EQ(base.Options(), 0x18);
    // The CR LF text splits into two settings. "sync=drive=x" keeps everything after the first '='
    // as the value, and GetSetting matches the name regardless of case.
    EXPECT_EQ(base.Settings(), (std::vector<std::string>{"MasterAppId=force", "sync=drive=x"}));
    EXPECT_EQ(base.GetSetting("SYNC"), "drive=x");
    EXPECT_EQ(base.GetItems().Count(), 0);
    EXPECT_FALSE(base.Modified());
    EXPECT_FALSE(base.NameShowsError());
}

// Saving and reading again, as often as it happens, keeps the newer program's value and does not
// let the kept values grow.
TEST(DatabaseTest, KeptValuesSurviveAndDoNotGrowOverLoads) {
    TPwdBase base;
    Load(base, HandWrittenFile(), kPassword);
    // The kept size after one load is the reference. Each of four save-and-load rounds must write
    // the unknown string back and end at the same size, so a load replaces kept values rather than
    // adding to them.
    const std::int64_t kept = base.BlockStore().Size();
    ASSERT_GT(kept, 0);
    for (int round = 0; round < 4; ++round) {
        const Bytes saved = Written(base);
        EXPECT_NE(MainPart(saved).find("from a newer program"), std::string::npos);
        Load(base, saved, kPassword);
        EXPECT_EQ(base.BlockStore().Size(), kept) << "round " << round;
    }

    // The same rule through a real file: opening, two Reloads and a ReloadFrom of the same file
    // must all leave BlockStore at the size the open gave.
    TempFolder folder;
    const std::string path = folder.File("kept.dat");
    const Bytes file = HandWrittenFile();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    TPwdBase opened;
    opened.SetFileName(path);
    opened.OpenWithPassword(kPassword);
    const std::int64_t onOpen = opened.BlockStore().Size();
    opened.Reload();
    opened.Reload();
    EXPECT_EQ(opened.BlockStore().Size(), onOpen);
    opened.ReloadFrom(path);
    EXPECT_EQ(opened.BlockStore().Size(), onOpen);
}

// --- saving: the header and what is written ---------------------------------------------------

TEST(DatabaseTest, SavingWithoutPasswordIsRefused) {
    TPwdBase base;
    TMemoryStream file;
    try {
        base.WriteToStream(file);
        FAIL() << "saved without a password";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Empty password.");
    }
}

TEST(DatabaseTest, AnOlderFormatIsSavedAsTheCurrentOne) {
    TPwdBase base;
    base.SetPassword(kPassword);
    // 33737 is an older format. The written header carries the current version at offsets 6 to 9
    // and the format 40001 at 30 to 33 (0x9C41, little-endian), and FormatVersion itself is raised
    // to 40001 by the save.
    base.SetFormatVersion(33737);
    const Bytes file = Written(base);
    ASSERT_GE(file.size(), kPwdHeaderSize);
    EXPECT_EQ(Bytes(file.begin() + 6, file.begin() + 10), (Bytes{0x51, 0x01, 0x25, 0x00}));   // 337, 37
    EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 34), (Bytes{0x41, 0x9C, 0x00, 0x00}));  // 40001
    EXPECT_EQ(base.FormatVersion(), 40001);
}

TEST(DatabaseTest, TheNameWrittenIsTheDisplayName) {
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetName("Stored");
    base.SetDisplayName("Shown (2)");
    TPwdBase read;
    // Loaded without a password, so only the clear part is read, and its stored name is the
    // display name, not the name set before it.
    Load(read, Written(base), "");
    EXPECT_EQ(read.StoredName(), "Shown (2)");
}

TEST(DatabaseTest, AFileWithoutUsersOpensWithTheDefaultUser) {
    TPwdBase base;
    base.SetPassword(kPassword);
    // With the user list emptied, the load supplies a "Default" user. That user has empty rights,
    // yet HasRights reports every letter and CanEdit is true.
    base.Users().Clear();
    ASSERT_EQ(base.UserCount(), 0);
    TPwdBase read;
    Load(read, Written(base), kPassword);
    ASSERT_EQ(read.UserCount(), 1);
    EXPECT_EQ(read.Users().GetUser(0)->Name(), "Default");
    EXPECT_EQ(read.Rights(), "");
    EXPECT_TRUE(read.HasRights("AIUDVMLS"));
    EXPECT_TRUE(read.CanEdit());
}

// --- the full round trip -----------------------------------------------------------------------

TEST(DatabaseTest, CloseForgetsTheChangeLogAndItsValues) {
    TempFolder folder;
    TPwdBase base;
    Fill(base);
    base.SaveToFile(folder.File("family.dat"));
    ASSERT_GT(base.ChangesLog().Count(), 0);
    // Close empties the change log. Saving the closed object under another key then writes a file
    // whose log is empty too, as read back below.
    base.Close();
    EXPECT_EQ(base.ChangesLog().Count(), 0);

    // The closed object keyed anew and saved elsewhere carries nothing of the old content.
    base.SetPassword("another key");
    const std::string other = folder.File("other.dat");
    base.SaveToFile(other);
    TPwdBase read;
    read.SetFileName(other);
    read.OpenWithPassword("another key");
    EXPECT_EQ(read.ChangesLog().Count(), 0);
}

TEST(DatabaseTest, SaveCloseAndOpenGiveBackEverything) {
    TempFolder folder;
    const std::string path = folder.File("family.dat");
    TPwdBase base;
    Fill(base);
    ASSERT_GT(base.ChangesLog().Count(), 0);
    base.SaveToFile(path);
    // The dump is taken after the save, so it reflects the saved state and Modified is already
    // false.
    EXPECT_FALSE(base.Modified());
    const std::string before = DumpAll(base);
    const std::string logonBefore = base.LogonName();

    base.Close();
    EXPECT_FALSE(base.IsOpen());
    EXPECT_EQ(base.GetItems().Count(), 0);
    EXPECT_EQ(base.Icons().GetCount(), 0);
    EXPECT_TRUE(base.Settings().empty());
    EXPECT_EQ(base.BlockStore().Size(), 0);
    // Close clears the items, icons, settings and kept blocks, but name, description and all four
    // users remain until the next load.
    EXPECT_EQ(base.GetName(), "Family");  // users, name and description stay until the next load
    EXPECT_EQ(base.Description(), "Shared at home");
    EXPECT_EQ(base.UserCount(), 4);

    // OpenWithPassword reopens the file name that SaveToFile recorded. The logon name is empty
    // before and "Default" afterwards, the first user of the file.
    base.OpenWithPassword(kPassword);
    EXPECT_TRUE(base.IsOpen());
    EXPECT_EQ(DumpAll(base), before);
    EXPECT_EQ(logonBefore, "");
    EXPECT_EQ(base.LogonName(), "Default");  // the first user
    EXPECT_EQ(base.GetSavedPassword().View(), kPassword);
    EXPECT_EQ(base.GetSavedCipherList(), DefaultCipherList());

    // Without the password the database is listed: its name, description and GUID, and no item
    // of its tree; the rest is as in a database that has nothing.
    TPwdBase listed;
    // Open without a password lists only the clear part. Everything past the description is what
    // an empty base holds, down to a single "Default" user.
    listed.Open(path);
    EXPECT_FALSE(listed.IsOpen());
    EXPECT_EQ(listed.GetName(), "Family");
    EXPECT_EQ(listed.Description(), "Shared at home");
    EXPECT_EQ(listed.Guid(), base.Guid());
    EXPECT_EQ(listed.SaveCounter(), base.SaveCounter());
    EXPECT_FALSE(listed.NameShowsError());
    EXPECT_EQ(listed.GetItems().Count(), 0);
    EXPECT_EQ(listed.ChangesLog().Count(), 0);
    EXPECT_TRUE(listed.Settings().empty());
    EXPECT_EQ(listed.Icons().GetCount(), 0);
    ASSERT_EQ(listed.UserCount(), 1);
    EXPECT_EQ(listed.Users().GetUser(0)->Name(), "Default");
    EXPECT_EQ(listed.BackupFolder, "");
    EXPECT_EQ(listed.Options(), 0);
    EXPECT_FALSE(listed.Shared());

    // The same object opened with the password afterwards reads everything.
    listed.OpenWithPassword(kPassword);
    EXPECT_EQ(DumpAll(listed), before);
}

TEST(DatabaseTest, SavedPasswordAndCipherListFollowOpeningNotChanges) {
    TPwdBase base;
    // While there is no saved copy, the current password is returned and becomes the saved copy.
    // Later SetPassword calls change only the current one; the cipher list follows the same rule
    // below.
    base.SetPassword("first");
    // No saved copy yet: the current values, which then become the saved copy.
    EXPECT_EQ(base.GetSavedPassword().View(), "first");
    base.SetPassword("second");
    EXPECT_EQ(base.GetSavedPassword().View(), "first");
    base.SetCipherList(std::string(1, '\x05'));
    EXPECT_EQ(base.GetSavedCipherList(), std::string(1, '\x05'));
    base.SetCipherList(std::string(1, '\x06'));
    EXPECT_EQ(base.GetSavedCipherList(), std::string(1, '\x05'));
    EXPECT_EQ(base.CipherList(), std::string(1, '\x06'));
}

TEST(DatabaseTest, ChangesWithLoggingOffLeaveTheLog) {
    TPwdBase base;
    Fill(base);
    const int entries = base.ChangesLog().Count();
    base.SetChangeLogging(false);
    // Whichever record comes first in Web is edited here; with logging off, neither the added
    // record nor the edit may add a log entry.
    auto* web = static_cast<TPwdFolder*>(base.GetItems().GetItem(0));
    AddRecord(*web, {{"Title", "Quiet"}});
    TPwdItem* record = web->GetItems().GetItem(0);
    record->Edit();
    static_cast<TPwdPassword*>(record)->GetFields()->FindByName("Title")->SetText("Renamed");
    record->Post();
    EXPECT_EQ(base.ChangesLog().Count(), entries);

    TPwdBase read;
    // The logging flag itself is saved, and the entries made before it was turned off are kept.
    Load(read, Written(base), kPassword);
    EXPECT_FALSE(read.ChangeLogging());
    EXPECT_EQ(read.ChangesLog().Count(), entries);
}

// --- settings and the master state -------------------------------------------------------------

TEST(DatabaseTest, SettingsTextUsesLineFeedsAndIsTrimmed) {
    TPwdBase base;
    // Settings keeps every line as split on CR LF, CR or LF, whitespace-only ones included.
    // SettingsText joins them with LF and trims only the text's outer whitespace, so the leading "
    // " and the trailing "\t " drop out.
    base.SetSettingsText(" \r\nA=1\r\nb=two words\rc=3\n\t ");
    EXPECT_EQ(base.Settings(), (std::vector<std::string>{" ", "A=1", "b=two words", "c=3", "\t "}));
    EXPECT_EQ(base.SettingsText(), "A=1\nb=two words\nc=3");
    EXPECT_EQ(base.GetSetting("a"), "1");
    EXPECT_EQ(base.GetSetting("missing"), "");
    // SetSetting matches names without regard to case and writes the name as given, so "b=two
    // words" becomes "B=changed". An empty value removes "A=1", and the new "d" is appended after
    // "\t ", which is why that line now stays inside the trimmed text.
    base.SetSetting("B", "changed");
    EXPECT_EQ(base.GetSetting("b"), "changed");
    base.SetSetting("a", "");
    EXPECT_EQ(base.GetSetting("A"), "");
    base.SetSetting("d", "ü");
    EXPECT_EQ(base.SettingsText(), "B=changed\nc=3\n\t \nd=ü");
}

TEST(DatabaseTest, MasterStateComesFromTheMasterAppIdSetting) {
    struct Case {
        const char* appId;
        const char* setting;
        int state;
    };
    // State 1 when no app id is set or the setting names a different app or nothing. State 2 when
    // the setting equals the app id. State 3 when it is "force" and an app id is set.
    const Case cases[] = {
        {"", "{app}", 1},      {"", "force", 1},        {"{app}", "{app}", 2},
        {"{app}", "force", 3}, {"{app}", "{other}", 1}, {"{app}", "", 1},
    };
    for (const Case& c : cases) {
        ScopedAppId id(c.appId);
        TPwdBase base;
        base.SetSetting("MasterAppId", c.setting);
        EXPECT_EQ(base.GetMasterAppState(), c.state) << c.appId << " " << c.setting;
    }
}

TEST(DatabaseTest, SettingTheMasterStateWritesTheSettingOrLeavesIt) {
    ScopedAppId id("{app}");
    TPwdBase base;
    base.SetPassword(kPassword);
    // State 2 writes the app id into the setting and marks the base modified. State 1 below only
    // changes the computed state, leaving the setting and Modified untouched.
    base.SetMasterAppState(2);
    EXPECT_EQ(base.GetSetting("MasterAppId"), "{app}");
    EXPECT_TRUE(base.Modified());
    EXPECT_EQ(base.GetMasterAppState(), 2);
    base.SetModified(false);

    base.SetMasterAppState(1);
    EXPECT_EQ(base.GetMasterAppState(), 1);
    EXPECT_EQ(base.GetSetting("MasterAppId"), "{app}");
    EXPECT_FALSE(base.Modified());
    // Any setting change computes the state from the setting again, so the "{app}" still stored
    // brings state 2 back.
    base.SetSetting("Other", "x");  // any change computes the state again
    EXPECT_EQ(base.GetMasterAppState(), 2);

    base.SetMasterAppState(3);
    EXPECT_EQ(base.GetSetting("MasterAppId"), "force");
    EXPECT_EQ(base.GetMasterAppState(), 3);
    base.SetMasterAppState(1);
    EXPECT_EQ(base.GetMasterAppState(), 1);
    // A load likewise computes the state from the loaded "force", overriding the state 1 set just
    // before.
    Load(base, Written(base), kPassword);  // so does a load
    EXPECT_EQ(base.GetMasterAppState(), 3);
}

// --- rights-derived state ----------------------------------------------------------------------

TEST(DatabaseTest, CanSynchronizeNeedsAnOpenAllowedDatabaseAndNotTheFirstUserWhenLogOnIsRequired) {
    TPwdBase base;
    // A fresh base counts as closed here; setting the password makes it open.
    EXPECT_FALSE(base.CanSynchronize());  // closed
    base.SetPassword(kPassword);
    EXPECT_TRUE(base.CanSynchronize());
    base.SetLogonRequired(true);
    ASSERT_TRUE(base.FirstUserLoggedOn());
    // With logon required, the first user being logged on blocks synchronisation. Logging on as
    // bob lifts that, and SetSyncAllowed(false) blocks it again.
    EXPECT_FALSE(base.CanSynchronize());
    TPwdBaseUser& bob = AddUser(base, "bob", "V", ukDatabaseUser);
    base.Logon(bob.Guid());
    EXPECT_TRUE(base.CanSynchronize());
    base.SetSyncAllowed(false);
    EXPECT_FALSE(base.CanSynchronize());
}

TEST(DatabaseTest, CanEditLooksForInsertUpdateOrDeleteAnywhere) {
    TPwdBase base;
    base.SetPassword(kPassword);
    TPwdBaseUser& viewer = AddUser(base, "viewer", "V", ukDatabaseUser);
    TPwdFolder* web = AddFolder(base, "Web");
    TPwdFolder* inner = AddFolder(*web, "Inner");
    EXPECT_TRUE(base.CanEdit());

    base.Logon(viewer.Guid());
    // A user with only the view right cannot edit at the top. An entry of its own on the nested
    // Inner folder granting update then makes CanEdit true, which shows the whole tree is
    // searched.
    EXPECT_FALSE(base.CanEdit());

    base.Logon(base.Users().GetUser(0)->Guid());
    inner->SetInheritsPermissions(false);
    inner->Permissions()->Add(viewer.Guid(), "UV", "");
    base.Logon(viewer.Guid());
    EXPECT_TRUE(base.CanEdit());

    // Read-only mode overrides every right that was found.
    base.SetReadOnly(true);
    EXPECT_FALSE(base.CanEdit());
}

// --- progress ----------------------------------------------------------------------------------

struct ProgressEvent {
    std::uint32_t tick;
    std::int64_t position;
    std::string text;
    int state;
};

std::vector<ProgressEvent> RunProgress(test::ScopedFakeClock& time, std::uint32_t milliseconds) {
    std::vector<ProgressEvent> events;
    TPwdBase base;
    // Every callback is recorded with the fake clock's tick, so the tests can check the timing of
    // each report.
    base.OnProgress = [&](std::int64_t position, const std::string& text, int state) {
        events.push_back({time.clock.TickCount(), position, text, state});
    };
    const std::uint32_t start = time.clock.TickCount();
    base.BeginProgress(1000, "Saving");
    base.ProgressText = "file.bin";
    // Each 30 ms step adds 10 * 1024 against a maximum of 1000, so the position is soon clamped.
    for (std::uint32_t t = 0; t < milliseconds; t += 30) {
        time.clock.Advance(30);
        base.AddProgress(10 * 1024);
    }
    base.EndProgress();
    // Ticks are made relative to BeginProgress, so 3000 means three seconds after it.
    for (ProgressEvent& e : events) e.tick -= start;
    return events;
}

TEST(DatabaseTest, ShortProgressShowsOnlyItsEnd) {
    test::ScopedFakeClock time;
    const std::vector<ProgressEvent> events = RunProgress(time, 2000);
    // Under three seconds nothing but the end is reported: state 2 with position 0 and empty text.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].state, 2);
    EXPECT_EQ(events[0].position, 0);
    EXPECT_EQ(events[0].text, "");
}

TEST(DatabaseTest, LongProgressShowsTheCaptionAfterThreeSecondsThenPositionsAtMostTenTimesASecond) {
    test::ScopedFakeClock time;
    const std::vector<ProgressEvent> events = RunProgress(time, 5000);
    ASSERT_GE(events.size(), 4U);
    EXPECT_EQ(events[0].state, 0);
    EXPECT_EQ(events[0].text, "Saving");
    // At three seconds the caption comes with state 0, and in the same step the first position
    // comes with state 1 and ProgressText.
    EXPECT_EQ(events[0].tick, 3000U);
    EXPECT_EQ(events[1].state, 1);
    EXPECT_EQ(events[1].text, "file.bin");
    EXPECT_EQ(events[1].tick, 3000U);
    // Later positions are spaced at least 100 ms apart; with 30 ms steps the first step reaching
    // 100 ms comes at 120, inside the checked bound of 130. The last event, the end, is excluded
    // from the loop.
    for (std::size_t i = 2; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].state, 1);
        EXPECT_GE(events[i].tick - events[i - 1].tick, 100U);
        EXPECT_LT(events[i].tick - events[i - 1].tick, 130U);
        EXPECT_LE(events[i].position, 1000);  // clamped to the maximum
        EXPECT_GE(events[i].position, events[i - 1].position);
    }
    EXPECT_EQ(events[events.size() - 2].position, 1000);
    EXPECT_EQ(events.back().state, 2);
}

TEST(DatabaseTest, AFailingProgressCallbackEndsTheProgress) {
    test::ScopedFakeClock time;
    TPwdBase base;
    std::vector<int> states;
    // Throwing on the first position report (state 1) acts as a cancel.
    base.OnProgress = [&](std::int64_t, const std::string&, int state) {
        states.push_back(state);
        if (state == 1) throw Exception("cancelled");
    };
    base.BeginProgress(100, "Reading");
    time.clock.Advance(3000);
    // The 3000 ms passed make AddProgress report the caption and then the position, whose callback
    // throws. The exception reaches the caller only after the end (state 2) has been reported.
    EXPECT_THROW(base.AddProgress(1024), Exception);
    time.clock.Advance(3000);
    base.AddProgress(1024);  // ended: nothing more is reported
    EXPECT_EQ(states, (std::vector<int>{0, 1, 2}));
}

// --- reloading ---------------------------------------------------------------------------------

class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetShared(true);
        AddUser(base, "bob", "IUDV", ukDatabaseUser);
        AddFolder(base, "Web");
        // A shared file with bob and one folder, written before each test and removed with
        // m_folder afterwards.
        base.SaveToFile(m_path, true);
    }

    /// A copy of the file in which bob no longer exists.
    void RemoveBob(const std::string& target) {
        // A second object opens the file, deletes bob and saves to target, which may be m_path
        // itself, as another user's save would. The ASSERT returns only from this helper.
        TPwdBase other;
        other.SetFileName(m_path);
        other.OpenWithPassword(kPassword);
        TPwdBaseUser* bob = other.Users().FindByName("bob");
        ASSERT_NE(bob, nullptr);
        other.Users().DeleteUser(other.Users().IndexOf(bob));
        other.SaveToFile(target, true);
    }

    void OpenAsBob(TPwdBase& base) {
        base.SetFileName(m_path);
        base.OpenWithPassword(kPassword);
        base.Logon(base.Users().FindByName("bob")->Guid());
    }

    TempFolder m_folder;
    // m_folder is declared first, so it is constructed before this initialiser uses it.
    std::string m_path = m_folder.File("shared.dat");
};

TEST_F(ReloadTest, ReloadKeepsTheLoggedOnUser) {
    TPwdBase base;
    OpenAsBob(base);
    base.Reload();
    EXPECT_TRUE(base.IsOpen());
    EXPECT_EQ(base.LogonName(), "bob");
    EXPECT_EQ(base.GetItems().Count(), 1);
}

TEST_F(ReloadTest, ReloadWithoutTheLoggedOnUserFailsAndLeavesTheDatabaseClosed) {
    TPwdBase base;
    OpenAsBob(base);
    RemoveBob(m_path);
    try {
        // After bob has gone from the file, Reload throws the shown message. It leaves the base
        // closed, without items or logon, and with KeepUserOnReload cleared.
        base.Reload();
        FAIL() << "the reload looked like a success";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The logged-on user no longer exists in the database.");
    }
    EXPECT_FALSE(base.IsOpen());
    EXPECT_FALSE(base.KeepUserOnReload);
    EXPECT_EQ(base.GetItems().Count(), 0);
    EXPECT_EQ(base.LogonName(), "");
}

TEST_F(ReloadTest, ReloadFromKeepsTheOwnFileAndFailsWithoutTheLoggedOnUser) {
    const std::string merged = m_folder.File("merged.dat");
    RemoveBob(merged);
    {
        TPwdBase base;
        base.SetFileName(m_path);
        base.OpenWithPassword(kPassword);
        // ReloadFrom takes the merged file's content but keeps FileName at m_path. Opened as the
        // first user, bob's absence does not matter; logged on as bob, the same reload throws and
        // closes the base.
        base.ReloadFrom(merged);
        EXPECT_TRUE(base.IsOpen());
        EXPECT_EQ(base.FileName(), m_path);
        EXPECT_EQ(base.Users().FindByName("bob"), nullptr);
    }
    TPwdBase base;
    OpenAsBob(base);
    EXPECT_THROW(base.ReloadFrom(merged), Exception);
    EXPECT_FALSE(base.IsOpen());
    EXPECT_EQ(base.FileName(), m_path);
    EXPECT_FALSE(base.KeepUserOnReload);
}

// --- damaged files -----------------------------------------------------------------------------

TEST(DatabaseTest, AFailedLoadLeavesAnEmptyDefaultUserDatabase) {
    TPwdBase source;
    Fill(source);
    source.SetName("Family");
    const Bytes file = Written(source);
    // Cutting at three quarters of the length leaves the clear part whole but the main part short.
    const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * 3 / 4));

    TPwdBase withPassword;
    // The failed load with the password leaves an empty, unmodified base with only the "Default"
    // user.
    EXPECT_THROW(Load(withPassword, cut, kPassword), Exception);
    EXPECT_EQ(withPassword.GetItems().Count(), 0);
    ASSERT_EQ(withPassword.UserCount(), 1);
    EXPECT_EQ(withPassword.Users().GetUser(0)->Name(), "Default");
    EXPECT_FALSE(withPassword.Modified());

    // Without the password the reason goes into the name, once.
    const Bytes header(file.begin(), file.begin() + kPwdHeaderSize + 6);
    TPwdBase listed;
    Load(listed, file, "");
    ASSERT_EQ(listed.GetName(), "Family");
    Load(listed, header, "");
    // A listing that fails appends the reason to the stored name, "Family (...)". A second failing
    // load of the same bytes gives the identical name, so the reason is added only once.
    EXPECT_EQ(listed.GetName().rfind("Family (", 0), 0U) << listed.GetName();
    EXPECT_TRUE(listed.NameShowsError());
    const std::string named = listed.GetName();
    Load(listed, header, "");
    EXPECT_EQ(listed.GetName(), named);
    EXPECT_EQ(listed.UserCount(), 1);
}

/// A file of records records in one folder, under kPassword with one cipher.
Bytes FileWithRecords(int records) {
    // A single cipher (id 9) keeps the container's head at a known size, as in the listing test
    // below.
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetCipherList(std::string(1, '\x09'));
    base.SetName("Many");
    base.SetDescription("as many records as asked");
    TPwdFolder* folder = AddFolder(base, "Web");
    for (int i = 0; i < records; ++i) AddRecord(*folder, {{"Title", "Site"}, {"Expire on", "2030-01-02"}});
    return Written(base);
}

// Listing a database costs the same whatever it holds: no item is made and no block larger than
// for a handful of records is asked for. A later open with the password reads every record.
TEST(DatabaseTest, ListingDoesNotGrowWithTheRecords) {
    // The test is skipped in builds without the allocator hooks that LargestAllocation needs.
    if (!test::LargestAllocation::Available()) GTEST_SKIP() << "no allocator hooks in this build";
    const Bytes few = FileWithRecords(10);
    const Bytes many = FileWithRecords(20000);
    // Measures the largest single allocation during a password-less load, then checks that the
    // listing made no item.
    const auto listLargest = [](const Bytes& file) {
        TPwdBase listed;
        TMemoryStream stream;
        FromBytes(stream, file);
        std::size_t largest = 0;
        {
            test::LargestAllocation watch;
            listed.LoadFromStream(stream);
            largest = watch.Largest();
        }
        EXPECT_EQ(listed.GetName(), "Many");
        EXPECT_EQ(listed.Description(), "as many records as asked");
        EXPECT_FALSE(listed.NameShowsError());
        EXPECT_EQ(listed.GetItems().Count(), 0);
        return largest;
    };
    const std::size_t forFew = listLargest(few);
    const std::size_t forMany = listLargest(many);
    // Listing 20000 records may not ask for a larger block than listing 10.
    EXPECT_LE(forMany, forFew);

    TPwdBase opened;
    // Listing first and loading with the password afterwards, on the same object, must still read
    // every record, up to index 19999.
    Load(opened, many, "");
    Load(opened, many, kPassword);
    ASSERT_EQ(opened.GetItems().Count(), 1);
    const auto& folder = static_cast<TPwdFolder&>(*opened.GetItems().GetItem(0));
    ASSERT_EQ(folder.GetItems().Count(), 20000);
    auto* last = static_cast<TPwdPassword*>(folder.GetItems().GetItem(19999));
    EXPECT_EQ(last->GetFields()->FindByName("Title")->GetText().View(), "Site");
}

// The listing reads the header and the clear part as far as the description. A file cut short
// before that is named with the reason; no cut gives another name or description than the
// file's. Damage behind it (here the clear part's stored Adler-32, its last four bytes) is said
// by the open with the password.
TEST(DatabaseTest, ListingNamesTheDamageItReadsAndTheOpenTheRest) {
    TPwdBase source;
    source.SetPassword(kPassword);
    source.SetCipherList(std::string(1, '\x09'));
    source.SetName("Family");
    source.SetDescription("at home");
    TPwdFolder* web = AddFolder(source, "Web");
    for (int i = 0; i < 50; ++i) AddRecord(*web, {{"Title", "Site"}, {"Expire on", "2030-01-02"}});
    const Bytes file = Written(source);
    // Header, one cipher id behind its count, the clear part's length, then its zlib stream,
    // whose end zlib itself finds.
    const std::size_t clearStart = kPwdHeaderSize + 2 + 4;
    const std::uint8_t* lc = file.data() + clearStart - 4;
    // Reads the four length bytes little-endian.
    const std::size_t clearLength = lc[0] | lc[1] << 8 | lc[2] << 16 | static_cast<std::size_t>(lc[3]) << 24;
    Bytes inflated(clearLength);
    uLongf inflatedSize = clearLength;
    uLong packedSize = static_cast<uLong>(file.size() - clearStart);
    // uncompress2 sets packedSize to the compressed bytes it consumed, so clearEnd marks the exact
    // end of the clear part.
    ASSERT_EQ(uncompress2(inflated.data(), &inflatedSize, file.data() + clearStart, &packedSize), Z_OK);
    const std::size_t clearEnd = clearStart + packedSize;

    int named = 0;
    // Every prefix shorter than the clear part is listed without a password.
    for (std::size_t n = 0; n < clearEnd; ++n) {
        TPwdBase listed;
        listed.SetFileName("/x/family.dat");
        Load(listed, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)), "");
        EXPECT_EQ(listed.GetItems().Count(), 0);
        if (listed.NameShowsError()) {
            ++named;
            // The stored name was not reached, so the error name is built from the file name set
            // above.
            EXPECT_EQ(listed.GetName().rfind("family.dat (", 0), 0U) << n << ": " << listed.GetName();
        } else {
            // Not even zlib's two header bytes: nothing to list yet.
            EXPECT_GT(n, clearStart + 2);
            EXPECT_EQ(listed.GetName(), "Family") << n;
            EXPECT_EQ(listed.Description(), "at home") << n;
        }
    }
    // The else branch asserts that every cut with n up to clearStart + 2 is named. Those are
    // clearStart + 3 cuts, hence more than clearStart + 2 named in all.
    EXPECT_GT(named, static_cast<int>(clearStart + 2));

    TempFolder folder;
    const std::string path = folder.File("family.dat");
    // Flipping bit 0x10 in each of the clear part's last four bytes, its stored Adler-32, leaves
    // the listing's name intact. The open with the password must then throw EPwdFileDamaged and
    // set FileDamaged.
    for (std::size_t at = clearEnd - 4; at < clearEnd; ++at) {
        Bytes flipped = file;
        flipped[at] ^= 0x10;
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(flipped.data()), static_cast<std::streamsize>(flipped.size()));
        TPwdBase db;
        db.Open(path);
        EXPECT_EQ(db.GetName(), "Family");
        EXPECT_THROW(db.OpenWithPassword(kPassword), EPwdFileDamaged) << at;
        EXPECT_TRUE(db.FileDamaged());
    }
}

// Truncations and bit flips of a real file, with and without the password: a damaged file gives
// a clear error or a database, never anything else. Every cut in the header, the container's head
// and the clear part, then a spread over the enciphered part (whose first block is padded).
class DamagedFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Built once for the suite; each test only copies s_file, so the damage never accumulates.
        TPwdBase source;
        source.SetPassword(kPassword);
        source.SetName("Small");
        source.SetDescription("for damage");
        TPwdFolder* web = AddFolder(source, "Web");
        AddRecord(*web, {{"Title", "Bank"}, {"Password", "pw"}, {"Expire on", "2030-01-02"}});
        AddIcon(source);
        source.SetSetting("Sync", "drive=gd");
        s_file = Written(source);
    }

    /// The number of loads that failed with a clear error; anything else escapes and fails.
    int TryLoad(const Bytes& bytes) {
        // Loads with and without the password and returns 0, 1 or 2 errors. Only Exception is
        // caught, so any other failure escapes and fails the test.
        int errors = 0;
        for (const char* password : {kPassword, ""}) {
            TPwdBase base;
            try {
                Load(base, bytes, password);
            } catch (const Exception&) {
                ++errors;
            }
        }
        return errors;
    }

    test::ScopedFakeClock m_time;  // wrong-password delays pass at once
    static Bytes s_file;
};

Bytes DamagedFileTest::s_file;

TEST_F(DamagedFileTest, TruncatedFilesGiveOnlyClearErrors) {
    std::vector<std::size_t> lengths;
    // Every cut length up to 200 bytes, then every 97th (200, 297, 394 ...), then each of the last
    // 16 lengths. For each cut at least one of the two loads must report a clear error.
    for (std::size_t n = 0; n < s_file.size(); n += n < 200 ? 1 : 97) lengths.push_back(n);
    for (std::size_t n = s_file.size() - 16; n < s_file.size(); ++n) lengths.push_back(n);
    for (const std::size_t n : lengths)
        EXPECT_GE(TryLoad(Bytes(s_file.begin(), s_file.begin() + static_cast<std::ptrdiff_t>(n))), 1) << n;
}

TEST_F(DamagedFileTest, FlippedBitsGiveOnlyClearErrors) {
    int errors = 0;
    // Every 11th bit in the first 1600, then every 257th. Bit 1606, for example, flips mask 0x40
    // of byte 200. A single flip may still load, so only the total number of errors must be
    // positive.
    for (std::size_t bit = 0; bit < s_file.size() * 8; bit += bit < 200 * 8 ? 11 : 257) {
        Bytes flipped = s_file;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        errors += TryLoad(flipped);
    }
    EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace qv
