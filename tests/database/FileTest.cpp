// The database file: its header, opening with and without the password, saving through a
// temporary file (with every step failed in turn, and a saving process killed at random), the
// held file of a private database, and the GUID rewritten in a closed database's header.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/Files.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "tests/support/AttachSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ImmutableFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kPassword[] = "correct horse";
// One cipher keeps the many saves of these tests fast; the cascade is not what they are about.
const std::string kOneCipher("\x09", 1);

using test::TempFolder;

Bytes ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& name, const Bytes& bytes) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t Le(const Bytes& bytes, std::size_t offset, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes.at(offset + static_cast<std::size_t>(i));
    return value;
}

/// A new private database with the password, saved once to fileName.
std::unique_ptr<TPwdBase> CreateDatabase(const std::string& fileName, const std::string& description) {
    auto base = std::make_unique<TPwdBase>();
    base->SetPassword(kPassword);
    base->SetCipherList(kOneCipher);
    base->SetName("Test base");
    base->SetDescription(description);
    base->SaveToFile(fileName);
    return base;
}

/// The description of the file as another program opening it with the password sees it.
std::string DescriptionOf(const std::string& fileName) {
    TPwdBase other;
    other.SetFileName(fileName);
    other.OpenWithPassword(kPassword);
    return other.Description();
}

std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// --- the header

TEST(PwdFileTest, SavedHeaderHasMarkerVersionsGuidCounterAndFormat) {
    TempFolder folder;
    const std::string name = folder.File("base.dat");
    auto base = CreateDatabase(name, "one");
    base->SetFormatVersion(33737);  // an older file is raised to the program's format on saving
    base->Save();

    const Bytes file = ReadFile(name);
    ASSERT_GE(file.size(), kPwdHeaderSize);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{0xCE, 0x85, 0x16, 0xAB, 0xC1, 0x75}));
    EXPECT_EQ(Le(file, 6, 2), 337u);
    EXPECT_EQ(Le(file, 8, 2), 37u);
    EXPECT_EQ(Bytes(file.begin() + 10, file.begin() + 26), Bytes(base->Guid().Bytes, base->Guid().Bytes + 16));
    EXPECT_EQ(Le(file, 26, 4), 2u);
    EXPECT_EQ(Le(file, 30, 4), 40001u);
    EXPECT_EQ(base->FormatVersion(), 40001);
}

TEST(PwdFileTest, EverySaveRaisesTheCounterThatRevisionReports) {
    TempFolder folder;
    const std::string name = folder.File("base.dat");
    auto base = CreateDatabase(name, "one");
    const std::int32_t first = base->SaveCounter();
    EXPECT_EQ(GetDatabaseFileRevision(name), first);
    base->Save();
    base->Save();
    EXPECT_EQ(base->SaveCounter(), first + 2);
    EXPECT_EQ(GetDatabaseFileRevision(name), first + 2);
    EXPECT_EQ(static_cast<std::int32_t>(Le(ReadFile(name), 26, 4)), first + 2);

    // A reader sees the counter of the file it opened.
    TPwdBase reader;
    reader.Open(name);
    EXPECT_EQ(reader.SaveCounter(), first + 2);
}

TEST(PwdFileTest, RevisionOfMissingAndForeignFiles) {
    TempFolder folder;
    EXPECT_EQ(GetDatabaseFileRevision(folder.File("missing.dat")), -1);
    WriteFile(folder.File("short.dat"), {0xCE, 0x85, 0x16});
    EXPECT_EQ(GetDatabaseFileRevision(folder.File("short.dat")), 0);
    WriteFile(folder.File("text.dat"), Bytes(64, 'x'));
    EXPECT_EQ(GetDatabaseFileRevision(folder.File("text.dat")), 0);
    // The marker with a word A below the two-word headers carries no counter there.
    Bytes old(64, 0);
    std::copy(kPwdKindMarker, kPwdKindMarker + 6, old.begin());
    old[6] = 210;
    old[26] = 9;
    WriteFile(folder.File("old.dat"), old);
    EXPECT_EQ(GetDatabaseFileRevision(folder.File("old.dat")), 0);
}

struct VersionCase {
    const char* label;
    std::uint16_t wordA;
    std::uint16_t wordB;
    const char* versionText;  // nullptr: opens
};

class PwdFileVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PwdFileVersionTest, OnlyTheCurrentHeaderVersionOpens) {
    const VersionCase& c = GetParam();
    TempFolder folder;
    const std::string name = folder.File("versioned.dat");
    CreateDatabase(name, "described");
    Bytes file = ReadFile(name);
    file[6] = static_cast<std::uint8_t>(c.wordA);
    file[7] = static_cast<std::uint8_t>(c.wordA >> 8);
    file[8] = static_cast<std::uint8_t>(c.wordB);
    file[9] = static_cast<std::uint8_t>(c.wordB >> 8);
    WriteFile(name, file);

