// The database folders and the database list: finding database files by the name template,
// their order and display names, new file names, changing the template, and what a refresh
// re-reads, keeps and drops.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/DbLocations.h"
#include "app/PwdMgrApp.h"
#include "base/Clock.h"
#include "base/Finally.h"
#include "database/PwdBase.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataView.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv {
namespace {

constexpr char kPassword[] = "correct horse";
// One cipher keeps the many saves of these tests fast.
const std::string kOneCipher("\x09", 1);

/// A database file as our own database layer writes it.
void WriteDatabase(const std::string& fileName, const std::string& name, bool shared = false,
                   const std::string& password = kPassword, int saves = 1) {
    TPwdBase db;
    db.SetPassword(password);
    db.SetCipherList(kOneCipher);
    db.SetName(name);
    db.SetShared(shared);
    for (int i = 0; i < saves; ++i) db.SaveToFile(fileName, true);
}

/// Another program opens the file with the password, changes it and saves it.
void SaveElsewhere(const std::string& fileName, const std::function<void(TPwdBase&)>& change) {
    TPwdBase other;
    other.SetFileName(fileName);
    other.OpenWithPassword(kPassword);
    change(other);
    other.SaveToFile(std::string(), true);
}

/// Dates the file an hour back, so that any later write gives it another modification time.
void Age(const std::string& fileName) {
    std::filesystem::last_write_time(fileName, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

void WriteText(const std::string& fileName, const std::string& text) {
    std::ofstream(fileName, std::ios::binary) << text;
}

std::string BaseName(const std::string& fileName) {
    return fileName.substr(fileName.rfind('/') + 1);
}

/// A controller whose InitDatabase fails for files named "*bad*", and whose stored folder paths
/// are relative to a root ("~/x" in the settings is root + "/x").
class TTestApp : public TPwdMgrApp {
public:
    void InitDatabase(TPwdBase& db) override {
        if (db.FileName().find("bad") != std::string::npos) throw Exception("refused");
    }
    std::string ExpandPath(const std::string& path) override {
        return path.rfind("~/", 0) == 0 ? Root + path.substr(1) : path;
    }
    std::string CollapsePath(const std::string& path) override {
        if (path.rfind(Root + "/", 0) != 0) return path;
        std::string collapsed = "~";
        collapsed += path.substr(Root.size());
        return collapsed;
    }
    std::string Root = "/nowhere";

protected:
    template <class T>
    friend std::unique_ptr<T> CreateController(TAppSeams seams);
    using TPwdMgrApp::TPwdMgrApp;
};

class DbListTest : public ::testing::Test {
protected:
    DbListTest() {
        RegisterStandardCiphers();
        TAppSeams seams;
        seams.MakeDataView = test::FakeDataView::Maker(&view);
        app = CreateController<TTestApp>(std::move(seams));
        app->Root = home.path;
        ui = std::make_unique<test::TScriptedUi>(*app);
        std::filesystem::create_directories(app->GetDataDir());
        dir = home.path + "/dbs";
        std::filesystem::create_directories(dir);
        list().Locations().Clear();
        list().Locations().Add(dir);
    }

    TPwdBaseList& list() { return app->DatabaseList(); }
    std::string File(const std::string& name) const { return dir + "/" + name; }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (int i = 0; i < list().Count(); ++i) names.push_back(list().Items(i)->GetName());
        return names;
    }
    TPwdBase& Listed(const std::string& name) {
        for (int i = 0; i < list().Count(); ++i)
            if (list().Items(i)->GetName() == name) return *list().Items(i);
        throw std::runtime_error("not listed: " + name);
    }
    TPwdBase& OpenListed(const std::string& name) {
        TPwdBase& db = Listed(name);
        db.OpenWithPassword(kPassword);
        return db;
    }

    test::TempHome home;
    test::FakeDataView* view = nullptr;
    std::unique_ptr<TTestApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    std::string dir;
};

// --- finding and listing

TEST_F(DbListTest, AFolderOfDatabasesListsByNumberWithNumberedDuplicates) {
    WriteDatabase(File("vqbase10.dat"), "Work");
    WriteDatabase(File("vqbase2.dat"), "Home");
    WriteDatabase(File("vqbase1.dat"), "Home");
    WriteDatabase(File("vqbase.dat"), "Alpha");
    // The template matches either case of a letter; the file is another file than vqbase3.dat.
    WriteDatabase(File("VQBASE3.DAT"), "Home");
    WriteDatabase(File("vqbase1.dat.lock"), "Lock file");
    WriteText(File("notes.txt"), "not a database");
    std::filesystem::create_directory(File("vqbase5.dat"));

    const std::vector<std::string> expected = {"vqbase.dat", "vqbase1.dat", "vqbase2.dat", "VQBASE3.DAT",
                                               "vqbase10.dat"};
    std::vector<std::string> found;
    for (const std::string& file : TPwdBaseList::FindDbFiles(dir + "/vqbase*.dat")) found.push_back(BaseName(file));
    EXPECT_EQ(found, expected);
    // A template that also matches the lock file's name still leaves it out.
    EXPECT_EQ(TPwdBaseList::FindDbFiles(dir + "/vqbase*").size(), expected.size());

    EXPECT_TRUE(app->Refresh(rfScan));
    // Duplicates are numbered in file order, and the list is in that order.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Home", "Home (2)", "Home (3)", "Work"}));
    EXPECT_EQ(BaseName(Listed("Home").FileName()), "vqbase1.dat");
    EXPECT_EQ(BaseName(Listed("Home (2)").FileName()), "vqbase2.dat");
    EXPECT_EQ(BaseName(Listed("Home (3)").FileName()), "VQBASE3.DAT");
    for (int i = 0; i < list().Count(); ++i) EXPECT_FALSE(list().Items(i)->IsOpen());
    EXPECT_EQ(view->reloads, 1);
    EXPECT_EQ(view->selectionSaves, 1);
    EXPECT_FALSE(view->SelectionSaved());

    // Nothing changed: nothing is read again and the view stays as it is.
    EXPECT_FALSE(app->Refresh(rfScan));
    EXPECT_EQ(view->reloads, 1);
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(DbListTest, TheListKeepsTheOrderOfTheScanWhateverItsNamesAndChanges) {
    const std::string more = home.path + "/more";
    std::filesystem::create_directories(more);
    list().Locations().Add(more);
    WriteDatabase(more + "/vqbase1.dat", "Aardvark");
    WriteDatabase(File("vqbase2.dat"), "Charlie");
    WriteDatabase(File("vqbase10.dat"), "Alpha");
    EXPECT_TRUE(app->Refresh(rfScan));
    // Folder by folder, each as its files sort: not by name.
    EXPECT_EQ(Names(), (std::vector<std::string>{"Charlie", "Alpha", "Aardvark"}));

    // Another program's save is read again, and a new file appears: nothing moves, the new one
    // takes its place in the scan.
    SaveElsewhere(File("vqbase10.dat"), [](TPwdBase& db) { db.SetDescription("changed"); });
    WriteDatabase(File("vqbase3.dat"), "Bravo");
    EXPECT_TRUE(app->Refresh(rfScan | rfDeep));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Charlie", "Bravo", "Alpha", "Aardvark"}));

    // A database the program makes stands where a scan would put it, saved or not yet; one
    // renamed stays where it is.
    auto made = std::make_unique<TPwdBase>();
    made->SetCipherList(kOneCipher);
    made->SetName("Zulu");
    made->SetPassword(kPassword);
    made->SetFileName(File("vqbase1.dat"));
    TPwdBase& zulu = *made;
    list().Add(std::move(made));
    const std::vector<std::string> order = {"Zulu", "Charlie", "Bravo", "Alpha", "Aardvark"};
    EXPECT_EQ(Names(), order);
    zulu.Save();
    TPwdBase& charlie = OpenListed("Charlie");
    charlie.SetName("Able");
    charlie.Save();
    EXPECT_TRUE(app->Refresh(rfScan));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Zulu", "Able", "Bravo", "Alpha", "Aardvark"}));
    EXPECT_FALSE(app->Refresh(rfScan));
}

TEST_F(DbListTest, FilesThatAreNoDatabasesAreListedWithTheirReasonAndFailuresAreDropped) {
    WriteDatabase(File("vqbase1.dat"), "Home");
    WriteText(File("vqbase2.dat"), "not a database at all");
    WriteDatabase(File("vqbase3-bad.dat"), "Refused");
    EXPECT_TRUE(app->Refresh(rfScan));
    ASSERT_EQ(list().Count(), 2);
    // The database layer names a file it cannot read after the file and the reason.
    const TPwdBase& unreadable = *list().Items(1);
    EXPECT_TRUE(unreadable.NameShowsError());
    EXPECT_EQ(unreadable.GetName().rfind("vqbase2.dat (Invalid database signature.", 0), 0u) << unreadable.GetName();
    // A file whose reading fails on the way is not listed, and nobody is asked anything.
    EXPECT_EQ(list().Items(0)->GetName(), "Home");
    EXPECT_TRUE(ui->Shown.empty());
}

// Listing a database, and listing it again when its file changed, reads what the tree shows of
// it (name, description, GUID) and builds none of its records: it asks for no larger block for
// 20,000 records than for 10. Opened with the password, it has them all.
TEST_F(DbListTest, ListingALargeDatabaseCostsWhatListingASmallOneCosts) {
    if (!test::LargestAllocation::Available()) GTEST_SKIP() << "no allocator hooks in this build";
    const auto write = [&](const std::string& fileName, const std::string& name, int records) {
        TPwdBase db;
        db.SetPassword(kPassword);
        db.SetCipherList(kOneCipher);
        db.SetName(name);
        db.SetDescription(name + " described");
        auto* folder = static_cast<TPwdFolder*>(db.GetItems().AddItem(itFolder, false));
        folder->SetName("Web");
        folder->Post();
        for (int i = 0; i < records; ++i) {
            auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, false));
            record->GetFields()->FindByName("Title")->SetText("Site " + std::to_string(i));
            record->Post();
        }
        db.SaveToFile(fileName, true);
        return db.Guid();
    };
    const auto refreshLargest = [&] {
        test::LargestAllocation watch;
        EXPECT_TRUE(app->Refresh(rfScan));
        return watch.Largest();
    };
    write(File("vqbase1.dat"), "Small", 10);
    const std::size_t small = refreshLargest();
    const TGuid largeGuid = write(File("vqbase2.dat"), "Large", 20000);
    Age(File("vqbase2.dat"));
    EXPECT_LE(refreshLargest(), small);
    TPwdBase& large = Listed("Large");
    EXPECT_EQ(large.Description(), "Large described");
    EXPECT_EQ(large.Guid(), largeGuid);
    EXPECT_EQ(list().FindByGuid(largeGuid), &large);

    SaveElsewhere(File("vqbase2.dat"), [](TPwdBase& db) { db.SetDescription("changed"); });
    EXPECT_LE(refreshLargest(), small);
    EXPECT_TRUE(list().WasReread(&large));
    EXPECT_EQ(large.Description(), "changed");
    EXPECT_EQ(large.GetItems().Count(), 0);

    OpenListed("Large");
    ASSERT_EQ(large.GetItems().Count(), 1);
    auto& folder = static_cast<TPwdFolder&>(*large.GetItems().GetItem(0));
    ASSERT_EQ(folder.GetItems().Count(), 20000);
    auto* last = static_cast<TPwdPassword*>(folder.GetItems().GetItem(19999));
    EXPECT_EQ(last->GetFields()->FindByName("Title")->GetText().View(), "Site 19999");
}

TEST_F(DbListTest, ClosedDatabasesLeaveWithTheirFileOpenOnesStay) {
    WriteDatabase(File("vqbase1.dat"), "Closed");
    WriteDatabase(File("vqbase2.dat"), "Open");
    app->Refresh(rfScan);
    TPwdBase& open = OpenListed("Open");
    ASSERT_EQ(std::remove(File("vqbase1.dat").c_str()), 0);
    ASSERT_EQ(std::remove(File("vqbase2.dat").c_str()), 0);
    EXPECT_TRUE(app->Refresh(rfScan));
    EXPECT_EQ(Names(), std::vector<std::string>{"Open"});
    EXPECT_TRUE(open.IsOpen());
}

TEST_F(DbListTest, ASharedDatabaseMissingWhileItsLockIsHeldCountsAsChanged) {
    test::ScopedFakeClock clock;
    WriteDatabase(File("vqbase1.dat"), "Team", true);
    app->Refresh(rfScan);
    TPwdBase& team = OpenListed("Team");
    ASSERT_TRUE(team.Shared());
    app->Refresh(rfScan);

    // Another program is saving it: the file is away and the lock file is held.
    TPwdBase saver;
    saver.SetFileName(File("vqbase1.dat"));
    ASSERT_TRUE(saver.Lock(1));
    ASSERT_EQ(std::rename(File("vqbase1.dat").c_str(), File("away").c_str()), 0);
    clock.clock.sleeps.clear();
    EXPECT_TRUE(app->Refresh(rfScan));
    EXPECT_EQ(Names(), std::vector<std::string>{"Team"});
    EXPECT_GE(clock.clock.sleeps.size(), 2u) << "the lock was waited for";
    EXPECT_FALSE(team.IsLocked());

    // With the lock free and the file still gone the open database is only kept.
    saver.Unlock();
    EXPECT_FALSE(app->Refresh(rfScan));
    EXPECT_EQ(Names(), std::vector<std::string>{"Team"});
    EXPECT_FALSE(team.IsLocked());
}

// --- re-reading

TEST_F(DbListTest, ARefreshReadsAgainOnlyWhatChanged) {
    WriteDatabase(File("vqbase1.dat"), "One");
    WriteDatabase(File("vqbase2.dat"), "Two");
    WriteDatabase(File("vqbase3.dat"), "Three");
    for (const char* name : {"vqbase1.dat", "vqbase2.dat", "vqbase3.dat"}) Age(File(name));
    app->Refresh(rfScan);
    TPwdBase& three = OpenListed("Three");
    TPwdBase& one = Listed("One");
    TPwdBase& two = Listed("Two");
    const auto reread = [&] {
        std::string names;
        for (TPwdBase* db : {&one, &two, &three})
            if (list().WasReread(db)) names += db->StoredName() + " ";
        return names;
    };
    EXPECT_FALSE(app->Refresh(rfScan));
    EXPECT_EQ(reread(), "");

    // Saved by another program.
    SaveElsewhere(File("vqbase2.dat"), [](TPwdBase& db) { db.SetDescription("changed"); });
    EXPECT_TRUE(app->Refresh(rfScan));
    EXPECT_EQ(reread(), "Two ");
    EXPECT_EQ(two.Description(), "changed");

    // A new GUID written into the header in place keeps the save counter and the size.
    TGuid guid = NewGuid();
    {
        TPwdBase other;
        other.Open(File("vqbase1.dat"));
        other.SetGuid(guid);
    }
    EXPECT_TRUE(app->Refresh(rfScan));
    EXPECT_EQ(reread(), "One ");
    EXPECT_EQ(list().FindByGuid(guid), &one);

    // Opened, renamed and closed without saving: the name comes back from the file.
    one.OpenWithPassword(kPassword);
    one.SetName("Renamed");
    one.Close();
    EXPECT_TRUE(app->Refresh(rfScan));
    EXPECT_EQ(reread(), "One ");
    EXPECT_EQ(one.GetName(), "One");
    EXPECT_TRUE(three.IsOpen());
}

TEST_F(DbListTest, ReloadCurrentIfChangedReadsASharedDatabaseAnotherProgramSaved) {
    WriteDatabase(File("vqbase1.dat"), "Team", true);
    WriteDatabase(File("vqbase2.dat"), "Mine");
    app->Refresh(rfScan);
    TPwdBase& team = OpenListed("Team");
    view->Show(&team, &team, nullptr, 0);
    EXPECT_FALSE(app->ReloadCurrentIfChanged());

    SaveElsewhere(File("vqbase1.dat"), [](TPwdBase& db) { db.SetDescription("theirs"); });
    EXPECT_TRUE(app->ReloadCurrentIfChanged());
    EXPECT_EQ(team.Description(), "theirs");
    EXPECT_TRUE(team.IsOpen());
    EXPECT_FALSE(app->ReloadCurrentIfChanged());

    // A private current database is not looked at.
    TPwdBase& mine = OpenListed("Mine");
    view->Show(&mine, &mine, nullptr, 0);
    const int reloads = view->reloads;
    EXPECT_FALSE(app->ReloadCurrentIfChanged());
    EXPECT_EQ(view->reloads, reloads);
}

TEST_F(DbListTest, AFailedReReadIsReportedAfterTheListAndViewAreRebuilt) {
    test::ScopedFakeClock clock;  // a wrong password costs a pause
    WriteDatabase(File("vqbase1.dat"), "Team", true);
    WriteDatabase(File("vqbase2.dat"), "Other");
    app->Refresh(rfScan);
    TPwdBase& team = OpenListed("Team");
    view->Show(&team, &team, nullptr, 0);
    // Replaced by a database of another password, saved twice; and a new file appears meanwhile.
    WriteDatabase(File("vqbase1.dat"), "Team", true, "another password", 2);
    WriteDatabase(File("vqbase3.dat"), "Alpha");
    const int reloads = view->reloads;
    EXPECT_THROW(app->Refresh(rfScan | rfDeep), Exception);
    EXPECT_FALSE(team.IsOpen());
    EXPECT_EQ(view->reloads, reloads + 1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"Team", "Other", "Alpha"}));
    EXPECT_FALSE(view->SelectionSaved());
}

