// The controller's database operations: opening with password attempts, the user log-on and
// switching users, locks held by another program, saving, the save question, closing one or all
// databases (waiting for a running sync first) and deleting a database.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/PwdMgrApp.h"
#include "base/Dispatcher.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "tests/support/AttachSupport.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataView.h"
#include "tests/support/FakeSync.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

constexpr const char* kPassword = test::kDbPassword;
const std::string& kOneCipher = test::kDbOneCipher;
using test::TLockHolder;
using test::WriteDatabase;
const std::string kZeros(4, '\0');
constexpr char kIncorrect[] = "The password is incorrect.";
constexpr char kEmpty[] = "The password can not be empty.";

/// SHA-1 by OpenSSL: the oracle for the password digests a database stores.
std::string Sha1(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

/// A user or group with a password digest of the form files store.
void AddUser(TPwdBase& db, const std::string& name, std::uint8_t kind, const std::string& password) {
    auto user = std::make_unique<TPwdBaseUser>();
    user->SetName(name);
    user->SetKind(kind);
    user->SetGuid(NewGuid());
    user->SetRights("IUDV");
    user->SetPasswordDigest(kZeros + Sha1(password));
    db.Users().AddUser(std::move(user));
}

/// A team database: the database's own first user, two users, a group and an external account,
/// each with a password; log-on required.
void MakeTeam(TPwdBase& db) {
    AddUser(db, "alice", ukDatabaseUser, "alice-pw");
    AddUser(db, "bob", ukDatabaseUser, "bob-pw");
    AddUser(db, "staff", ukGroup, "staff-pw");
    AddUser(db, "ext", ukExternalAccount, "ext-pw");
    db.SetLogonRequired(true);
}

/// A controller that counts the calls of its two hooks.
class TTestApp : public TPwdMgrApp {
public:
    void AfterOpenDatabase(TPwdBase& db) override {
        ++afterOpens;
        TPwdMgrApp::AfterOpenDatabase(db);
    }
    void AutoBackup(TPwdBase& db) override {
        ++backups;
        TPwdMgrApp::AutoBackup(db);
    }
    int afterOpens = 0;
    int backups = 0;

protected:
    template <class T>
    friend std::unique_ptr<T> CreateController(TAppSeams seams);
    using TPwdMgrApp::TPwdMgrApp;
};

/// Hands calls of other threads to the test's thread, as the program's dispatcher does, and
/// lets the test wait until such a call is waiting.
class TTestDispatcher final : public TDispatcher {
public:
    void RunInUIThread(const std::function<void()>& call) override {
        if (std::this_thread::get_id() == m_uiThread) {
            call();
            return;
        }
        TEntry entry{&call, false, nullptr};
        std::unique_lock<std::mutex> lock(m_lock);
        m_queue.push_back(&entry);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return entry.Done; });
        if (entry.Error) std::rethrow_exception(entry.Error);
    }
    void ServeUntil(const std::function<bool()>& done) override {
        ++serves;
        for (;;) {
            RunWaiting();
            if (done()) return;
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return !m_queue.empty(); });
        }
    }
    void ServePending() override {
        ++serves;
        RunWaiting();
    }
    /// Blocks until another thread's call waits to be served.
    void WaitForCall() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return !m_queue.empty(); });
    }
    int serves = 0;

private:
    struct TEntry {
        const std::function<void()>* Call;
        bool Done = false;
        std::exception_ptr Error;
    };
    void RunWaiting() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (!m_queue.empty()) {
            TEntry* entry = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            try {
                (*entry->Call)();
            } catch (...) {
                entry->Error = std::current_exception();
            }
            lock.lock();
            entry->Done = true;
            m_changed.notify_all();
        }
    }

    std::thread::id m_uiThread = std::this_thread::get_id();
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<TEntry*> m_queue;
};

/// The dispatcher exists before the controller that is built with it.
struct TDispatcherFirst {
    std::shared_ptr<TTestDispatcher> dispatcher = std::make_shared<TTestDispatcher>();
};

class DbOperationsTest : public ::testing::Test,
                         protected TDispatcherFirst,
                         protected test::TControllerHarness<TTestApp> {
protected:
    DbOperationsTest() : TControllerHarness(dispatcher) {}
    ~DbOperationsTest() override { PwdSaveStepHook = nullptr; }

    TPwdBase& Listed(const std::string& name) {
        for (int i = 0; i < app->DatabaseList().Count(); ++i)
            if (app->DatabaseList().Items(i)->GetName() == name) return *app->DatabaseList().Items(i);
        throw std::runtime_error("not listed: " + name);
    }
    bool Listed(const TPwdBase* db) { return app->DatabaseList().IndexOf(db) >= 0; }
    /// Opens through the controller with the right password.
    bool Open(TPwdBase& db) {
        ui->Passwords = {kPassword};
        return app->OpenDatabase(db);
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& box : ui->Shown) texts.push_back(box.Text);
        return texts;
    }
    std::vector<int> Flags() const {
        std::vector<int> flags;
        for (const auto& box : ui->Shown) flags.push_back(box.Flags);
        return flags;
    }
    void Forget() {
        ui->Shown.clear();
        clock.clock.sleeps.clear();
    }
    /// The description the file holds now, read by another database object.
    static std::string StoredDescription(const std::string& fileName) {
        TPwdBase other;
        other.SetFileName(fileName);
        other.OpenWithPassword(kPassword);
        return other.Description();
    }
    std::string SaveQuestion(const std::string& name) const {
        return "Database '" + name + "' has been modified.\r\rDo you wish to save changes ?";
    }

    test::ScopedFakeClock clock;
};