    if (c.versionText == nullptr) {
        EXPECT_EQ(DescriptionOf(name), "described");
        return;
    }
    const std::string shown = std::string("versioned.dat (Unsupported database version: ") + c.versionText + ")";
    // Listed without the password, the name tells the reason.
    TPwdBase listed;
    EXPECT_NO_THROW(listed.Open(name));
    EXPECT_EQ(listed.GetName(), shown);
    EXPECT_TRUE(listed.NameShowsError());
    EXPECT_FALSE(listed.Modified());
    // Opened with the password, the same text is the error.
    TPwdBase opened;
    opened.SetFileName(name);
    EXPECT_EQ(ErrorOf([&] { opened.OpenWithPassword(kPassword); }), shown);
    EXPECT_FALSE(opened.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PwdFileVersionTest,
    ::testing::Values(VersionCase{"Current", 337, 37, nullptr}, VersionCase{"MinorBelow", 337, 36, "3.3.736"},
                      VersionCase{"MinorAbove", 337, 38, "3.3.738"}, VersionCase{"Major300", 300, 0, "3.0"},
                      VersionCase{"Major300Minor", 300, 37, "3.0.37"}, VersionCase{"Newer", 400, 1, "4.0.1"},
                      VersionCase{"OneWordHeader", 210, 0, "2.1"}),
    [](const ::testing::TestParamInfo<VersionCase>& p) { return std::string(p.param.label); });

TEST(PwdFileTest, CurrentHeaderOpensWhateverItsFormatVersion) {
    TempFolder folder;
    const std::string name = folder.File("base.dat");
    CreateDatabase(name, "kept");
    Bytes file = ReadFile(name);
    file[30] = 0x50;  // 50000, a later writer's format behind the header this program reads
    file[31] = 0xC3;
    file[32] = 0;
    file[33] = 0;
    WriteFile(name, file);
    TPwdBase base;
    base.SetFileName(name);
    base.OpenWithPassword(kPassword);
    EXPECT_EQ(base.FormatVersion(), 50000);
    EXPECT_EQ(base.Description(), "kept");
}

TEST(PwdFileTest, ForeignFilesHaveAnInvalidSignature) {
    TempFolder folder;
    const std::string garbage = folder.File("garbage.dat");
    WriteFile(garbage, Bytes(200, 0x5A));
    const std::string tiny = folder.File("tiny.dat");
    WriteFile(tiny, {0xCE, 0x85});
    const std::string empty = folder.File("empty.dat");
    WriteFile(empty, {});

    for (const std::string& name : {garbage, tiny, empty}) {
        const std::string message = "Invalid database signature.\r" + name;
        TPwdBase opened;
        opened.SetFileName(name);
        EXPECT_EQ(ErrorOf([&] { opened.OpenWithPassword(kPassword); }), message);
        TPwdBase listed;
        listed.Open(name);
        EXPECT_EQ(listed.GetName(), name.substr(name.rfind('/') + 1) + " (" + message + ")");
    }
}

TEST(PwdFileTest, AWrongPasswordIsToldApartFromADamagedFile) {
    test::ScopedFakeClock clock;
    TempFolder folder;
    const std::string whole = folder.File("whole.dat");
    CreateDatabase(whole, "a description long enough to give the file a main part worth cutting");
    // The clear part stays whole: the cut lies in the enciphered part behind it.
    const std::string cut = folder.File("cut.dat");
    Bytes bytes = ReadFile(whole);
    bytes.resize(bytes.size() * 2 / 3);
    WriteFile(cut, bytes);
    const std::string garbage = folder.File("garbage.dat");
    WriteFile(garbage, Bytes(200, 0x5A));

    enum class Outcome { WrongPassword, Damaged };
    struct Case {
        const char* what;
        std::string file;
        const char* password;
        Outcome outcome;
    };
    const Case cases[] = {
        {"a whole file, a wrong password", whole, "wrong", Outcome::WrongPassword},
        // The blocks' framing lies below the ciphers: a cut shows whatever the password.
        {"a cut file, a wrong password", cut, "wrong", Outcome::Damaged},
        {"a cut file, the right password", cut, kPassword, Outcome::Damaged},
        {"no database at all", garbage, kPassword, Outcome::Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TPwdBase base;
        base.SetFileName(c.file);
        bool wrong = false;
        bool damaged = false;
        try {
            base.OpenWithPassword(c.password);
        } catch (const EPwdWrongPassword& e) {
            wrong = true;
            EXPECT_STREQ(e.what(), "The password is incorrect.");
        } catch (const EPwdFileDamaged&) {
            damaged = true;
        }
        EXPECT_EQ(wrong, c.outcome == Outcome::WrongPassword);
        EXPECT_EQ(damaged, c.outcome == Outcome::Damaged);
        EXPECT_EQ(base.FileDamaged(), damaged);
        EXPECT_FALSE(base.IsOpen());
    }

    // Without the password the cut file reads as far as a listing needs; that complete read
    // forgets the damage found before.
    TPwdBase base;
    base.SetFileName(cut);
    EXPECT_THROW(base.OpenWithPassword(kPassword), EPwdFileDamaged);
    EXPECT_TRUE(base.FileDamaged());
    base.Open();
    EXPECT_FALSE(base.NameShowsError());
    EXPECT_EQ(base.GetName(), "Test base");
    EXPECT_FALSE(base.FileDamaged());
}

// --- a byte changed inside the enciphered part

/// A saved database of 21 KB under the default cascade of eight ciphers: 140 records.
std::string CreateLargerDatabase(const std::string& fileName) {
    TPwdBase base;
    base.SetPassword(kPassword);
    base.SetName("Larger base");
    std::mt19937 random(7);
    const char* words[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ", "hotel "};
    for (int i = 0; i < 140; ++i) {
        const std::string title = "Record " + std::to_string(i);
        const std::string user = "user" + std::to_string(random() % 100000);
        std::string password;
        for (int k = 0; k < 16; ++k) password += static_cast<char>('!' + random() % 90);
        std::string notes;
        for (int k = 0; k < 12; ++k) notes += words[random() % 8];
        test::AddRecord(base, {{"Title", title.c_str()},
                               {"User name", user.c_str()},
                               {"Password", password.c_str()},
                               {"Description", notes.c_str()}});
    }
    base.SaveToFile(fileName);
    return fileName;
}

/// Where the main part's enciphered blocks lie in a database file: from behind the first block's
/// stored length to the attachment archive.
struct TEncipheredPart {
    std::size_t begin = 0;
    std::size_t end = 0;
};

TEncipheredPart EncipheredPart(const Bytes& file) {
    std::size_t at = kPwdHeaderSize;
    at += 1 + file.at(at);  // the cipher ids
    Bytes clear(Le(file, at, 4));
    at += 4;
    uLongf clearSize = static_cast<uLongf>(clear.size());
    uLong taken = static_cast<uLong>(file.size() - at);
    EXPECT_EQ(uncompress2(clear.data(), &clearSize, file.data() + at, &taken), Z_OK);
    at += taken + 4 + 4;  // the clear part's stream, Lm, the first block's masked length
    const std::size_t trailer = file.size() - 14;
    return {at, trailer - Le(file, trailer + 6, 4)};
}

enum class TOutcome { Opens, WrongPassword, Damaged };

/// What opening fileName with password gives, and the wrong-password delays it cost.
TOutcome OpenOutcome(const std::string& fileName, const char* password, std::string& message,
                     std::vector<std::uint32_t>& sleeps) {
    test::ScopedFakeClock clock;
    TPwdBase base;
    base.SetFileName(fileName);
    TOutcome outcome = TOutcome::Opens;
    try {
        base.OpenWithPassword(password);
    } catch (const EPwdWrongPassword& e) {
        outcome = TOutcome::WrongPassword;
        message = e.what();
    } catch (const EPwdFileDamaged& e) {
        outcome = TOutcome::Damaged;
        message = e.what();
        EXPECT_TRUE(base.FileDamaged());
    }
    sleeps = clock.clock.sleeps;
    return outcome;
}

// One byte changed at places spread over the enciphered part of a real database: whatever the
// place, the right password is told that the data is damaged, at once, and is never refused as a
// wrong one; a wrong password still is, with its delay. The zlib stream lies in the first block
// reversed, so it starts at the end of the enciphered part. Only there, within about 100 bytes of
// that end, does a changed byte read as a wrong password: the stream's first bytes fail exactly
// as a wrong key's do (see kKeyShownAfter in database/CryptStream.cpp), so no row is there.
TEST(PwdFileTest, AByteChangedInTheEncipheredPartIsDamageNeverAWrongPassword) {
    TempFolder folder;
    const std::string good = CreateLargerDatabase(folder.File("good.dat"));
    const Bytes file = ReadFile(good);
    ASSERT_GT(file.size(), 20000u);
    const TEncipheredPart part = EncipheredPart(file);
    const auto length = static_cast<double>(part.end - part.begin);
    ASSERT_GT(part.end - part.begin, 20000u);

    struct Change {
        const char* where;
        double fraction;      // of the enciphered part, from its start
        std::ptrdiff_t plus;  // bytes added to that
        std::uint8_t mask;    // the bits changed
        bool belowCiphers;    // damage whatever the password
    };
    const Change changes[] = {
        {"the first byte, over the stream's Adler-32", 0.0, 0, 0x01, false},
        {"the second cipher block", 0.0, 17, 0xFF, false},
        {"a tenth in", 0.1, 0, 0x5A, false},
        {"a third in", 1.0 / 3, 0, 0x80, false},
        {"half way", 0.5, 3, 0x01, false},
        {"two thirds in", 2.0 / 3, 0, 0x10, false},
        {"nine tenths in", 0.9, 0, 0xA5, false},
        {"1000 bytes before the stream's start", 1.0, -1000, 0x5A, false},
        {"300 bytes before the stream's start", 1.0, -300, 0x02, false},
        // The first block's stored length, changed to another length in range: read with it, the
        // data deciphers to noise as under a wrong key, but it no longer fits the container's end.
        {"the first block's stored length", 0.0, -3, 0x01, true},
    };
    const std::string changed = folder.File("changed.dat");
    for (const Change& change : changes) {
        SCOPED_TRACE(change.where);
        const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(part.begin) +
                                                 static_cast<std::ptrdiff_t>(change.fraction * length) + change.plus);
        Bytes bytes = file;
        bytes.at(at) ^= change.mask;
        WriteFile(changed, bytes);

        std::string message;
        std::vector<std::uint32_t> sleeps;
        EXPECT_EQ(OpenOutcome(changed, kPassword, message, sleeps), TOutcome::Damaged);
        EXPECT_EQ(message, "The data is damaged.");
        EXPECT_TRUE(sleeps.empty());

        const TOutcome wrong = OpenOutcome(changed, "wrong", message, sleeps);
        if (change.belowCiphers) {
            EXPECT_EQ(wrong, TOutcome::Damaged);
            EXPECT_TRUE(sleeps.empty());
        } else {
            EXPECT_EQ(wrong, TOutcome::WrongPassword);
            EXPECT_EQ(message, "The password is incorrect.");
            EXPECT_EQ(sleeps, std::vector<std::uint32_t>{1000});
        }
    }

    // The file itself is sound.
    std::string message;
    std::vector<std::uint32_t> sleeps;
    EXPECT_EQ(OpenOutcome(good, kPassword, message, sleeps), TOutcome::Opens);
    EXPECT_EQ(OpenOutcome(good, "wrong", message, sleeps), TOutcome::WrongPassword);
    EXPECT_EQ(sleeps, std::vector<std::uint32_t>{1000});
}

TEST(PwdFileTest, LegacySignatureIsRefusedByItsVersion) {
    TempFolder folder;
    const std::string name = folder.File("legacy.dat");
    const std::string signature("Quorvane Password Database File.\r\n\x1a\0", 36);
    Bytes file(signature.begin(), signature.end());
    file.push_back(210);  // word A of an old one-word header
    file.push_back(0);
    file.resize(120, 0);
    WriteFile(name, file);
    TPwdBase listed;
    listed.Open(name);
    EXPECT_EQ(listed.GetName(), "legacy.dat (Unsupported database version: 2.1)");
}

// --- saving: refusals

TEST(PwdFileTest, SaveWithoutPasswordIsRefusedAndLeavesNothing) {
    TempFolder folder;
    TPwdBase base;
    EXPECT_EQ(ErrorOf([&] { base.SaveToFile(folder.File("new.dat")); }), "Empty password.");
    EXPECT_TRUE(folder.Names("").size() == 2u);  // only . and ..
}

TEST(PwdFileTest, SharedSaveNeedsTheLockUnlessForced) {
    TempFolder folder;
    const std::string name = folder.File("shared.dat");
    auto base = CreateDatabase(name, "one");
    base->SetShared(true);
    base->SetDescription("two");
    EXPECT_EQ(ErrorOf([&] { base->Save(); }), "Database is not locked.");
    EXPECT_EQ(DescriptionOf(name), "one");
    base->SaveToFile(std::string(), true);
    EXPECT_EQ(DescriptionOf(name), "two");
    ASSERT_TRUE(base->Lock(1));
    base->SetDescription("three");
    base->Save();
    base->Unlock();
    EXPECT_EQ(DescriptionOf(name), "three");
}

// --- the held file of a private database

TEST(PwdFileTest, PrivateDatabaseHoldsItsFileAcrossSaves) {
    test::ScopedFakeClock clock;
    TempFolder folder;
    const std::string name = folder.File("private.dat");
    auto owner = CreateDatabase(name, "owned");  // the save leaves the new file held
    owner->Close();
    owner->SetFileName(name);
    owner->OpenWithPassword(kPassword);
    EXPECT_FALSE(owner->ReadOnly());

    for (int round = 0; round < 2; ++round) {
        clock.clock.sleeps.clear();
        TPwdBase other;
        other.SetFileName(name);
        other.OpenWithPassword(kPassword);
        EXPECT_TRUE(other.ReadOnly()) << round;
        EXPECT_EQ(other.Description(), round == 0 ? "owned" : "changed");
        EXPECT_EQ(clock.clock.sleeps, (std::vector<std::uint32_t>{100, 100})) << round;
        // The saved file is held from before it carries the name: still nobody else writes it.
        owner->SetDescription("changed");
        owner->Save();
    }

    owner->CloseFile();
    TPwdBase after;
    after.SetFileName(name);
    after.OpenWithPassword(kPassword);
    EXPECT_FALSE(after.ReadOnly());
}

TEST(PwdFileTest, SharedAndListedDatabasesHoldNothing) {
    TempFolder folder;
    const std::string name = folder.File("shared.dat");
    auto base = CreateDatabase(name, "one");
    base->SetShared(true);
    base->SaveToFile(std::string(), true);
    base->Close();
    base->SetFileName(name);
    base->OpenWithPassword(kPassword);
    EXPECT_TRUE(base->Shared());
    TPwdBase listed;
    listed.Open(name);
    EXPECT_EQ(listed.Description(), "one");

    TPwdBase writer;
    writer.SetFileName(name);
    writer.OpenWithPassword(kPassword);
    EXPECT_FALSE(writer.ReadOnly());
}

// Whoever runs the tests: for an administrator the open for writing succeeds, and only the
// permission bits tell that the user made the file read-only.
TEST(PwdFileTest, AFileNobodyMayWriteOpensReadOnlyAndASaveKeepsItSo) {
    test::ScopedFakeClock clock;
    TempFolder folder;
    const std::string name = folder.File("locked.dat");
    CreateDatabase(name, "one")->Close();
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);

    TPwdBase base;
    base.SetFileName(name);
    base.OpenWithPassword(kPassword);
    EXPECT_TRUE(base.ReadOnly());
    EXPECT_EQ(base.Description(), "one");
    // It holds nothing: once the file may be written again, another program gets it writable.
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    {
        TPwdBase other;
        other.SetFileName(name);
        other.OpenWithPassword(kPassword);
        EXPECT_FALSE(other.ReadOnly());
    }

    // A save of it writes a file nobody may write again, which it does not hold either.
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    base.SetReadOnly(false);
    base.SetDescription("two");
    base.SetReadOnly(true);
    base.Save();
    EXPECT_TRUE(base.ReadOnly());
    struct stat info {};
    ASSERT_EQ(::stat(name.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    ASSERT_EQ(::chmod(name.c_str(), 0644), 0);
    EXPECT_EQ(DescriptionOf(name), "two");
}

// A save creates its new file beside the database: a folder where that cannot be done opens the
// database read-only, as a file nobody may write does, although the file itself may be written.
TEST(PwdFileTest, ADatabaseInAFolderThatMayNotBeWrittenOpensReadOnly) {
    test::ScopedFakeClock clock;
    struct TCase {
        const char* name;
        // Makes folder unwritable until the returned hold goes; nil when this system cannot.
        std::function<std::shared_ptr<void>(const std::string&)> makeUnwritable;
    };
    const TCase cases[] = {
        // Nobody may write it: an administrator, who could, is held to that as for a file.
        {"no write bits",
         [](const std::string& folder) {
             EXPECT_EQ(::chmod(folder.c_str(), 0555), 0);
             return std::shared_ptr<void>(nullptr, [folder](void*) { ::chmod(folder.c_str(), 0755); });
         }},
        // The write bits are there, yet creating a file fails, also for an administrator: only
        // trying tells.
        {"immutable",
         [](const std::string& folder) -> std::shared_ptr<void> {
             auto immutable = std::make_shared<test::TImmutableFolder>(folder);
             return immutable->Made() ? immutable : nullptr;
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string name = folder.File("base.dat");
        CreateDatabase(name, "one")->Close();
        std::shared_ptr<void> hold = c.makeUnwritable(folder.path);
        if (!hold && std::string(c.name) == "immutable") {
            // The mode bits are still checked; the probe itself is met where the flag can be set.
            std::cerr << "note: immutable folders are not available here\n";
            continue;
        }
        {
            TPwdBase base;
            base.SetFileName(name);
            base.OpenWithPassword(kPassword);
            EXPECT_TRUE(base.ReadOnly());
            EXPECT_EQ(base.Description(), "one");
            // Finding out left nothing behind.
            EXPECT_EQ(folder.Names("").size(), 3u);  // ".", ".." and the database
        }
        hold.reset();
        TPwdBase base;
        base.SetFileName(name);
        base.OpenWithPassword(kPassword);
        EXPECT_FALSE(base.ReadOnly());
    }
}

// A folder that stops taking new files while the database is open: the save names the folder it
// could not write, not a file of that name.
TEST(PwdFileTest, ASaveIntoAFolderThatTakesNoFileNamesTheFolder) {
    test::ScopedFakeClock clock;
    TempFolder folder;
    const std::string name = folder.File("base.dat");
    auto base = CreateDatabase(name, "one");
    ASSERT_FALSE(base->ReadOnly());
    test::TImmutableFolder immutable(folder.path);
    if (!immutable.Made()) GTEST_SKIP() << "immutable folders are not available here";
    base->SetDescription("two");
    const std::string error = ErrorOf([&] { base->Save(); });
    EXPECT_EQ(error, "Cannot create a new file in folder \"" + folder.path + "\". " + std::strerror(EPERM)) << error;
}

TEST(PwdFileTest, OpenOfMissingFile) {
    test::ScopedFakeClock clock;
    TempFolder folder;
    const std::string name = folder.File("missing.dat");
    TPwdBase listed;
    listed.Open(name);
    EXPECT_TRUE(listed.NameShowsError());
    EXPECT_EQ(listed.GetName().rfind("missing.dat (Cannot open file", 0), 0u) << listed.GetName();

    TPwdBase opened;
    opened.SetFileName(name);
    EXPECT_THROW(opened.OpenWithPassword(kPassword), EStreamError);
    EXPECT_FALSE(opened.IsOpen());
}

TEST(PwdFileTest, SaveKeepsModeBitsAndReplacesTheTargetOfALink) {
    TempFolder folder;
    const std::string real = folder.File("real.dat");
    auto base = CreateDatabase(real, "one");
    base->Close();
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const std::string link = folder.File("link.dat");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    base->SetFileName(link);
    base->OpenWithPassword(kPassword);
    base->SetDescription("two");
    base->Save();

    struct stat info {};
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    base->CloseFile();
    EXPECT_EQ(DescriptionOf(real), "two");
    EXPECT_TRUE(folder.Names("VQTF").empty());
}

// --- a save failed at each step

struct StepCase {
    const char* label;
    TPwdSaveStep step;
    bool replaced;  // the new file carries the name afterwards
};

class PwdSaveFailureTest : public ::testing::TestWithParam<StepCase> {
protected:
    void TearDown() override { PwdSaveStepHook = nullptr; }
};

TEST_P(PwdSaveFailureTest, OldOrNewFileAlwaysOpens) {
    const StepCase& c = GetParam();
    TempFolder folder;
    const std::string name = folder.File("matrix.dat");
    auto base = CreateDatabase(name, "old");
    const std::int32_t counter = base->SaveCounter();
    base->SetDescription("new");
    base->SetModified(true);

    PwdSaveStepHook = [&](TPwdSaveStep step) {
        if (step == c.step) throw Exception("injected failure");
    };
    const std::string error = ErrorOf([&] { base->Save(); });
    PwdSaveStepHook = nullptr;
    EXPECT_NE(error.find("injected failure"), std::string::npos) << error;
    EXPECT_TRUE(base->Modified());
    EXPECT_EQ(base->SaveCounter(), c.replaced ? counter + 1 : counter);
    EXPECT_EQ(GetDatabaseFileRevision(name), c.replaced ? counter + 1 : counter);

    const std::vector<std::string> temps = folder.Names("VQTF");
    if (c.step == TPwdSaveStep::Rename) {
        // The complete new copy is kept beside the untouched old file, and the error names it.
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_NE(error.find(folder.File(temps[0])), std::string::npos) << error;
        EXPECT_EQ(DescriptionOf(folder.File(temps[0])), "new");
    } else {
        EXPECT_TRUE(temps.empty());
    }

    // The file the database held (old or new) is still held: a reader gets it read-only.
    {
        test::ScopedFakeClock clock;
        TPwdBase reader;
        reader.SetFileName(name);
        reader.OpenWithPassword(kPassword);
        EXPECT_EQ(reader.Description(), c.replaced ? "new" : "old");
        EXPECT_TRUE(reader.ReadOnly());
    }

    // The next save goes through.
    base->Save();
    EXPECT_FALSE(base->Modified());
    base->CloseFile();
    EXPECT_EQ(DescriptionOf(name), "new");
}

INSTANTIATE_TEST_SUITE_P(Steps, PwdSaveFailureTest,
                         ::testing::Values(StepCase{"Create", TPwdSaveStep::Create, false},
                                           StepCase{"Write", TPwdSaveStep::Write, false},
                                           StepCase{"Sync", TPwdSaveStep::Sync, false},
                                           StepCase{"Rename", TPwdSaveStep::Rename, false},
                                           StepCase{"SyncFolder", TPwdSaveStep::SyncFolder, true},
                                           StepCase{"Reopen", TPwdSaveStep::Reopen, true}),
                         [](const ::testing::TestParamInfo<StepCase>& p) { return std::string(p.param.label); });

TEST(PwdFileTest, SaveFailingInsideTheContainerKeepsTheOldFile) {
    TempFolder folder;
    const std::string name = folder.File("base.dat");
    auto base = CreateDatabase(name, "old");
    const std::int32_t counter = base->SaveCounter();
    base->SetDescription("new");
    base->SetCipherList(std::string("\x7f", 1));  // no such cipher: the write fails midway
    EXPECT_THROW(base->Save(), Exception);
    EXPECT_EQ(base->SaveCounter(), counter);
    EXPECT_TRUE(folder.Names("VQTF").empty());
    base->CloseFile();
    EXPECT_EQ(DescriptionOf(name), "old");
}

// --- what a save leaves beside the database

TEST(PwdFileTest, SavesRemoveAbandonedNewFilesButNoKeptCopy) {
    TempFolder folder;
    const std::string name = folder.File("base.dat");
    auto base = CreateDatabase(name, "one");
    EXPECT_EQ(folder.Names("VQTF"), std::vector<std::string>{});  // the new file had no name
    // A save killed after naming its new file left one; another program's save is running with
    // its own; a copy kept after a failed rename was named to the user.
    WriteFile(folder.File("VQTF00000.part"), Bytes(100, 1));
    WriteFile(folder.File("VQTF00001.part"), Bytes(100, 2));
    WriteFile(folder.File("VQTF00002.tmp"), Bytes(100, 3));
    const int running = ::open(folder.File("VQTF00001.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_TRUE(TryLockFile(running));

    base->SetDescription("two");
    base->Save();
    std::vector<std::string> left = folder.Names("VQTF");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"VQTF00001.part", "VQTF00002.tmp"}));
    ::close(running);
}

TEST(PwdFileTest, OnlyAPrivateSaveChangesReadOnlyAndTheFileDateFollowsTheRules) {
    TempFolder folder;
    const std::string name = folder.File("dates.dat");
    CreateDatabase(name, "one")->Close();
    const auto backdate = [&] {
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), old, 0), 0);
    };
    const TDateTime longAgo = 36000;  // before the back-dated time, after the epoch
    backdate();

    // A private database rewritten under its own hold keeps the date it was opened with.
    TPwdBase owner;
    owner.SetFileName(name);
    owner.OpenWithPassword(kPassword);
    const TDateTime opened = owner.FileDate();
    ASSERT_GT(opened, longAgo);
    owner.SetDescription("two");
    owner.Save();
    EXPECT_EQ(owner.FileDate(), opened);
    owner.Close();

    // A shared one reads the date of the file it wrote, and its read-only state stays.
    backdate();
    TPwdBase shared;
    shared.SetFileName(name);
    shared.OpenWithPassword(kPassword);
    shared.SetShared(true);
    shared.SetReadOnly(true);
    const TDateTime before = shared.FileDate();
    ASSERT_TRUE(shared.Lock(1));
    shared.Save();
    shared.Unlock();
    EXPECT_TRUE(shared.ReadOnly());
    EXPECT_GT(shared.FileDate(), before + 1);  // back-dated by years

    // A private one that held no file (opened read-only) holds the new one, writable.
    shared.SetShared(false);
    ASSERT_TRUE(shared.Lock(1));
    shared.Save();
    shared.Unlock();
    EXPECT_FALSE(shared.ReadOnly());
}

// --- a saving process killed at random moments

/// Runs in the child: opens the shared database, tells the parent, then in rounds locks it,
/// reads it again, writes an ever higher number in the description and in the content of its
/// attachment, saves and unlocks, until it is killed. It writes "r" to readyFd once the database
/// is open and "s" after every save.
[[noreturn]] void SaveForever(const std::string& name, int readyFd) {
    int status = 1;
    // The parent stops reading long before it kills us.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        TPwdBase base;
        base.SetFileName(name);
        base.OpenWithPassword(kPassword);
        const char ready = 'r';
        if (::write(readyFd, &ready, 1) == 1) {
            for (;;) {
                if (!base.Lock(10)) break;
                base.Reload();
                const std::string value = std::to_string(std::stol(base.Description()) + 1);
                base.SetDescription(value);
                auto* record = static_cast<TPwdPassword*>(base.GetItems().GetItem(0));
                test::AddContent(*record, "value", value);
                record->GetAttachments().Delete(0);
                base.Save();
                base.Unlock();
                const char saved = 's';
                (void)!::write(readyFd, &saved, 1);
            }
        }
    } catch (...) {
    }
    ::_exit(status);
}