TEST_F(DbListTest, RefreshFlags) {
    WriteDatabase(File("vqbase1.dat"), "One");
    // An empty list is always scanned.
    EXPECT_TRUE(app->Refresh(0));
    EXPECT_EQ(list().Count(), 1);
    WriteDatabase(File("vqbase2.dat"), "Two");
    EXPECT_FALSE(app->Refresh(0));
    EXPECT_EQ(list().Count(), 1);
    // rfView rebuilds the view when the scan did not.
    EXPECT_FALSE(app->Refresh(rfView));
    EXPECT_EQ(view->rebuilds, 1);
    EXPECT_TRUE(app->Refresh(rfScan | rfView));
    EXPECT_EQ(view->rebuilds, 1);
    EXPECT_EQ(list().Count(), 2);
}

TEST_F(DbListTest, AnEmptyScanThatTookLongSkipsTheFolderFromThenOn) {
    // Every look at the clock finds 6 seconds gone.
    class SlowClock final : public TClock {
    public:
        std::uint64_t TickCount64() override { return tick += 6000; }
        void Sleep(std::uint32_t) override {}
        TDateTime Now() override { return 46000; }
        std::uint32_t tick = 0;
    } slow;
    TClock* previous = SetClock(&slow);
    const std::string empty = home.path + "/network";
    std::filesystem::create_directories(empty);
    list().Locations().Add(empty);
    WriteDatabase(File("vqbase1.dat"), "Slow but found");
    app->Refresh(rfScan);
    EXPECT_EQ(list().SkipList(), std::set<std::string>{empty});
    WriteDatabase(empty + "/vqbase1.dat", "Never seen");
    app->Refresh(rfScan);
    SetClock(previous);
    EXPECT_EQ(Names(), std::vector<std::string>{"Slow but found"});
}