// --- opening

TEST_F(DbOperationsTest, PasswordAttempts) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> passwords;
        bool opens;
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"cancelled at the first question", {std::nullopt}, false, {}},
        {"three wrong passwords", {"a", "b", "c"}, false, {kIncorrect, kIncorrect, kIncorrect}},
        {"right at the third attempt", {"a", "b", kPassword}, true, {kIncorrect, kIncorrect}},
        {"empty passwords cost no attempt",
         {"", "a", "", "b", kPassword},
         true,
         {kEmpty, kIncorrect, kEmpty, kIncorrect}},
        {"cancelled after a wrong one", {"a", std::nullopt}, false, {kIncorrect}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        view->Show(nullptr, nullptr, nullptr, 0);
        ui->PasswordRequests = 0;
        ui->Passwords.assign(c.passwords.begin(), c.passwords.end());
        ui->Answers.assign(c.boxes.size(), 1);
        const int afterOpens = app->afterOpens;
        EXPECT_EQ(app->OpenDatabase(db), c.opens);
        EXPECT_EQ(db.IsOpen(), c.opens);
        EXPECT_EQ(Texts(), c.boxes);
        EXPECT_EQ(Flags(), std::vector<int>(c.boxes.size(), 16));
        EXPECT_EQ(ui->PasswordRequests, static_cast<int>(c.passwords.size()));
        EXPECT_TRUE(ui->Passwords.empty());
        EXPECT_EQ(app->afterOpens - afterOpens, c.opens ? 1 : 0);
        EXPECT_EQ(view->Folder(), c.opens ? &db : nullptr);
        EXPECT_TRUE(db.SyncAllowed());
        EXPECT_EQ(app->UiLockCount(), 0);
        EXPECT_EQ(app->WaitCount(), 0);
        if (c.opens) {
            // Open already: nothing is asked.
            EXPECT_TRUE(app->OpenDatabase(db));
            EXPECT_EQ(ui->PasswordRequests, static_cast<int>(c.passwords.size()));
            db.Close();
        }
    }

    // The view stands in the database already: it rebuilds in place.
    view->Show(&db, &db, nullptr, 0);
    const int changes = view->currentChanges;
    const int rebuilds = view->rebuilds;
    ASSERT_TRUE(Open(db));
    EXPECT_EQ(view->currentChanges, changes);
    EXPECT_EQ(view->rebuilds, rebuilds + 1);
}