TEST(PwdFileTest, KilledSaverLeavesOldOrNewDatabase) {
    TempFolder folder;
    const std::string name = folder.File("crash.dat");
    {
        auto base = CreateDatabase(name, "0");
        base->SetShared(true);
        test::AddContent(*test::AddRecord(*base, {{"Title", "Counter"}}), "value", "0");
        base->SaveToFile(std::string(), true);
    }
    const std::vector<std::string> allowed = {"crash.dat", "crash.dat.lock"};
    std::mt19937 random(20240611);
    long last = 0;
    int abandoned = 0;
    constexpr int kKills = 200;
    for (int kill = 0; kill < kKills; ++kill) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            SaveForever(name, pipeFds[1]);
        }
        ::close(pipeFds[1]);
        char ready = 0;
        const bool started = ::read(pipeFds[0], &ready, 1) == 1;
        // Every eighth child is killed only after a save of its own has completed, so that saves
        // complete between the kills however slow the machine is.
        bool savedOne = true;
        if (started && kill % 8 == 0) {
            char saved = 0;
            savedOne = ::read(pipeFds[0], &saved, 1) == 1;
        }
        ::close(pipeFds[0]);
        if (started) ::usleep(std::uniform_int_distribution<unsigned>(0, 25000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(started) << "the child could not open the database after kill " << kill;
        ASSERT_TRUE(savedOne) << "the child could not save after kill " << kill;

        TPwdBase reader;
        reader.SetFileName(name);
        ASSERT_NO_THROW(reader.OpenWithPassword(kPassword)) << "kill " << kill;
        const long value = std::stol(reader.Description());
        EXPECT_GE(value, last) << "kill " << kill;
        last = value;
        auto* record = static_cast<TPwdPassword*>(reader.GetItems().GetItem(0));
        ASSERT_EQ(record->GetAttachments().Count(), 1) << "kill " << kill;
        EXPECT_EQ(test::ReadContent(*record->GetAttachments().GetItem(0)), reader.Description()) << "kill " << kill;

        // Only the database and its lock file; a save killed in the moment between naming its
        // new file and the rename leaves that file, and the next save removes it.
        for (const std::string& left : folder.Names("")) {
            if (left == "." || left == ".." || std::find(allowed.begin(), allowed.end(), left) != allowed.end())
                continue;
            ASSERT_TRUE(left.size() == 14 && left.rfind("VQTF", 0) == 0 && left.substr(9) == ".part")
                << left << " after kill " << kill;
            ++abandoned;
        }
    }
    RecordProperty("completedSaves", static_cast<int>(last));
    RecordProperty("abandonedNames", abandoned);
    EXPECT_GT(last, 0);  // saves did complete between the kills

    TPwdBase base;
    base.SetFileName(name);
    base.OpenWithPassword(kPassword);
    ASSERT_TRUE(base.Lock(1));
    base.Save();
    base.Unlock();
    EXPECT_EQ(folder.Names("VQTF"), std::vector<std::string>{});
}