TEST_F(DbListTest, DisplayNameOfAReadyReadOnlyDatabase) {
    WriteDatabase(File("vqbase1.dat"), "Home");
    app->Refresh(rfScan);
    TPwdBase& db = Listed("Home");
    db.SetReadOnly(true);
    EXPECT_EQ(list().GetDisplayName(db), "Home");
    db.OpenWithPassword(kPassword);
    db.SetReadOnly(true);
    EXPECT_EQ(list().GetDisplayName(db), "Home - [Read only]");
    db.SetSyncAllowed(false);
    EXPECT_EQ(list().GetDisplayName(db), "Home");
}

// --- file names and the template

TEST_F(DbListTest, NewFileNamesFillTheGapsOrContinue) {
    WriteDatabase(File("vqbase1.dat"), "One");
    WriteDatabase(File("vqbase3.dat"), "Three");
    EXPECT_EQ(list().GetNewFileName(dir, false), File("vqbase2.dat"));
    EXPECT_EQ(list().GetNewFileName(dir + "/", true), File("vqbase4.dat"));
    // Without a folder: the first usable database folder.
    EXPECT_EQ(list().GetNewFileName("", false), File("vqbase2.dat"));

    // A listed database holds its name even without a file.
    auto planned = std::make_unique<TPwdBase>();
    planned->SetFileName(File("vqbase2.dat"));
    list().Add(std::move(planned));
    EXPECT_EQ(list().GetNewFileName(dir, false), File("vqbase4.dat"));

    // Names that differ in case are different files here.
    const std::string other = home.path + "/other";
    std::filesystem::create_directories(other);
    WriteDatabase(other + "/VQBASE1.DAT", "Upper");
    EXPECT_EQ(list().GetNewFileName(other, false), other + "/vqbase1.dat");
    // The number of a file whose digits do not fit 32 bits continues from 1000000.
    WriteDatabase(other + "/vqbase99999999999.dat", "Huge");
    EXPECT_EQ(list().GetNewFileName(other, true), other + "/vqbase1000000.dat");
    EXPECT_EQ(list().GetNewFileName(home.path + "/missing", true), home.path + "/missing/vqbase1.dat");
}

