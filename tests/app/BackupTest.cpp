// The automatic backup before a save (its name, the rotation of old backups, the settings that
// turn it on and name its folder, and its failures, which never stop the save) and the Restore
// command (a new name, Overwrite, Make copy, Cancel, a clashing GUID, a copy that fails half
// way, and no folder to restore into).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/AutoBackup.h"
#include "app/PwdMgrApp.h"
#include "base/DateTime.h"
#include "base/Files.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataView.h"
#include "tests/support/FakeSync.h"
#include "tests/support/ImmutableFolder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::kDbOneCipher;
using test::kDbPassword;
using test::WriteDatabase;

// Reads the whole file in binary mode so that comparisons are byte-exact. A missing or unreadable
// file throws, which fails the test with the file's name instead of comparing as an empty string.
std::string ReadBytes(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + fileName);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the bytes unchanged. The tests use it to plant foreign
// files in the backup folder and to put a plain file where a folder is expected.
void WriteBytes(const std::string& fileName, const std::string& bytes) {
    std::ofstream(fileName, std::ios::binary) << bytes;
}

/// Every name in a folder, sorted; none for a folder that is not there.
std::vector<std::string> Names(const std::string& folder) {
    // The error_code overload of directory_iterator makes a missing folder give an empty list
    // instead of throwing, and filename() keeps only the last component, so expectations name bare
    // files.
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    // Sorting makes the result independent of directory order. It is plain byte order, so "_10"
    // sorts before "_2".
    std::sort(names.begin(), names.end());
    return names;
}

/// The GUID a file's header holds, read by a database object of its own.
TGuid StoredGuid(const std::string& fileName) {
    // A database object separate from the listed ones, so the GUID comes from the file on disk and
    // not from an object the application holds in memory.
    TPwdBase db;
    db.SetFileName(fileName);
    db.Open();
    return db.Guid();
}

mode_t Mode(const std::string& fileName) {
    struct stat info {};
    ::stat(fileName.c_str(), &info);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits,
    // so a regular file compares as 0600 and a directory as 0700.
    return info.st_mode & 07777;
}

/// The backups' time stamps come from the fake clock.
struct TFakeClockFirst {
    test::ScopedFakeClock clock;
};

// Base classes are constructed in the order they are listed, so the fake clock exists before the
// harness creates the application and outlives it when the fixture is destroyed.
class BackupTest : public ::testing::Test, protected TFakeClockFirst, protected test::TControllerHarness<> {
protected:
    BackupTest() {
        // The backup folder is only named here, not created, so the first backup must make it
        // itself, with the mode the first test checks.
        backups = home.path + "/backups";
        app->Options().AutoBackupFolder = backups;
        // A fixed time that the backup name shows as 20240302_140509. Tests move it only to force
        // new time stamps.
        clock.clock.now = EncodeDateTime(2024, 3, 2, 14, 5, 9, 0);
    }
    ~BackupTest() override {
        // The seams are static hooks shared by every test. Clearing them here keeps a hook set by
        // a test that stopped early from reaching the next test.
        TCopySeams::AfterPiece = nullptr;
        TCopySeams::PieceBytes = 0;
        TBackupSeams::Unlink = nullptr;
    }

    TPwdBase& Listed(const std::string& fileName) { return ListedFile(fileName); }
    /// Opens db and changes it, so that a save writes.
    void OpenModified(TPwdBase& db) {
        // The scripted UI answers the password prompt of OpenDatabase with this password.
        ui->Passwords = {kDbPassword};
        ASSERT_TRUE(app->OpenDatabase(db));
        db.SetModified(true);
    }
    /// Saves db with its backup; true when the save wrote the file.
    bool SaveWithBackup(TPwdBase& db) {
        // Both the cleared Modified flag and changed file bytes are required, so a save that
        // reports success without writing fails the check.
        const std::string before = ReadBytes(db.FileName());
        // The second argument is true here and false in the plain save of the restore test;
        // SaveWithBackup is the path whose backups these tests check.
        app->SaveDatabase(&db, true);
        return !db.Modified() && ReadBytes(db.FileName()) != before;
    }
    // Collects the texts of all boxes shown, in order, so that a single comparison also fails on
    // an extra or missing box.
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& box : ui->Shown) texts.push_back(box.Text);
        return texts;
    }
    /// The message of a failed backup of database name into folder, as the user reads it.
    static std::string BackupError(const std::string& name, const std::string& folder, bool own,
                                   const std::string& reason) {
        // The application's folder is no option the user can set: only a database's own folder
        // says where it was chosen.
        return "Error during backup operation.\r\n\r\nDatabase: " + name + "\r\nBackup path: " + folder + "\r\n" +
               (own ? "The path is specified in the database properties.\r\n" : "") + "\n" + reason;
    }

    std::string backups;
};

// ---------------------------------------------------------------------------------------------
// The backup