TEST_F(DbOperationsTest, AnOpenTheActionLogRefusesLeavesNoPasswordBehind) {
    TPwdBase& db = Make("vqbase1.dat", "Logged", [](TPwdBase& d) { d.ActionLogging = true; });
    ui->Passwords = {kPassword, std::nullopt};
    ui->Answers = {1};
    EXPECT_FALSE(app->OpenDatabase(db));
    EXPECT_EQ(Texts(), std::vector<std::string>{"Actions logging is not implemented."});
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(app->afterOpens, 0);
    // So the next open asks for the password again.
    ui->Passwords = {std::nullopt};
    EXPECT_FALSE(app->OpenDatabase(db));
    EXPECT_EQ(ui->PasswordRequests, 3);
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(DbOperationsTest, ADamagedFileIsSaidToBeDamagedOnceAndCanBeDeleted) {
    // A copy cut short keeps its clear part; the damage shows only behind the password.
    WriteDatabase(File("vqbase1.dat"), "Cut short", [](TPwdBase& d) {
        d.SetDescription("a description long enough to give the file a main part worth cutting");
    });
    std::filesystem::resize_file(File("vqbase1.dat"), std::filesystem::file_size(File("vqbase1.dat")) * 2 / 3);
    std::ofstream(File("vqbase2.dat"), std::ios::binary).flush();
    {
        std::mt19937 random(44);
        std::string bytes(4096, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        std::ofstream(File("vqbase3.dat"), std::ios::binary) << bytes;
    }
    TPwdBase& healthy = Make("vqbase4.dat", "Healthy");

    const auto damaged = [this](const std::string& file) {
        return "The database file '" + File(file) + "' is damaged and cannot be opened.";
    };
    struct Case {
        const char* what;
        std::string file;
        std::string listedAs;
        std::vector<std::optional<std::string>> passwords;
        std::vector<std::string> boxes;
    };
    const Case cases[] = {
        {"a truncated copy", "vqbase1.dat", "Cut short", {kPassword}, {damaged("vqbase1.dat")}},
        {"an empty file", "vqbase2.dat", "vqbase2.dat (Invalid database signature.", {}, {damaged("vqbase2.dat")}},
        {"a random file", "vqbase3.dat", "vqbase3.dat (Invalid database signature.", {}, {damaged("vqbase3.dat")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TPwdBase& db = ListedFile(File(c.file));
        EXPECT_EQ(db.GetName().rfind(c.listedAs, 0), 0u) << db.GetName();
        view->Show(&db, &db, nullptr, 0);
        EXPECT_TRUE(app->GetUiState().CanOpen);

        Forget();
        ui->PasswordRequests = 0;
        ui->Passwords.assign(c.passwords.begin(), c.passwords.end());
        ui->Answers.assign(c.boxes.size(), 1);
        EXPECT_FALSE(app->OpenDatabase(db));
        EXPECT_FALSE(db.IsOpen());
        EXPECT_EQ(ui->PasswordRequests, static_cast<int>(c.passwords.size()));
        ASSERT_EQ(Texts().size(), c.boxes.size());
        for (std::size_t i = 0; i < c.boxes.size(); ++i) {
            // The damaged line is followed by what the database layer found.
            EXPECT_EQ(Texts()[i].substr(0, c.boxes[i].size()), c.boxes[i]);
        }
        EXPECT_EQ(Flags(), std::vector<int>(c.boxes.size(), 16));
        EXPECT_EQ(app->afterOpens, 0);
        EXPECT_EQ(app->UiLockCount(), 0);
        EXPECT_EQ(app->WaitCount(), 0);

        // Delete, as the tree and the list of databases offer it, after the usual two questions.
        view->Show(nullptr, nullptr, &db, 1);
        EXPECT_TRUE(app->GetUiState().CanDeleteItems);
        view->Show(&db, &db, nullptr, 0);
        EXPECT_TRUE(app->GetUiState().CanDeleteFolder);
        Forget();
        ui->Answers = {1, 1};
        const std::string name = db.GetName();
        EXPECT_TRUE(app->DeleteFolder(nullptr));
        EXPECT_EQ(Texts(), (std::vector<std::string>{Format(res::pwdmgrapp::sDelBaseQuery, name),
                                                     Format(res::pwdmgrapp::sDelBaseQuery2, name)}));
        EXPECT_FALSE(std::filesystem::exists(File(c.file)));
        EXPECT_FALSE(Listed(&db));
    }

    // A closed database that is whole still needs to be open, with right A, to be deleted.
    view->Show(&healthy, &healthy, nullptr, 0);
    EXPECT_FALSE(app->GetUiState().CanDeleteFolder);
    view->Show(nullptr, nullptr, &healthy, 1);
    EXPECT_FALSE(app->GetUiState().CanDeleteItems);
}

/// Changes the byte of file at the offset, as damage on the disk would.
void FlipByte(std::fstream& file, std::streamoff at) {
    char byte = 0;
    file.seekg(at);
    file.get(byte);
    file.seekp(at);
    file.put(static_cast<char>(byte ^ 0x5A));
}

// A good database with one byte changed inside its enciphered data: the right password is told
// once that the file is damaged, without the wrong-password delay and without being asked again;
// a wrong password is still refused as wrong, with its delay.
TEST_F(DbOperationsTest, ADatabaseChangedInsideItsEncipheredDataIsDamagedForTheRightPassword) {
    // 140 records make a zlib stream of over 12 KB, longer than the 8192 bytes a short one is
    // padded to: the first block holds all of it, reversed, so the middle of the file lies well
    // inside it, away from its first bytes at the block's end.
    WriteDatabase(File("vqbase1.dat"), "Changed", [](TPwdBase& d) {
        for (int i = 0; i < 140; ++i) {
            const std::string title = "Record " + std::to_string(i);
            const std::string user = "user " + std::to_string(i * 7919 % 100003);
            const std::string notes = "notes " + std::to_string(i * 104729 % 1000003) + " of record " + title;
            test::AddRecord(d, {{"Title", title.c_str()}, {"User name", user.c_str()}, {"Description", notes.c_str()}});
        }
    });
    {
        std::fstream file(File("vqbase1.dat"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        ASSERT_GT(size, 12000);
        FlipByte(file, size / 2);
    }
    app->Refresh(rfScan);
    TPwdBase& db = ListedFile(File("vqbase1.dat"));
    const std::string damagedAtOnce =
        "The database file '" + File("vqbase1.dat") + "' is damaged and cannot be opened.";
    const std::string damaged = damagedAtOnce + "\nThe data is damaged.";

    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> passwords;
        std::vector<std::string> boxes;
        std::vector<std::uint32_t> sleeps;
    };
    const Case cases[] = {
        {"a wrong password, then none", {"a", std::nullopt}, {kIncorrect}, {1000}},
        {"the right password", {kPassword}, {damaged}, {}},
        // The damage is known now: the next open says so without asking.
        {"again", {}, {damagedAtOnce}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        // Each case on its own: no failure of the one before counts as recent.
        clock.clock.Advance(10000);
        ui->PasswordRequests = 0;
        ui->Passwords.assign(c.passwords.begin(), c.passwords.end());
        ui->Answers.assign(c.boxes.size(), 1);
        EXPECT_FALSE(app->OpenDatabase(db));
        EXPECT_FALSE(db.IsOpen());
        EXPECT_EQ(Texts(), c.boxes);
        EXPECT_EQ(Flags(), std::vector<int>(c.boxes.size(), 16));
        EXPECT_EQ(clock.clock.sleeps, c.sleeps);
        EXPECT_EQ(ui->PasswordRequests, static_cast<int>(c.passwords.size()));
        EXPECT_TRUE(ui->Passwords.empty());
        EXPECT_EQ(app->afterOpens, 0);
        EXPECT_EQ(app->UiLockCount(), 0);
        EXPECT_EQ(app->WaitCount(), 0);
    }
}

// A damaged attachment index is said when the database opens, naming it; the database opens with
// its passwords, and closing it at the end says nothing more.
TEST_F(DbOperationsTest, ADamagedAttachmentArchiveIsSaidAtOpenNamingTheDatabase) {
    WriteDatabase(File("vqbase1.dat"), "With files", [](TPwdBase& d) {
        // The attachments are enciphered when added: under the file's password.
        d.SetPassword(kPassword);
        TPwdPassword* record = test::AddRecord(d, {{"Title", "Docs"}});
        test::AddContent(*record, "a.txt", "first attachment");
        test::AddContent(*record, "b.txt", "second attachment");
    });
    {
        std::fstream file(File("vqbase1.dat"), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(-4, std::ios::end);
        unsigned char length[4] = {};
        file.read(reinterpret_cast<char*>(length), 4);
        // A byte inside the compressed index, in front of the 14-byte trailer.
        FlipByte(file, static_cast<std::streamoff>(file.tellg()) - 14 - length[0] + 4);
    }
    app->Refresh(rfScan);
    TPwdBase& db = ListedFile(File("vqbase1.dat"));
    ui->Passwords = {kPassword};
    ui->Answers = {1};
    ASSERT_TRUE(app->OpenDatabase(db));
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Title, "Warning");
    EXPECT_EQ(Texts(), std::vector<std::string>{"Error while reading the file archive part of the database '" +
                                                File("vqbase1.dat") + "'.\nThe data is damaged."});
    EXPECT_TRUE(db.Archive().IndexUnreadable);
    EXPECT_TRUE(clock.clock.sleeps.empty());

    Forget();
    EXPECT_TRUE(app->CloseAll());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_TRUE(Texts().empty());
}

// --- the log-on

TEST_F(DbOperationsTest, LogOn) {
    TPwdBase& db = Make("vqbase1.dat", "Team", MakeTeam);
    TIniFile& settings = app->GetSettings();
    test::TScriptedBinder dialog(app->LogonEditor());
    struct Try {
        const char* user;  // nullptr: Cancel
        const char* password;
    };
    struct Case {
        const char* what;
        const char* remembered;  // nullptr: none stored
        bool remember;
        std::vector<Try> tries;
        const char* loggedOn;  // nullptr: the open fails
        std::vector<std::string> proposed;
    };
    const Case cases[] = {
        {"the remembered user is offered", "bob", true, {{"bob", "bob-pw"}}, "bob", {"bob"}},
        {"the remembered user is not offered", "Default", true, {{"bob", "bob-pw"}}, "bob", {"alice"}},
        {"nobody remembered", nullptr, true, {{"alice", "alice-pw"}}, "alice", {"alice"}},
        {"not remembering", "bob", false, {{"alice", "alice-pw"}}, "alice", {""}},
        {"a wrong password, a group, an unknown name",
         "alice",
         true,
         {{"alice", "nope"}, {"staff", "staff-pw"}, {"nobody", "x"}},
         nullptr,
         {"alice", "alice", "staff"}},
        {"an external account, then right",
         "alice",
         true,
         {{"ext", "ext-pw"}, {"bob", "bob-pw"}},
         "bob",
         {"alice", "ext"}},
        {"cancelled", "alice", true, {{nullptr, nullptr}}, nullptr, {"alice"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Forget();
        settings.EraseSection("RecentLogins");
        if (c.remembered != nullptr) settings.WriteString("RecentLogins", db.FileName(), c.remembered);
        app->Options().RememberLogins = c.remember;
        std::vector<std::string> proposed;
        std::size_t failures = 0;
        for (const Try& t : c.tries) {
            dialog.Do([&] { proposed.push_back(dialog.Text("user")); });
            if (t.user == nullptr) {
                dialog.PressCancel();
                continue;
            }
            dialog.Type("user", t.user).Type("password", t.password).PressOk();
            if (c.loggedOn == nullptr || std::string(t.user) != c.loggedOn) ++failures;
        }
        ui->Answers.assign(failures, 1);

        const bool opens = c.loggedOn != nullptr;
        EXPECT_EQ(Open(db), opens);
        EXPECT_EQ(db.IsOpen(), opens);
        EXPECT_EQ(proposed, c.proposed);
        EXPECT_EQ(dialog.Caption, "Log on as user");
        EXPECT_EQ(dialog.Control("user").Caption, "User name");
        EXPECT_TRUE(dialog.Control("user").Required);
        EXPECT_EQ(dialog.Control("password").Caption, "Password");
        EXPECT_TRUE(dialog.Control("password").Required);
        EXPECT_EQ(app->LogonEditor().UserNames(), (std::vector<std::string>{"alice", "bob"}));
        // Every refusal says the same after the same pause, whatever the name was.
        EXPECT_EQ(Texts(), std::vector<std::string>(failures, kIncorrect));
        EXPECT_EQ(Flags(), std::vector<int>(failures, 16));
        EXPECT_EQ(clock.clock.sleeps, std::vector<std::uint32_t>(failures, 1000));
        const std::string stored = settings.ReadString("RecentLogins", db.FileName(), "(none)");
        if (opens) {
            EXPECT_EQ(db.LogonName(), c.loggedOn);
            EXPECT_FALSE(db.FirstUserLoggedOn());
            EXPECT_EQ(stored, c.remember ? c.loggedOn : c.remembered);
        } else {
            EXPECT_EQ(stored, c.remembered != nullptr ? c.remembered : "(none)");
        }
        EXPECT_EQ(app->WaitCount(), 0);
        EXPECT_EQ(app->UiLockCount(), 0);
        if (db.IsOpen()) db.Close();
    }
    // A refused log-on closed the database: the next open asks for its password again.
    dialog.PressCancel();
    ui->PasswordRequests = 0;
    EXPECT_FALSE(Open(db));
    EXPECT_EQ(ui->PasswordRequests, 1);
}

TEST_F(DbOperationsTest, ALogOnIsNotUndoneByAFileNameTheSettingsCannotKeep) {
    // The settings file keys the remembered name by the database's file name, and a key cannot
    // hold "=": remembering fails, the log-on stands.
    const std::string odd = home.path + "/a=b";
    std::filesystem::create_directories(odd);
    app->DatabaseList().Locations().Add(odd);
    WriteDatabase(odd + "/vqbase1.dat", "Odd", MakeTeam);
    app->Refresh(rfScan);
    TPwdBase& db = Listed("Odd");
    test::TScriptedBinder dialog(app->LogonEditor());
    dialog.Type("user", "bob").Type("password", "bob-pw").PressOk();
    EXPECT_TRUE(Open(db));
    EXPECT_EQ(db.LogonName(), "bob");
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(DbOperationsTest, TheLogOnDialogRequiresBothFields) {
    TPwdBase& db = Make("vqbase1.dat", "Team", MakeTeam);
    test::TScriptedBinder dialog(app->LogonEditor());
    dialog.Type("user", "   ").Type("password", "alice-pw").PressOk();
    dialog.Type("user", "alice").Type("password", " \t ").PressOk();
    dialog.Type("password", "alice-pw").PressOk();
    ui->Answers = {1, 1};
    EXPECT_TRUE(Open(db));
    EXPECT_EQ(db.LogonName(), "alice");
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Please enter a value for \"User name\".",
                                                 "Please enter a value for \"Password\"."}));
    EXPECT_EQ(dialog.Runs, 1) << "refused by the dialog itself, not as a failed try";
    EXPECT_EQ(dialog.Caption, "Log on as user");
}

// Blanks at either end are part of a password: the trimmed text is another password.
TEST_F(DbOperationsTest, TheLogOnPasswordIsTakenAsTyped) {
    TPwdBase& db = Make("vqbase1.dat", "Team", [](TPwdBase& d) {
        MakeTeam(d);
        AddUser(d, "carol", ukDatabaseUser, " carol pw ");
    });
    test::TScriptedBinder dialog(app->LogonEditor());
    dialog.Type("user", "carol").Type("password", "carol pw").PressOk();
    dialog.Type("user", "carol").Type("password", " carol pw ").PressOk();
    ui->Answers = {1};
    EXPECT_TRUE(Open(db));
    EXPECT_EQ(db.LogonName(), "carol");
    EXPECT_EQ(db.GetUserPassword().View(), " carol pw ");
    EXPECT_EQ(Texts(), std::vector<std::string>{kIncorrect});
}

TEST_F(DbOperationsTest, ALogOnWithOneUserOnlyCannotOpen) {
    TPwdBase& db = Make("vqbase1.dat", "Solo", [](TPwdBase& d) { d.SetLogonRequired(true); });
    // Bound without a script: a dialog shown would fail the test.
    test::TScriptedBinder dialog(app->LogonEditor());
    EXPECT_FALSE(Open(db));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(dialog.Runs, 0);
    EXPECT_TRUE(ui->Shown.empty());
    ui->Passwords = {std::nullopt};
    EXPECT_FALSE(app->OpenDatabase(db));
    EXPECT_EQ(ui->PasswordRequests, 2);
}

TEST_F(DbOperationsTest, SwitchingUsers) {
    TPwdBase& db = Make("vqbase1.dat", "Team", MakeTeam);
    test::TScriptedBinder dialog(app->LogonEditor());
    dialog.Type("user", "bob").Type("password", "bob-pw").PressOk();
    ASSERT_TRUE(Open(db));
    const int rebuilds = view->rebuilds;

    // Back to the database's own first user; a modified database is asked about first.
    db.SetModified(true);
    ui->Answers = {2};
    app->LogoffUser(db);
    EXPECT_TRUE(db.FirstUserLoggedOn());
    EXPECT_EQ(Texts(), std::vector<std::string>{SaveQuestion("Team")});
    EXPECT_EQ(view->rebuilds, rebuilds + 1);
    // Logged off already: nothing happens.
    app->LogoffUser(db);
    EXPECT_EQ(view->rebuilds, rebuilds + 1);

    dialog.Type("user", "ALICE").Type("password", "alice-pw").PressOk();
    EXPECT_TRUE(app->LogonUser(db));
    EXPECT_EQ(db.LogonName(), "alice");
    EXPECT_EQ(view->rebuilds, rebuilds + 2);
    EXPECT_EQ(app->GetSettings().ReadString("RecentLogins", db.FileName(), ""), "ALICE");
    dialog.PressCancel();
    EXPECT_FALSE(app->LogonUser(db));
    EXPECT_EQ(db.LogonName(), "alice");
    EXPECT_EQ(view->rebuilds, rebuilds + 2);
    EXPECT_EQ(app->WaitCount(), 0);
}

// --- locks

TEST_F(DbOperationsTest, ALockHeldByAnotherProgramAsksRetryOrCancel) {
    TPwdBase& db = Make("vqbase1.dat", "Shared", [](TPwdBase& d) { d.SetShared(true); });
    ASSERT_TRUE(Open(db));
    const std::string question = "Cannot lock database 'Shared' for exclusive access.";
    {
        TLockHolder holder(db.FileName());
        ASSERT_EQ(holder.line, "locked");
        Forget();
        // Retry while the other program holds on asks again; Retry after it let go gets the lock.
        ui->Answers = {1, 1};
        ui->OnShown = [&](const test::TScriptedUi::TBox&) {
            if (ui->Shown.size() == 2) {
                EXPECT_EQ(holder.Release(), 0);
            }
        };
        EXPECT_TRUE(app->LockDatabase(db, 10, false));
        ui->OnShown = nullptr;
        EXPECT_TRUE(db.IsLocked());
        EXPECT_EQ(Texts(), (std::vector<std::string>{question, question}));
        EXPECT_EQ(Flags(), (std::vector<int>{53, 53}));
        EXPECT_EQ(ui->Shown[0].Title, "Warning");
        EXPECT_EQ(ui->Shown[0].Buttons[0], "Retry");
        // Each refused round waited its ten seconds.
        const auto& sleeps = clock.clock.sleeps;
        EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), std::uint64_t{0}), 20000u);
        app->UnlockDatabase(db, false);
        EXPECT_FALSE(db.IsLocked());
    }
    {
        TLockHolder holder(db.FileName());
        ASSERT_EQ(holder.line, "locked");
        Forget();
        ui->Answers = {2};
        EXPECT_FALSE(app->LockDatabase(db, 10, false));
        EXPECT_FALSE(db.IsLocked());
        EXPECT_EQ(Texts(), std::vector<std::string>{question});
    }
    EXPECT_EQ(app->WaitCount(), 0);

    // A private database passes at once and takes no lock.
    TPwdBase& own = Make("vqbase2.dat", "Private");
    ASSERT_TRUE(Open(own));
    Forget();
    EXPECT_TRUE(app->LockDatabase(own, 10, false));
    EXPECT_FALSE(own.IsLocked());
    EXPECT_TRUE(ui->Shown.empty());
}

// --- saving

TEST_F(DbOperationsTest, SavingCreatesTheFolderAndTellsTheSyncManager) {
    TPwdBase db;
    db.SetCipherList(kOneCipher);
    db.SetPassword(kPassword);
    db.SetFileName(dir + "/new/sub/vqbase.dat");
    db.SetDescription("first");
    db.SetModified(true);
    app->SaveDatabase(&db, true);
    EXPECT_FALSE(db.Modified());
    EXPECT_EQ(StoredDescription(db.FileName()), "first");
    EXPECT_EQ(sync->Changed, std::vector<const TPwdBase*>{&db});
    EXPECT_EQ(app->backups, 1);
    // Not modified: nothing is written.
    app->SaveDatabase(&db, true);
    EXPECT_EQ(sync->Changed.size(), 1u);
    EXPECT_EQ(app->backups, 1);

    // Nil is the current database; no backup asked, none made.
    view->Show(&db, &db, nullptr, 0);
    db.SetDescription("second");
    db.SetModified(true);
    app->SaveDatabase(nullptr, false);
    EXPECT_EQ(StoredDescription(db.FileName()), "second");
    EXPECT_EQ(sync->Changed.size(), 2u);
    EXPECT_EQ(app->backups, 1);

    // Only a shared database is saved at once.
    db.SetModified(true);
    app->SaveSharedDatabase(&db);
    EXPECT_TRUE(db.Modified());
    db.SetShared(true);
    ASSERT_TRUE(app->LockDatabase(db, 10, false));
    app->SaveSharedDatabase(nullptr);
    app->UnlockDatabase(db, false);
    EXPECT_FALSE(db.Modified());
    EXPECT_EQ(app->backups, 2);
    EXPECT_TRUE(ui->Shown.empty());
}

TEST_F(DbOperationsTest, AFailedSaveIsShownAndLeavesTheDatabaseModified) {
    std::ofstream(dir + "/file") << "in the way";
    TPwdBase db;
    db.SetCipherList(kOneCipher);
    db.SetPassword(kPassword);
    db.SetFileName(dir + "/file/sub/vqbase.dat");
    db.SetModified(true);
    app->BeginWait();
    ui->Answers = {1};
    app->SaveDatabase(&db, false);
    EXPECT_TRUE(db.Modified());
    EXPECT_EQ(Texts(), std::vector<std::string>{"Cannot create folder: " + dir + "/file/sub\rNot a directory"});
    EXPECT_EQ(Flags(), std::vector<int>{16});
    EXPECT_TRUE(sync->Changed.empty());
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(DbOperationsTest, ASaveMakesTheProgramsOwnFoldersPrivate) {
    const mode_t umask = ::umask(022);
    const std::string own = app->GetDataDir() + "databases/vqbase1.dat";
    const std::string elsewhere = dir + "/shared/vqbase1.dat";
    for (const std::string& fileName : {own, elsewhere}) {
        TPwdBase db;
        db.SetCipherList(kOneCipher);
        db.SetPassword(kPassword);
        db.SetFileName(fileName);
        db.SetModified(true);
        app->SaveDatabase(&db, false);
        EXPECT_FALSE(db.Modified()) << fileName;
    }
    ::umask(umask);
    EXPECT_TRUE(Texts().empty());
    struct stat info {};
    ASSERT_EQ(::stat((app->GetDataDir() + "databases").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A folder the user chose may be meant for sharing.
    ASSERT_EQ(::stat((dir + "/shared").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
}

// --- the save question and closing

TEST_F(DbOperationsTest, CloseAllStopsAtTheFirstCancel) {
    TPwdBase* dbs[3];
    const char* names[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        dbs[i] = &Make("vqbase" + std::to_string(i + 1) + ".dat", names[i]);
        ASSERT_TRUE(Open(*dbs[i]));
        dbs[i]->SetDescription("changed");
        dbs[i]->SetModified(true);
    }
    Forget();
    ui->Answers = {1, 3};  // Yes for A, Cancel for B
    EXPECT_FALSE(app->CloseAll());
    EXPECT_EQ(Texts(), (std::vector<std::string>{SaveQuestion("A"), SaveQuestion("B")}));
    EXPECT_EQ(Flags(), (std::vector<int>{35, 35}));
    EXPECT_FALSE(dbs[0]->IsOpen());
    EXPECT_EQ(StoredDescription(File("vqbase1.dat")), "changed");
    EXPECT_EQ(app->backups, 1);
    EXPECT_EQ(sync->Changed, std::vector<const TPwdBase*>{dbs[0]});
    for (TPwdBase* db : {dbs[1], dbs[2]}) {
        EXPECT_TRUE(db->IsOpen());
        EXPECT_TRUE(db->Modified());
    }

    // A database that is not modified asks nothing, open or closed.
    Forget();
    EXPECT_TRUE(app->SaveQuery(*dbs[0]));
    ASSERT_TRUE(Open(*dbs[0]));
    EXPECT_TRUE(app->SaveQuery(*dbs[0]));
    EXPECT_TRUE(ui->Shown.empty());

    // No closes without saving.
    ui->Answers = {2, 2};
    EXPECT_TRUE(app->CloseAll());
    EXPECT_EQ(Texts(), (std::vector<std::string>{SaveQuestion("B"), SaveQuestion("C")}));
    for (TPwdBase* db : dbs) EXPECT_FALSE(db->IsOpen());
    EXPECT_EQ(StoredDescription(File("vqbase2.dat")), "");
}

TEST_F(DbOperationsTest, CloseAllClosesEveryDatabaseWhileTheListShrinks) {
    TPwdBase& a = Make("vqbase1.dat", "A");
    TPwdBase& b = Make("vqbase2.dat", "B");
    TPwdBase& c = Make("vqbase3.dat", "C");
    for (TPwdBase* db : {&a, &b, &c}) ASSERT_TRUE(Open(*db));
    // B's file goes: its close rescans, and the list lets B go.
    std::filesystem::remove(File("vqbase2.dat"));
    const int rebuilds = view->rebuilds;
    EXPECT_TRUE(app->CloseAll());
    EXPECT_FALSE(a.IsOpen());
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(app->DatabaseList().Count(), 2);
    EXPECT_EQ(&Listed("C"), &c);
    EXPECT_EQ(view->closes, 3);
    EXPECT_GE(view->rebuilds, rebuilds + 2);
    EXPECT_TRUE(app->CloseDatabaseIfAssigned(nullptr));
}

// A save that fails at the close question neither drops the changes unasked nor asks the same
// question for ever: the next question names the failure and offers to try again, to go on
// without saving, or to keep the database open.
TEST_F(DbOperationsTest, AFailedSaveAtCloseNamesTheFailureAndOffersAWayOut) {
    TPwdBase& db = Make("vqbase1.dat", "A");
    ASSERT_TRUE(Open(db));
    const std::string stored = StoredDescription(db.FileName());
    const std::string failed =
        "The changes to database 'A' could not be saved.\rdisk full\r\rDo you wish to try again?";
    struct TCase {
        const char* name;
        std::vector<int> answers;  // Yes at the first question, then the buttons pressed
        bool closes;
        bool saved;
    };
    const TCase cases[] = {
        {"don't save", {1, 2}, true, false},
        {"cancel", {1, 3}, false, false},
        {"the box closed without a button", {1, 0}, false, false},
        {"try again, then don't save", {1, 1, 2}, true, false},
        {"try again once the disk has room", {1, 1}, true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!db.IsOpen()) {
            ASSERT_TRUE(Open(db));
        }
        db.SetDescription("kept");
        db.SetModified(true);
        bool full = true;
        PwdSaveStepHook = [&](TPwdSaveStep step) {
            if (step == TPwdSaveStep::Write && full) throw Exception("disk full");
        };
        Forget();
        ui->Answers.assign(c.answers.begin(), c.answers.end());
        ui->OnShown = [&](const test::TScriptedUi::TBox&) {
            // The room comes while the user reads the second failure.
            if (c.saved && ui->Shown.size() == 2) full = false;
        };
        EXPECT_EQ(app->CloseDatabase(db), c.closes);
        ui->OnShown = nullptr;
        PwdSaveStepHook = nullptr;
        ASSERT_EQ(ui->Shown.size(), c.answers.size());
        EXPECT_EQ(ui->Shown[0].Text, SaveQuestion("A"));
        for (std::size_t i = 1; i < ui->Shown.size(); ++i) {
            EXPECT_EQ(ui->Shown[i].Text, failed);
            EXPECT_EQ(ui->Shown[i].Title, "Confirmation");
            EXPECT_EQ(ui->Shown[i].Buttons[0], "Try again");
            EXPECT_EQ(ui->Shown[i].Buttons[1], "Don't save");
            EXPECT_EQ(ui->Shown[i].Buttons[2], "Cancel");
        }
        EXPECT_EQ(db.IsOpen(), !c.closes);
        EXPECT_EQ(StoredDescription(db.FileName()), c.saved ? "kept" : stored);
        EXPECT_EQ(sync->Changed.empty(), !c.saved);
        if (!c.closes) {
            EXPECT_TRUE(db.Modified());
        }
        EXPECT_EQ(app->WaitCount(), 0);
        sync->Changed.clear();
    }
}

// --- waiting for a sync

TEST_F(DbOperationsTest, ClosingWaitsForTheSyncAtMostTenSecondsThenCancelsIt) {
    TPwdBase& db = Make("vqbase1.dat", "A");
    ASSERT_TRUE(Open(db));
    sync->Syncing = {&db};
    sync->OnCancel = [] { throw Exception("cancel failed"); };
    Forget();
    EXPECT_TRUE(app->CloseDatabase(db));
    EXPECT_EQ(clock.clock.sleeps, std::vector<std::uint32_t>(100, 100));
    EXPECT_EQ(sync->Cancels, 1);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(view->closes, 1);
    EXPECT_TRUE(ui->Shown.empty());
    EXPECT_EQ(ui->BeginWaits, ui->EndWaits);
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(DbOperationsTest, ASyncThatEndsMeanwhileEndsTheWait) {
    TPwdBase& db = Make("vqbase1.dat", "A");
    ASSERT_TRUE(Open(db));
    sync->Syncing = {&db};
    // The sync thread's last hand-off to the UI thread ends the sync; the wait must serve it.
    bool served = false;
    std::thread syncThread([&] {
        app->Dispatcher().RunInUIThread([&] {
            sync->Syncing.clear();
            served = true;
        });
    });
    dispatcher->WaitForCall();
    Forget();
    app->DoCloseDatabase(db);
    // A wait that did not serve the call leaves the thread blocked: served here so it can end.
    EXPECT_TRUE(served);
    app->Dispatcher().ServeUntil([&] { return served; });
    syncThread.join();
    EXPECT_EQ(clock.clock.sleeps, std::vector<std::uint32_t>{100});
    EXPECT_EQ(sync->Cancels, 0);
    EXPECT_FALSE(db.IsOpen());

    // A wait of the user interface's own replaces the polling, under the execution lock.
    ASSERT_TRUE(Open(db));
    sync->Syncing = {&db};
    int waits = 0;
    bool lockedElsewhere = true;
    app->OnWaitSync = [&](TPwdBase& waited) {
        ++waits;
        EXPECT_EQ(&waited, &db);
        std::thread([&] {
            lockedElsewhere = app->ExecutionLock().try_lock();
            if (lockedElsewhere) app->ExecutionLock().unlock();
        }).join();
        sync->Syncing.clear();
    };
    Forget();
    app->DoCloseDatabase(db);
    EXPECT_EQ(waits, 1);
    EXPECT_FALSE(lockedElsewhere);
    EXPECT_TRUE(clock.clock.sleeps.empty());
    EXPECT_FALSE(db.IsOpen());
}

// --- deleting

TEST_F(DbOperationsTest, DeletingADatabaseAsksTwice) {
    TPwdBase& db = Make("vqbase1.dat", "Old");
    ASSERT_TRUE(Open(db));
    const std::vector<std::string> questions = {"Are you sure you want to delete database 'Old'?",
                                                "Do you REALLY want to DELETE database 'Old'?"};
    struct Case {
        const char* what;
        std::vector<int> answers;
    };
    const Case refusals[] = {{"No at once", {2}}, {"Yes, then No", {1, 2}}};
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.what);
        Forget();
        ui->Answers.assign(c.answers.begin(), c.answers.end());
        EXPECT_FALSE(app->DeleteDatabase(&db));
        EXPECT_EQ(Texts(), std::vector<std::string>(questions.begin(), questions.begin() + c.answers.size()));
        EXPECT_EQ(Flags(), std::vector<int>(c.answers.size(), 292));
        EXPECT_TRUE(db.IsOpen());
        EXPECT_TRUE(Listed(&db));
        EXPECT_TRUE(std::filesystem::exists(File("vqbase1.dat")));
    }

    // Yes and Yes, with nil for the current database.
    view->Show(&db, &db, nullptr, 0);
    const int rebuilds = view->rebuilds;
    Forget();
    ui->Answers = {1, 1};
    EXPECT_TRUE(app->DeleteDatabase(nullptr));
    EXPECT_EQ(Texts(), questions);
    EXPECT_FALSE(std::filesystem::exists(File("vqbase1.dat")));
    EXPECT_EQ(app->DatabaseList().Count(), 0);
    EXPECT_EQ(view->Database(), nullptr);
    EXPECT_EQ(view->rebuilds, rebuilds + 1);
    EXPECT_EQ(app->UiLockCount(), 0);
    // Nothing current: nothing to delete.
    EXPECT_FALSE(app->DeleteDatabase(nullptr));
}

TEST_F(DbOperationsTest, AFileThatCannotBeDeletedRaisesAndStaysListed) {
    TPwdBase& db = Make("vqbase1.dat", "Stuck");
    ASSERT_TRUE(Open(db));
    // A folder where the file was: it cannot be unlinked, whoever runs the test.
    std::filesystem::rename(File("vqbase1.dat"), File("moved.dat"));
    std::filesystem::create_directory(File("vqbase1.dat"));
    const int rebuilds = view->rebuilds;
    ui->Answers = {1, 1};
    try {
        app->DeleteDatabase(&db);
        ADD_FAILURE() << "deleted";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), std::strerror(EISDIR));
    }
    EXPECT_TRUE(Listed(&db));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(view->rebuilds, rebuilds + 1);
    EXPECT_EQ(app->UiLockCount(), 0);
}

}  // namespace
}  // namespace qv