TEST_F(DbListTest, TheTemplateIsTheUsersTextNotAFormat) {
    TIniFile& settings = app->GetSettings();
    const struct {
        const char* stored;
        const char* used;
    } cases[] = {{nullptr, "vqbase*.dat"},     {"base", "base*"}, {"base.dat", "base*.dat"}, {"a.b.c", "a*.b.c"},
                 {"%d%s*%%.db", "%d%s*%%.db"}, {"x*y*", "x*y*"}};
    for (const auto& c : cases) {
        if (c.stored != nullptr) settings.WriteString("Options", "DbFileNameTemplate", c.stored);
        EXPECT_EQ(list().Locations().GetFileNameTemplate(), c.used) << c.used;
    }
    // A template read from a hand-edited file with two "*" still makes names, each "*" the number.
    EXPECT_EQ(list().GetNewFileName(dir, false), File("x1y1"));
    settings.WriteString("Options", "DbFileNameTemplate", "%d%s*%%.db");
    EXPECT_EQ(list().GetNewFileName(dir, false), File("%d%s1%%.db"));

    for (const char* bad : {"x", "", "a*b*", "sub/x*.dat"}) {
        EXPECT_FALSE(TDbLocations::IsValidFileNameTemplate(bad)) << bad;
        try {
            list().Locations().SetFileNameTemplate(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Invalid database file name template.");
        }
    }
    EXPECT_EQ(settings.ReadString("Options", "DbFileNameTemplate", ""), "%d%s*%%.db");
    EXPECT_TRUE(TDbLocations::IsValidFileNameTemplate("x*.dat"));
}

TEST_F(DbListTest, ANewTemplateRenamesTheDatabaseFiles) {
    WriteDatabase(File("vqbase1.dat"), "Home");
    WriteDatabase(File("vqbase2.dat"), "Work");
    app->Refresh(rfScan);
    TPwdBase& homeDb = Listed("Home");
    // Open with unsaved changes: it stays open, and its file has gone meanwhile.
    TPwdBase& work = OpenListed("Work");
    work.SetDescription("unsaved");
    work.SetModified(true);
    ASSERT_EQ(std::remove(File("vqbase2.dat").c_str()), 0);
    OpenListed("Home");

    ui->Answers = {3};  // Cancel at the save question: Work stays open
    list().Locations().SetFileNameTemplate("100%_*.qv");
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Database 'Work' has been modified.\r\rDo you wish to save changes ?");
    EXPECT_EQ(app->GetSettings().ReadString("Options", "DbFileNameTemplate", ""), "100%_*.qv");
    EXPECT_FALSE(homeDb.IsOpen()) << "closed before its file is renamed";
    EXPECT_EQ(homeDb.FileName(), File("100%_1.qv"));
    EXPECT_TRUE(std::filesystem::exists(File("100%_1.qv")));
    EXPECT_FALSE(std::filesystem::exists(File("vqbase1.dat")));
    // The file that could not be renamed keeps its name.
    EXPECT_TRUE(work.IsOpen());
    EXPECT_EQ(work.FileName(), File("vqbase2.dat"));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Home", "Work"}));
}

// --- folders

TEST_F(DbListTest, FoldersLoadFromTheSettingsAndSaveWithoutFixedEntries) {
    TIniFile& settings = app->GetSettings();
    TDbLocations& locations = list().Locations();
    const std::string fallback = app->GetDataDir() + "databases";
    const auto folders = [&] {
        std::vector<std::string> out;
        for (int i = 0; i < locations.Count(); ++i) out.push_back(locations.Get(i));
        return out;
    };
    locations.Load();
    EXPECT_EQ(folders(), std::vector<std::string>{fallback});
    settings.WriteInteger("DBFolders", "Count", 2);
    settings.WriteString("DBFolders", "Folder1", "");
    settings.WriteString("DBFolders", "Folder2", "");
    locations.Load();
    EXPECT_EQ(folders(), std::vector<std::string>{fallback});

    settings.WriteInteger("DBFolders", "Count", 3);
    settings.WriteString("DBFolders", "Folder1", "~/a/");
    settings.WriteString("DBFolders", "Folder3", "/b");
    locations.Load();
    EXPECT_EQ(folders(), (std::vector<std::string>{home.path + "/a", "/b"}));

    locations.Clear();
    locations.Add("/policy", true);
    locations.Add(home.path + "/c");
    locations.Save();
    EXPECT_EQ(settings.ReadInteger("DBFolders", "Count", 0), 1);
    EXPECT_EQ(settings.ReadString("DBFolders", "Folder1", ""), "~/c");
    // Keys past the count stay and are not read.
    EXPECT_EQ(settings.ReadString("DBFolders", "Folder3", ""), "/b");
    locations.Load();
    EXPECT_EQ(folders(), std::vector<std::string>{home.path + "/c"});
}

TEST_F(DbListTest, AHugeFolderCountReadsOnlyTheFirstThousandKeys) {
    TIniFile& settings = app->GetSettings();
    settings.WriteInteger("DBFolders", "Count", 2147483647);
    settings.WriteString("DBFolders", "Folder1", "/a");
    settings.WriteString("DBFolders", "Folder1000", "/b");
    settings.WriteString("DBFolders", "Folder1001", "/c");
    TDbLocations& locations = list().Locations();
    locations.Load();
    ASSERT_EQ(locations.Count(), 2);
    EXPECT_EQ(locations.Get(0), "/a");
    EXPECT_EQ(locations.Get(1), "/b");
}

TEST_F(DbListTest, UsableFolder) {
    const mode_t umask = ::umask(022);
    TFinally restoreUmask([&] { ::umask(umask); });
    TDbLocations& locations = list().Locations();
    const std::string missing = home.path + "/new/deeper";
    std::ofstream(home.path + "/file") << "in the way";
    const std::string blocked = home.path + "/file/sub";

    locations.Clear();
    locations.Add(missing);
    locations.Add(dir);
    EXPECT_EQ(list().GetUsableFolder(false), dir);

    locations.Clear();
    locations.Add(blocked);
    locations.Add(missing);
    EXPECT_EQ(list().GetUsableFolder(false), blocked);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(list().GetUsableFolder(true), missing);
    EXPECT_TRUE(std::filesystem::is_directory(missing));

    // The program's own database folder is private; one the user names keeps the usual mode.
    locations.Clear();
    locations.Add(locations.GetDefaultFolder());
    EXPECT_EQ(list().GetUsableFolder(true), locations.GetDefaultFolder());
    struct stat info {};
    ASSERT_EQ(::stat(locations.GetDefaultFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(missing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    locations.Clear();
    locations.Add(blocked);
    EXPECT_THROW(list().GetUsableFolder(true), Exception);
    locations.Clear();
    try {
        list().GetUsableFolder(false);
        ADD_FAILURE() << "a folder without locations";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "No valid database location is found.");
    }
}

TEST(DbFileTest, NameAndNumber) {
    const struct {
        const char* file;
        const char* name;
        std::int32_t number;
    } cases[] = {{"/d/vqbase.dat", "vqbase.dat", 0},
                 {"/d/vqbase007.dat", "vqbase.dat", 7},
                 {"/d/a1b2c3.d4", "abc.d", 1234},
                 {"/d9/vqbase99999999999.dat", "vqbase.dat", 2147483647}};
    for (const auto& c : cases) {
        const TDbFile file(c.file);
        EXPECT_EQ(file.Name, c.name) << c.file;
        EXPECT_EQ(file.Number, c.number) << c.file;
    }
    EXPECT_TRUE(MatchesFileNameTemplate("VqBase12.DAT", "vqbase*.dat"));
    EXPECT_TRUE(MatchesFileNameTemplate("ab.dat.dat", "a*.dat"));
    EXPECT_TRUE(MatchesFileNameTemplate("vqbase.dat", "vqbase*.dat"));
    EXPECT_FALSE(MatchesFileNameTemplate("vqbase1.dat.bak", "vqbase*.dat"));
    EXPECT_FALSE(MatchesFileNameTemplate("xvqbase1.dat", "vqbase*.dat"));
    EXPECT_FALSE(MatchesFileNameTemplate("vqbase1xdat", "vqbase*.dat"));
}

}  // namespace
}  // namespace qv