TEST_F(BackupTest, TheBackupIsTheFileBeforeTheSaveNamedByTheSaveTime) {
    // The file name vqbase3.dat gives the stem vqbase3. The fake clock gives the stamp, so the
    // backup is vqbase3_20240302_140509.vqb.
    TPwdBase& db = Make("vqbase3.dat", "Home");
    OpenModified(db);
    // The backup must hold these pre-save bytes, which shows that the copy is taken before the
    // save overwrites the file.
    const std::string before = ReadBytes(db.FileName());
    ASSERT_TRUE(SaveWithBackup(db));
    EXPECT_EQ(Names(backups), std::vector<std::string>{"vqbase3_20240302_140509.vqb"});
    EXPECT_EQ(ReadBytes(backups + "/vqbase3_20240302_140509.vqb"), before);
    EXPECT_EQ(Mode(backups + "/vqbase3_20240302_140509.vqb"), 0600u);
    // The folder the backup made for itself lists no names to other users.
    EXPECT_EQ(Mode(backups), 0700u);
    EXPECT_TRUE(ui->Shown.empty());

    // A second save in the same second keeps that backup and takes the next free name.
    const std::string second = ReadBytes(db.FileName());
    db.SetModified(true);
    // The clock has not moved, so the stamp is the same and the new backup takes the suffix _2
    // instead of replacing the first.
    ASSERT_TRUE(SaveWithBackup(db));
    EXPECT_EQ(Names(backups),
              (std::vector<std::string>{"vqbase3_20240302_140509.vqb", "vqbase3_20240302_140509_2.vqb"}));
    EXPECT_EQ(ReadBytes(backups + "/vqbase3_20240302_140509.vqb"), before);
    EXPECT_EQ(ReadBytes(backups + "/vqbase3_20240302_140509_2.vqb"), second);
    EXPECT_EQ(Mode(backups + "/vqbase3_20240302_140509_2.vqb"), 0600u);
}

TEST_F(BackupTest, ANameTakenWhileTheCopyRunsIsLeftAlone) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    OpenModified(db);
    const std::string taken = backups + "/vqbase1_20240302_140509.vqb";
    // Another program saves a database of this file name meanwhile.
    TCopySeams::AfterPiece = [&](std::int64_t) {
        // The exists check writes the foreign file only once, on the first piece, not again on
        // later pieces.
        if (!fs::exists(taken)) WriteBytes(taken, "theirs");
    };
    const std::string before = ReadBytes(db.FileName());
    ASSERT_TRUE(SaveWithBackup(db));
    EXPECT_EQ(ReadBytes(taken), "theirs");
    // The backup moved on to _2 and holds the full pre-save bytes, while the foreign file keeps
    // "theirs".
    EXPECT_EQ(ReadBytes(backups + "/vqbase1_20240302_140509_2.vqb"), before);
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(BackupTest, SavesWithinOneSecondRotateInTheOrderTheyWereMade) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    OpenModified(db);
    // Twelve backups with ten kept: the first save makes the unsuffixed name and the next saves
    // make _2 to _12. Rotation removes the two oldest, the unsuffixed name and _2.
    app->Options().BackupCount = 10;
    // Twelve saves in one second: _10 and _11 are newer than _2 although they sort before it.
    for (int i = 0; i < 12; ++i) {
        db.SetModified(true);
        ASSERT_TRUE(SaveWithBackup(db));
    }
    std::vector<std::string> expected;
    // _3 to _12 are the ten that stay. They are sorted to match Names, which puts _10, _11 and _12
    // before _3.
    for (int n = 3; n <= 12; ++n) expected.push_back("vqbase1_20240302_140509_" + std::to_string(n) + ".vqb");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(backups), expected);
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(BackupTest, OnlyExactBackupNamesBelongToADatabase) {
    struct TCase {
        const char* name;
        const char* stem;
        bool matches;
    };
    // The rows show the rules. The stem must match exactly and with case, as must the ".vqb"
    // extension. The stamp is 8 digits, "_", then 6 digits. An optional counter is "_" followed by
    // digits, and a ten-digit counter is refused. The stem is taken literally, so "a[1]*?" matches
    // only itself and not as a pattern, and an empty stem matches a name that starts with the
    // stamp.
    const TCase cases[] = {
        {"vqbase1_20240302_140509.vqb", "vqbase1", true},
        {"vqbase10_20240302_140509.vqb", "vqbase1", false},
        {"vqbase1_20240302_140509.vqb", "vqbase10", false},
        {"VQBASE1_20240302_140509.vqb", "vqbase1", false},
        {"vqbase1_20240302_140509.VQB", "vqbase1", false},
        {"vqbase1_2024030_1405099.vqb", "vqbase1", false},
        {"vqbase1_2024030x_140509.vqb", "vqbase1", false},
        {"vqbase1_20240302-140509.vqb", "vqbase1", false},
        {"vqbase1_20240302_140509.vqb.tmp", "vqbase1", false},
        {"vqbase1.vqb", "vqbase1", false},
        {"a[1]*?_20240302_140509.vqb", "a[1]*?", true},
        {"a1xy_20240302_140509.vqb", "a[1]*?", false},
        {"_20240302_140509.vqb", "", true},
        {"vqbase1_20240302_140509_2.vqb", "vqbase1", true},
        {"vqbase1_20240302_140509_12.vqb", "vqbase1", true},
        {"vqbase1_20240302_140509_.vqb", "vqbase1", false},
        {"vqbase1_20240302_140509_2x.vqb", "vqbase1", false},
        {"vqbase1_20240302_140509-2.vqb", "vqbase1", false},
        {"vqbase1_20240302_140509_1234567890.vqb", "vqbase1", false},
        // A database whose own name looks like a backup keeps its backups to itself.
        {"vqbase1_20240302_140509_20250101_000000.vqb", "vqbase1", false},
    };
    // Streaming the name and stem into the failure message identifies which row failed.
    for (const TCase& c : cases) EXPECT_EQ(IsBackupOf(c.name, c.stem), c.matches) << c.name << " of " << c.stem;
    // BackupStem drops the folder and only the last extension, so "base.v2.dat" gives "base.v2". A
    // dot in a folder name such as "x.d" is not taken for an extension, and a name without an
    // extension stays whole.
    EXPECT_EQ(BackupStem("/x/vqbase3.dat"), "vqbase3");
    EXPECT_EQ(BackupStem("/x.d/base.v2.dat"), "base.v2");
    EXPECT_EQ(BackupStem("/x.d/base"), "base");
}