// --- the GUID of a closed database

TEST(PwdFileTest, SetGuidRewritesTheHeaderOfAClosedDatabase) {
    TempFolder folder;
    const std::string name = folder.File("guid.dat");
    auto base = CreateDatabase(name, "one");
    base->Close();
    const Bytes before = ReadFile(name);
    const TGuid guid = NewGuid();
    base->SetGuid(guid);
    EXPECT_TRUE(SameGuid(base->Guid(), guid));
    EXPECT_FALSE(base->IsLocked());

    Bytes expected = before;
    std::copy(guid.Bytes, guid.Bytes + 16, expected.begin() + 10);
    EXPECT_EQ(ReadFile(name), expected);
    TPwdBase reopened;
    reopened.SetFileName(name);
    reopened.OpenWithPassword(kPassword);
    EXPECT_TRUE(SameGuid(reopened.Guid(), guid));

    // An open database changes it in memory only, until it is saved.
    const TGuid second = NewGuid();
    reopened.SetGuid(second);
    EXPECT_EQ(ReadFile(name), expected);
}

TEST(PwdFileTest, SetGuidLeavesTheFileWhenTheLockIsHeldElsewhere) {
    test::ScopedFakeClock clock;
    TempFolder folder;
    const std::string name = folder.File("guid.dat");
    auto base = CreateDatabase(name, "one");
    base->Close();
    TPwdBase holder;
    holder.SetFileName(name);
    ASSERT_TRUE(holder.Lock(1));
    const Bytes before = ReadFile(name);
    EXPECT_NO_THROW(base->SetGuid(NewGuid()));
    EXPECT_EQ(ReadFile(name), before);
    EXPECT_EQ(clock.clock.sleeps.size(), 40u);  // ten seconds of tries
    EXPECT_FALSE(base->IsLocked());
}

}  // namespace
}  // namespace qv