TEST_F(BackupTest, RotationKeepsTheNewestOfThisDatabaseOnly) {
    // vqbase10's backups are the oldest in the folder and sort before vqbase1's: a name pattern
    // "vqbase1*.vqb" would take them for vqbase1's oldest.
    const std::vector<std::string> strangers = {
        "vqbase10_20200101_000000.vqb",     "vqbase10_20200102_000000.vqb",
        "vqbase10_20200103_000000.vqb",     "vqbase1.vqb",
        "vqbase1_20200101_000000.vqb.part", "notes.txt",
    };
    // Backup names of this database, older than all its backups, whose files are not its
    // backups or cannot be told to be: none is counted or deleted.
    const std::string otherDb = home.path + "/other.dat";
    // A valid database with a GUID of its own. Its copy below is a real backup, but of another
    // database.
    WriteDatabase(otherDb, "Other");
    const std::vector<std::string> notOurs = {
        "vqbase1_20190101_000000.vqb",  // another database's backup
        "vqbase1_20190102_000000.vqb",  // not a database
        "vqbase1_20190103_000000.vqb",  // shorter than a header
        "vqbase1_20190104_000000.vqb",  // a folder
        "vqbase1_20190105_000000.vqb",  // a pipe, which must not hold the save up
    };
    struct TCase {
        const char* name;
        int count;
        int present;
        int remaining;  // of the present ones, the newest
    };
    const TCase cases[] = {
        {"ten of ten", 10, 10, 9},     {"eleven of ten", 10, 11, 9},         {"fifteen of ten", 10, 15, 9},
        {"fewer than kept", 10, 3, 3}, {"none kept counts as one", 0, 3, 0}, {"below zero counts as one", -5, 2, 0},
    };
    TPwdBase& db = Make("vqbase1.dat", "Home");
    OpenModified(db);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder; otherwise the previous case's new backup would be
        // counted among this database's backups.
        fs::remove_all(backups);
        fs::create_directories(backups);
        for (const std::string& name : strangers) WriteBytes(backups + "/" + name, "other");
        // The five planted files are, in order: another database, 200 bytes of junk, the first 20
        // bytes of this database's file, a folder, and a pipe.
        fs::copy_file(otherDb, backups + "/" + notOurs[0]);
        WriteBytes(backups + "/" + notOurs[1], std::string(200, 'x'));
        WriteBytes(backups + "/" + notOurs[2], ReadBytes(db.FileName()).substr(0, 20));
        fs::create_directories(backups + "/" + notOurs[3]);
        // A pipe's open for reading blocks until a writer appears, so a rotation that opened it to
        // read a header would hang the save. The assert ensures the pipe really exists.
        ASSERT_EQ(::mkfifo((backups + "/" + notOurs[4]).c_str(), 0600), 0);
        std::vector<std::string> present;
        for (int i = 0; i < c.present; ++i) {
            char name[64];
            // Month 1 + i/28, day 1 + i%28 and hour i%24 keep every date valid and put the names
            // in creation order, all within 2023. For example, i = 14 gives
            // vqbase1_20230115_140000.vqb.
            std::snprintf(name, sizeof name, "vqbase1_2023%02d%02d_%02d0000.vqb", 1 + i / 28, 1 + i % 28, i % 24);
            present.push_back(name);
            // Byte copies of this database carry its GUID, so these are the only planted backups
            // the rotation may count.
            fs::copy_file(db.FileName(), backups + "/" + name);
        }
        app->Options().BackupCount = c.count;
        db.SetModified(true);
        ASSERT_TRUE(SaveWithBackup(db));

        std::vector<std::string> expected = strangers;
        expected.insert(expected.end(), notOurs.begin(), notOurs.end());
        // present is in creation order, so its last `remaining` names are the newest. With 15
        // present and 9 remaining, i = 6 to 14 stay, and the new backup makes 10.
        expected.insert(expected.end(), present.end() - c.remaining, present.end());
        expected.push_back("vqbase1_20240302_140509.vqb");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Names(backups), expected);
        EXPECT_TRUE(ui->Shown.empty());
    }
}

TEST_F(BackupTest, DatabasesOfOneFileNameInTwoFoldersKeepTheirOwnBackups) {
    // A database moved to another folder, and a new one made where it was: both are vqbase1.dat
    // and back up into one folder under one name pattern.
    const std::string moved = home.path + "/moved";
    fs::create_directories(moved);
    WriteDatabase(moved + "/vqbase1.dat", "Work");
    // Adding the location lets the list find the second file of the same name.
    app->DatabaseList().Locations().Add(moved);
    TPwdBase& home1 = Make("vqbase1.dat", "Home");
    TPwdBase& work = ListedFile(moved + "/vqbase1.dat");
    // A precondition: the two files must have different GUIDs for the rotation to keep their
    // backups apart.
    ASSERT_FALSE(home1.Guid() == work.Guid());
    app->Options().BackupCount = 3;
    OpenModified(home1);
    OpenModified(work);

    const std::string homeBefore = ReadBytes(home1.FileName());
    ASSERT_TRUE(SaveWithBackup(home1));
    // The other database in the same second: the first one's backup stays as it was.
    ASSERT_TRUE(SaveWithBackup(work));
    EXPECT_EQ(Names(backups),
              (std::vector<std::string>{"vqbase1_20240302_140509.vqb", "vqbase1_20240302_140509_2.vqb"}));
    EXPECT_EQ(ReadBytes(backups + "/vqbase1_20240302_140509.vqb"), homeBefore);
    // The _2 backup holds the second database's GUID, so it belongs to that database.
    EXPECT_TRUE(StoredGuid(backups + "/vqbase1_20240302_140509_2.vqb") == work.Guid());

    // Ten saves of the other database, a minute apart: its newest three stay, and so does the
    // first database's only backup.
    for (int i = 1; i <= 10; ++i) {
        // Minutes 14:06 to 14:15 give ten stamps. With three kept, 141309, 141409 and 141509 stay,
        // while 140509_2 and the older stamps of that GUID go.
        clock.clock.now = EncodeDateTime(2024, 3, 2, 14, 5 + i, 9, 0);
        work.SetModified(true);
        ASSERT_TRUE(SaveWithBackup(work));
    }
    EXPECT_EQ(Names(backups), (std::vector<std::string>{"vqbase1_20240302_140509.vqb", "vqbase1_20240302_141309.vqb",
                                                        "vqbase1_20240302_141409.vqb", "vqbase1_20240302_141509.vqb"}));
    EXPECT_EQ(ReadBytes(backups + "/vqbase1_20240302_140509.vqb"), homeBefore);
    EXPECT_TRUE(ui->Shown.empty());

    // A copied file carries its database's GUID, so the two are one database to the rotation:
    // together they keep the newest three.
    app->CloseAll();
    // A byte copy of the first database's file gives the moved file that database's GUID.
    fs::copy_file(File("vqbase1.dat"), moved + "/vqbase1.dat", fs::copy_options::overwrite_existing);
    // The scan makes the list read the changed file, so the object returned below has the copied
    // GUID.
    app->Refresh(rfScan);
    TPwdBase& copy = ListedFile(moved + "/vqbase1.dat");
    OpenModified(copy);
    clock.clock.now = EncodeDateTime(2024, 3, 2, 15, 0, 0, 0);
    ASSERT_TRUE(SaveWithBackup(copy));
    EXPECT_EQ(Names(backups), (std::vector<std::string>{"vqbase1_20240302_140509.vqb", "vqbase1_20240302_141309.vqb",
                                                        "vqbase1_20240302_141409.vqb", "vqbase1_20240302_141509.vqb",
                                                        "vqbase1_20240302_150000.vqb"}));
    clock.clock.now = EncodeDateTime(2024, 3, 2, 15, 1, 0, 0);
    copy.SetModified(true);
    // After the saves at 15:01 and 15:02, the first GUID's group is 140509, 150000, 150100 and
    // 150200. Keeping three drops 140509, and the other GUID's three stay.
    ASSERT_TRUE(SaveWithBackup(copy));
    clock.clock.now = EncodeDateTime(2024, 3, 2, 15, 2, 0, 0);
    copy.SetModified(true);
    ASSERT_TRUE(SaveWithBackup(copy));
    EXPECT_EQ(Names(backups), (std::vector<std::string>{"vqbase1_20240302_141309.vqb", "vqbase1_20240302_141409.vqb",
                                                        "vqbase1_20240302_141509.vqb", "vqbase1_20240302_150000.vqb",
                                                        "vqbase1_20240302_150100.vqb", "vqbase1_20240302_150200.vqb"}));
}

TEST_F(BackupTest, SettingsChooseWhetherAndWhere) {
    const std::string own = home.path + "/own/backups";
    struct TCase {
        const char* name;
        std::int32_t options;
        const char* ownFolder;
        bool appAutoBackup;
        std::string appFolder;
        std::string writtenTo;  // "" none
    };
    // Rows: with no database options, the application's switch and folder decide, and an empty
    // folder means no backup and no box. optOwnBackup without optBackupOn turns backup off. Both
    // flags use the database's own folder even with the application's backup off. optBackupOn
    // alone ignores the own folder.
    const TCase cases[] = {
        {"the application's settings", 0, "", true, backups, backups},
        {"the application's backup off", 0, "", false, backups, ""},
        {"an empty folder setting", 0, "", true, "", ""},
        {"own settings, backup off", optOwnBackup, "", true, backups, ""},
        {"own settings, backup on", optOwnBackup | optBackupOn, own.c_str(), false, backups, own},
        {"own settings with an empty folder", optOwnBackup | optBackupOn, "", true, backups, ""},
        {"backup on without own settings", optBackupOn, own.c_str(), false, backups, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(backups);
        fs::remove_all(own);
        TPwdBase& db = Make("vqbase1.dat", "Home");
        OpenModified(db);
        db.SetOptions(c.options);
        db.BackupFolder = c.ownFolder;
        app->Options().AutoBackup = c.appAutoBackup;
        app->Options().AutoBackupFolder = c.appFolder;
        ASSERT_TRUE(SaveWithBackup(db));
        EXPECT_TRUE(ui->Shown.empty());
        const std::vector<std::string> one = {"vqbase1_20240302_140509.vqb"};
        // Exactly one of the two folders must hold the single backup, or neither must when
        // writtenTo is empty.
        EXPECT_EQ(Names(backups), c.writtenTo == backups ? one : std::vector<std::string>{});
        EXPECT_EQ(Names(own), c.writtenTo == own ? one : std::vector<std::string>{});
        // Closing lets the next case open the database afresh with its options unset.
        app->CloseAll();
    }
}

TEST_F(BackupTest, ANewDatabaseIsSavedWithoutBackup) {
    TPwdBase db;
    db.SetCipherList(kDbOneCipher);
    db.SetPassword(kDbPassword);
    // The file does not exist before this save, so there is nothing to back up; not even the
    // backup folder may appear.
    db.SetFileName(File("vqbase1.dat"));
    db.SetModified(true);
    app->SaveDatabase(&db, true);
    EXPECT_FALSE(db.Modified());
    EXPECT_TRUE(fs::exists(File("vqbase1.dat")));
    EXPECT_FALSE(fs::exists(backups));
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(BackupTest, AFailedBackupIsShownAndTheSaveGoesOn) {
    const std::string blocker = home.path + "/blocker";
    // Refuses new files to the administrator too, while it is held.
    std::shared_ptr<test::TImmutableFolder> immutable;
    struct TCase {
        const char* name;
        std::function<void(TPwdBase&)> arrange;
        std::function<std::string()> message;
        std::vector<std::string> backupsAfter;
    };
    const TCase cases[] = {
        {"the backup folder is a file",
         [&](TPwdBase&) {
             fs::remove_all(backups);
             WriteBytes(backups, "not a folder");
         },
         [&] {
             // Creating the folder fails with ENOTDIR. Unlike the other cases, the path in the
             // message has no trailing "/".
             return BackupError("Home", backups, false,
                                "Cannot create folder: " + backups + "\r" + std::strerror(ENOTDIR));
         },
         {}},
        {"an old backup cannot be deleted",
         [&](TPwdBase& db) {
             fs::copy_file(db.FileName(), backups + "/vqbase1_20230101_000000.vqb");
             fs::copy_file(db.FileName(), backups + "/vqbase1_20230102_000000.vqb");
             app->Options().BackupCount = 1;
             // Every delete fails with EACCES. The message names the 20230101 file, so deleting
             // begins with the oldest backup.
             TBackupSeams::Unlink = [](const char*) {
                 errno = EACCES;
                 return -1;
             };
         },
         [&] {
             return BackupError(
                 "Home", backups + "/", false,
                 "Cannot delete file \"" + backups + "/vqbase1_20230101_000000.vqb\". " + std::strerror(EACCES));
         },
         // The failed delete ends the backup: the newer backup stays, no new one is written.
         {"vqbase1_20230101_000000.vqb", "vqbase1_20230102_000000.vqb"}},
        {"an own folder that is not absolute",
         [&](TPwdBase& db) {
             db.SetOptions(optOwnBackup | optBackupOn);
             db.BackupFolder = "relative/backups";
         },
         [&] { return BackupError("Home", "relative/backups", true, "The backup folder must be an absolute path."); },
         {}},
        {"the backup folder takes no new file",
         [&](TPwdBase&) { immutable = std::make_shared<test::TImmutableFolder>(backups); },
         [&] {
             return BackupError("Home", backups + "/", false,
                                "Cannot create a new file in folder \"" + backups + "\". " + std::strerror(EPERM));
         },
         {}},
        {"the copy fails half way",
         [&](TPwdBase& db) {
             // With 64-byte pieces the hook runs many times. It throws once at least half the file
             // has been written, so a partial backup exists when the copy fails, and backupsAfter
             // is empty, so no partial file may remain.
             const auto half = static_cast<std::int64_t>(fs::file_size(db.FileName()) / 2);
             TCopySeams::PieceBytes = 64;
             TCopySeams::AfterPiece = [half](std::int64_t written) {
                 if (written >= half) throw Exception("injected failure");
             };
         },
         [&] { return BackupError("Home", backups + "/", false, "injected failure"); },
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(backups);
        fs::create_directories(backups);
        app->Options().BackupCount = 10;
        TPwdBase& db = Make("vqbase1.dat", "Home");
        OpenModified(db);
        c.arrange(db);
        // Making a folder immutable needs privileges the process may lack. The case is skipped,
        // with its change cleared so the close has nothing to save.
        if (immutable && !immutable->Made()) {
            immutable.reset();
            db.SetModified(false);
            app->CloseAll();
            continue;  // this file system or process cannot make a folder immutable
        }
        ui->Shown.clear();
        // The one answer dismisses the error box. Any further box would find no scripted answer.
        ui->Answers = {1};
        // The save must still write although its backup failed.
        EXPECT_TRUE(SaveWithBackup(db));
        // The folder and hooks are released right after the save, so that the checks and the
        // remove_all below act on an ordinary folder.
        immutable.reset();
        TCopySeams::AfterPiece = nullptr;
        TCopySeams::PieceBytes = 0;
        TBackupSeams::Unlink = nullptr;
        EXPECT_EQ(Texts(), std::vector<std::string>{c.message()});
        ASSERT_EQ(ui->Shown.size(), 1u);
        EXPECT_EQ(ui->Shown[0].Flags, 16);
        // In the first case, backups is a file, so there are no names to compare.
        if (fs::is_directory(backups)) {
            EXPECT_EQ(Names(backups), c.backupsAfter);
        }
        // The wait count is back to zero although the backup failed.
        EXPECT_EQ(app->WaitCount(), 0);
        app->CloseAll();
        fs::remove_all(backups);
    }
}

// ---------------------------------------------------------------------------------------------
// Restoring

class RestoreTest : public BackupTest {
protected:
    /// A backup of a database written elsewhere: its file name.
    std::string MakeBackup(const std::string& name, const std::function<void(TPwdBase&)>& setup = nullptr) {
        fs::create_directories(backups);
        // The counter gives each backup a distinct name, and each carries a stamp like a real
        // backup.
        const std::string file = backups + "/backup" + std::to_string(++m_backups) + "_20240302_140509.vqb";
        // The optional setup changes the database before it is written, for example to give it a
        // chosen GUID.
        WriteDatabase(file, name, setup);
        return file;
    }
    void ExpectRestoredMessage(const std::string& name) {
        ASSERT_FALSE(ui->Shown.empty());
        EXPECT_EQ(ui->Shown.back().Text, name + " has been successfully restored from the backup.");
        EXPECT_EQ(ui->Shown.back().Flags, 64);
    }
    void ExpectIdle() {
        // Zero on both counts means the restore path released every UI lock and wait it took,
        // whatever its outcome.
        EXPECT_EQ(app->UiLockCount(), 0);
        EXPECT_EQ(app->WaitCount(), 0);
    }

private:
    int m_backups = 0;
};

TEST_F(RestoreTest, ANameNotListedGoesToTheNextFreeNameWithoutAQuestion) {
    // No listed database is named Archive, so no question is asked, and the restore takes
    // vqbase2.dat, the next free name after vqbase1.
    Make("vqbase1.dat", "Home");
    const std::string backup = MakeBackup("Archive");
    // The answer dismisses the success message.
    ui->Answers = {1};
    EXPECT_TRUE(app->RestoreDatabase(backup));
    EXPECT_EQ(Texts(), std::vector<std::string>{"Archive has been successfully restored from the backup."});
    EXPECT_EQ(ReadBytes(File("vqbase2.dat")), ReadBytes(backup));
    EXPECT_EQ(Listed(File("vqbase2.dat")).GetName(), "Archive");
    // Only the two database files may be in the folder, with no temporary file left behind.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"vqbase1.dat", "vqbase2.dat"}));
    ExpectIdle();
}

TEST_F(RestoreTest, AFolderThatCannotBeMadeIsPassedOver) {
    WriteBytes(home.path + "/blocker", "a file");
    app->DatabaseList().Locations().Clear();
    // A folder below a plain file cannot be created. The restore passes over it and writes
    // vqbase1.dat into dir, which is still empty.
    app->DatabaseList().Locations().Add(home.path + "/blocker/dbs");
    app->DatabaseList().Locations().Add(dir);
    const std::string backup = MakeBackup("Archive");
    ui->Answers = {1};
    EXPECT_TRUE(app->RestoreDatabase(backup));
    EXPECT_EQ(ReadBytes(File("vqbase1.dat")), ReadBytes(backup));
    ExpectRestoredMessage("Archive");
    ExpectIdle();
}

TEST_F(RestoreTest, NoUsableFolderRestoresNothing) {
    WriteBytes(home.path + "/blocker", "a file");
    const std::string backup = MakeBackup("Archive");
    struct TCase {
        const char* name;
        std::vector<std::string> folders;
    };
    const TCase cases[] = {
        {"every folder under a file", {home.path + "/blocker/dbs", home.path + "/blocker/more"}},
        {"no folder at all", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        app->DatabaseList().Locations().Clear();
        for (const std::string& folder : c.folders) app->DatabaseList().Locations().Add(folder);
        ui->Shown.clear();
        ui->Answers = {1};
        EXPECT_FALSE(app->RestoreDatabase(backup));
        EXPECT_EQ(Texts(), std::vector<std::string>{"Cannot restore the database. No valid locations are found."});
        EXPECT_EQ(ui->Shown.back().Flags, 16);
        // The blocker file is neither written into nor replaced by the failed restore.
        EXPECT_EQ(ReadBytes(home.path + "/blocker"), "a file");
        ExpectIdle();
    }
}

TEST_F(RestoreTest, TheUserChoosesForADatabaseOfTheSameName) {
    struct TCase {
        const char* name;
        int answer;
        bool restored;
        const char* target;  // nullptr: nothing written
    };
    const TCase cases[] = {
        {"Overwrite", 1, true, "vqbase1.dat"},
        // The copy continues the numbering after the last file, vqbase3.
        {"Make copy", 2, true, "vqbase4.dat"},
        {"Cancel", 3, false, nullptr},
        {"the box closed", 0, false, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        TPwdBase& db = Make("vqbase1.dat", "Home");
        Make("vqbase3.dat", "Other");
        const TGuid homeGuid = db.Guid();
        // The backup is of this very database, before a change.
        const std::string backup = backups + "/vqbase1_20240101_000000.vqb";
        fs::create_directories(backups);
        // A byte copy of vqbase1.dat, so the backup carries the same GUID as the listed Home
        // database.
        fs::copy_file(File("vqbase1.dat"), backup, fs::copy_options::overwrite_existing);
        OpenModified(db);
        // A save without backup, so the backup folder holds only the planted backup.
        app->SaveDatabase(&db, false);
        app->CloseAll();
        const std::string current = ReadBytes(File("vqbase1.dat"));
        // The change must alter the file, or an overwrite could not be told from no restore.
        ASSERT_NE(current, ReadBytes(backup));
        // Overwriting a file without write permission keeps it so.
        ::chmod(File("vqbase1.dat").c_str(), 0444);

        ui->Shown.clear();
        ui->Answers = {c.answer};
        // Restoring cases show a success message after the question, which needs its own answer.
        if (c.restored) ui->Answers.push_back(1);
        EXPECT_EQ(app->RestoreDatabase(backup), c.restored);
        ASSERT_GE(ui->Shown.size(), 1u);
        const test::TScriptedUi::TBox& question = ui->Shown[0];
        EXPECT_EQ(question.Title, "Confirmation");
        EXPECT_EQ(question.Text,
                  "You are about to restore database 'Home' from the backup.\rBut a database with the same name "
                  "already exists.\r\rDo you wish to overwrite the existing database or restore the backup as a "
                  "separate copy of the database?");
        EXPECT_EQ(question.Buttons[0], "Overwrite");
        EXPECT_EQ(question.Buttons[1], "Make copy");
        EXPECT_EQ(question.Buttons[2], "Cancel");
        // Enter makes the copy.
        EXPECT_EQ(question.Flags, 32 | 0x100);

        if (c.target == nullptr) {
            EXPECT_EQ(ui->Shown.size(), 1u);
            EXPECT_EQ(Names(dir), (std::vector<std::string>{"vqbase1.dat", "vqbase3.dat"}));
        } else {
            ExpectRestoredMessage("Home");
            EXPECT_EQ(Listed(File(c.target)).StoredName(), "Home");
            // Sizes rather than bytes are compared: a copy gets a new GUID, so its bytes differ
            // from the backup while its length does not.
            EXPECT_EQ(fs::file_size(File(c.target)), fs::file_size(backup));
        }
        const bool overwritten = c.target != nullptr && std::string(c.target) == "vqbase1.dat";
        // vqbase1.dat keeps its current bytes in every case except Overwrite.
        EXPECT_EQ(ReadBytes(File("vqbase1.dat")) == current, !overwritten);
        EXPECT_EQ(Mode(File("vqbase1.dat")), 0444u);
        // The copy beside the database it was made from gets a GUID of its own; the database
        // overwritten keeps its GUID.
        EXPECT_TRUE(StoredGuid(File("vqbase1.dat")) == homeGuid);
        if (c.target != nullptr && !overwritten) {
            EXPECT_FALSE(StoredGuid(File(c.target)) == homeGuid);
        }
        if (overwritten) {
            EXPECT_EQ(ReadBytes(File("vqbase1.dat")), ReadBytes(backup));
        }
        ExpectIdle();
        ::chmod(File("vqbase1.dat").c_str(), 0600);
    }
}

TEST_F(RestoreTest, AClashingGuidOfAnotherNameIsReplaced) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    const TGuid homeGuid = db.Guid();
    // The backup is named Renamed but carries Home's GUID, so it is restored under a new name,
    // vqbase2, without a question.
    const std::string backup = MakeBackup("Renamed", [&](TPwdBase& b) { b.SetGuid(homeGuid); });
    ASSERT_TRUE(StoredGuid(backup) == homeGuid);
    ui->Answers = {1};
    EXPECT_TRUE(app->RestoreDatabase(backup));
    const TGuid restored = StoredGuid(File("vqbase2.dat"));
    EXPECT_FALSE(restored == homeGuid);
    EXPECT_TRUE(Listed(File("vqbase2.dat")).Guid() == restored);
    EXPECT_TRUE(StoredGuid(File("vqbase1.dat")) == homeGuid);
    // The listed Home object keeps its GUID in memory as well as on disk.
    EXPECT_TRUE(db.Guid() == homeGuid);
}

TEST_F(RestoreTest, AFailedOverwriteLeavesTheDatabaseWhole) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    const std::string backup = MakeBackup("Home", [](TPwdBase& b) { b.SetDescription("older"); });
    const std::string original = ReadBytes(db.FileName());
    const std::vector<std::string> files = Names(dir);
    struct TCase {
        const char* name;
        std::function<void()> arrange;
        std::vector<int> answers;  // the question, then the error
        std::string error;         // "" nothing shown after the question
    };
    // Declared outside the table so the file opened by a case's lambda stays open during
    // RestoreDatabase and is closed right after.
    std::unique_ptr<TFileStream> holder;
    const TCase cases[] = {
        {"the copy fails half way",
         [&] {
             const auto half = static_cast<std::int64_t>(fs::file_size(backup) / 2);
             TCopySeams::PieceBytes = 64;
             TCopySeams::AfterPiece = [half](std::int64_t written) {
                 if (written >= half) throw Exception("injected failure");
             };
         },
         {1, 1},
         "injected failure"},
        {"another program holds the database",
         [&] { holder = OpenSharedFile(db.FileName(), TFileShare::shWrite); },
         {1, 1},
         "Cannot create file \"" + db.FileName() + "\". The file is in use by another program."},
        {"the save question cancelled",
         [&] { OpenModified(db); },
         // Overwrite, then Cancel at the save question.
         {1, 3},
         ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ui->Shown.clear();
        ui->Answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_FALSE(app->RestoreDatabase(backup));
        TCopySeams::AfterPiece = nullptr;
        TCopySeams::PieceBytes = 0;
        holder.reset();
        // An empty answer list shows that every scripted box appeared: the question, and the error
        // where one is expected.
        EXPECT_TRUE(ui->Answers.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(ui->Shown.back().Text, c.error);
        }
        // Whichever way the overwrite stopped, the database file keeps its original bytes.
        EXPECT_EQ(ReadBytes(db.FileName()), original);
        EXPECT_EQ(Names(dir), files) << "no copy left behind";
        ExpectIdle();
    }
    // The last case opened and changed Home before the cancelled save question, so the database
    // must still be open with its changes.
    EXPECT_TRUE(db.IsOpen() && db.Modified()) << "the cancelled close kept the changes";
}

}  // namespace
}  // namespace qv
