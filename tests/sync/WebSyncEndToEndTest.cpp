// The sync manager end to end over the real Dropbox and Google Drive drives and the services'
// fakes: two installations that edit one database in turns and must end with everything either
// wrote, a request failed at every step of a sync, the cloud wizard's listing and download, a
// run on the sync thread, and no token in any text the program shows or logs.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/DateTime.h"
#include "base/Dispatcher.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdServices.h"
#include "net/synautil2.h"
#include "sync/PwdBaseWebSync.h"
#include "tests/support/Raises.h"
#include "tests/support/SyncFixtures.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::ContentOf;
using test::ExpectNoSecret;
using test::TCloudFake;
using test::TCloudFault;
using test::TInstallation;

constexpr char kPassword[] = "two installations";
// One cipher keeps the many saves fast; the cascade is not what these tests are about.
const std::string kOneCipher("\x09", 1);
constexpr char kDbName[] = "Shared vault";
constexpr char kAppIdA[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
constexpr char kAppIdB[] = "{0E984725-C51C-4BF4-9960-E1C80E27ABA0}";
constexpr char kAppIdC[] = "{8A4E2C61-3B7D-4F90-A1C2-5D6E7F809A1B}";

enum class TService { Dropbox, Google };

std::unique_ptr<TCloudFake> MakeCloud(TService service) {
    if (service == TService::Google) return std::make_unique<test::TGoogleCloud>();
    return std::make_unique<test::TDropboxCloud>();
}

std::string ServiceName(TService service) { return service == TService::Google ? "Google" : "Dropbox"; }
void PrintTo(TService service, std::ostream* out) { *out << ServiceName(service); }

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

/// Two installations, A and B, each with its own copy of one database (one GUID) whose sync line
/// names the service's fake, and a UI thread (the test's) that serves both managers. Every text
/// the managers show or log is kept and checked for tokens at the end.
class TwoInstallations : public ::testing::Test {
protected:
    void Start(TService service) {
        RegisterStandardCiphers();
        m_previousAppId = PwdAppId;
        PwdLogHook = [this](const std::string& text) { Keep("log: " + text); };
        cloud = MakeCloud(service);
        cloud->Wire(endpoints);
        endpoints.RedirectPort = "0";
        dispatcher = std::make_shared<TQueueDispatcher>();

        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(kOneCipher);
        base.SetName(kDbName);
        TPwdFolder* web = test::AddFolder(base, "Web");
        test::AddRecord(*web, {{"Title", "Mail"}, {"User name", "joe"}, {"URL", "u0"}});
        test::AddRecord(*web, {{"Title", "Bank"}, {"Password", "b0"}});
        TPwdFolder* work = test::AddFolder(base, "Work");
        test::AddRecord(*work, {{"Title", "Wiki"}});
        model.AddFolder("Web");
        model.AddFolder("Work");
        model.AddRecord("Web", "Mail", "joe", "", "u0");
        model.AddRecord("Web", "Bank", "", "b0", "");
        model.AddRecord("Work", "Wiki");
        base.SetSettingsText(cloud->SyncLine());
        base.SaveToFile(folder.File("a.qvd"));
        guidText = GuidToString(base.Guid());
        base.Close();
        test::WriteWholeFile(folder.File("b.qvd"), test::ReadWholeFile(folder.File("a.qvd")));

        a = NewInstallation(kAppIdA, folder.File("a.qvd"));
        b = NewInstallation(kAppIdB, folder.File("b.qvd"));
        a->Open(kPassword);
        b->Open(kPassword);
    }

    void TearDown() override {
        a.reset();
        b.reset();
        PwdLogHook = nullptr;
        PwdAppId = m_previousAppId;
        const std::vector<std::string> texts = Texts();
        EXPECT_FALSE(texts.empty()) << "the managers' texts were not captured";
        for (const std::string& text : texts) ExpectNoSecret(text);
        EXPECT_EQ(browserRequests, 0) << "no step of these syncs needs a browser";
    }

    std::unique_ptr<TInstallation> NewInstallation(const std::string& appId, const std::string& fileName) {
        auto side = std::make_unique<TInstallation>(appId, fileName, dispatcher, endpoints);
        Watch(*side->Manager);
        return side;
    }
    /// Keeps the manager's progress texts and answers its browser requests with "no".
    void Watch(TPwdBaseWebSync& manager) {
        manager.OnProgress = [this](TPwdBase*, const std::string& text, int, bool&) { Keep("progress: " + text); };
        manager.OnOpenUrl = [this](TWebDrive&, const std::string&) {
            ++browserRequests;
            return false;
        };
    }

    void Keep(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_textsLock);
        m_texts.push_back(text);
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m_textsLock);
        return m_texts;
    }

    std::string RemoteName() const { return guidText.substr(1, guidText.size() - 2) + ".db"; }
    std::string LockName() const { return RemoteName() + ".lock"; }
    std::string SuccessText() const {
        return std::string("Database '") + kDbName + "' has been synchronized with " + cloud->DisplayName() +
               " successfully.";
    }

    /// One sync of side that must succeed: finished, the success text first in the log, no
    /// remote lock left.
    ::testing::AssertionResult SyncOk(TInstallation& side, bool threaded = false) {
        const std::string error = side.Sync(threaded);
        const std::string log = side.Manager->Log();
        Keep(error);
        Keep(log);
        if (!error.empty()) return ::testing::AssertionFailure() << "sync of " << side.AppId << " failed: " << error;
        if (side.Manager->State() != wssFinished)
            return ::testing::AssertionFailure() << "state " << int(side.Manager->State()) << ", log: " << log;
        if (FirstLine(log) != SuccessText()) return ::testing::AssertionFailure() << "log: " << log;
        if (cloud->ReadFile(LockName())) return ::testing::AssertionFailure() << "the remote lock was left";
        if (!cloud->DriveLocks().empty())
            return ::testing::AssertionFailure() << "a drive lock was left: " << cloud->DriveLocks()[0];
        return ::testing::AssertionSuccess();
    }

    // --- edits, each a second after the one before and kept in the model
    void Add(TInstallation& side, const std::string& path, const std::string& title, const std::string& user = "",
             const std::string& password = "", const std::string& url = "") {
        clock.Advance(1000);
        side.MakeCurrent();
        test::AddRecord(side.Folder(path), {{"Title", title.c_str()},
                                            {"User name", user.c_str()},
                                            {"Password", password.c_str()},
                                            {"URL", url.c_str()}});
        model.AddRecord(path, title, user, password, url);
    }
    void Change(TInstallation& side, const std::string& title, const char* field, const std::string& value) {
        clock.Advance(1000);
        side.MakeCurrent();
        TPwdPassword& record = side.Record(title);
        record.Edit();
        record.GetFields()->FindByName(field)->SetText(value);
        record.Post();
        model.Set(title, field, value);
    }
    void Remove(TInstallation& side, const std::string& title) {
        clock.Advance(1000);
        side.MakeCurrent();
        side.Record(title).Free();
        model.Remove(title);
    }
    void NewFolder(TInstallation& side, const std::string& parent, const std::string& name) {
        clock.Advance(1000);
        side.MakeCurrent();
        test::AddFolder(side.Folder(parent), name);
        model.AddFolder(parent.empty() ? name : parent + "/" + name);
    }
    /// The edits saved, as the program saves after every edit.
    static void Save(TInstallation& side) {
        side.MakeCurrent();
        side.Db->Save();
    }

    /// The content of a database file as another program opening it with the password reads it.
    std::vector<std::string> FileContent(const std::string& fileName) {
        TPwdBase copy;
        copy.SetFileName(fileName);
        try {
            copy.OpenWithPassword(kPassword);
        } catch (const std::exception& e) {
            return {std::string("(unreadable: ") + e.what() + ")"};
        }
        return ContentOf(copy);
    }
    std::vector<std::string> RemoteContent() {
        const std::optional<std::string> bytes = cloud->ReadFile(RemoteName());
        if (!bytes) return {"(no remote copy)"};
        const std::string fileName = folder.File("remote" + std::to_string(++m_remoteReads) + ".qvd");
        test::WriteWholeFile(fileName, *bytes);
        return FileContent(fileName);
    }

    /// Both databases, both saved files and the remote copy hold what the model holds.
    void ExpectConverged() {
        const std::vector<std::string> expected = model.Lines();
        EXPECT_EQ(ContentOf(*a->Db), expected) << "A in memory";
        EXPECT_EQ(ContentOf(*b->Db), expected) << "B in memory";
        EXPECT_EQ(FileContent(a->FileName), expected) << "A's file";
        EXPECT_EQ(FileContent(b->FileName), expected) << "B's file";
        EXPECT_EQ(RemoteContent(), expected) << "remote copy";
    }

    // Declared first: everything below may read the clock until it is gone.
    test::TSharedFakeClock clock{UtcToLocal(EncodeDateTime(2026, 12, 13, 4, 5, 6, 0))};
    test::TTempFolder folder;
    std::unique_ptr<TCloudFake> cloud;
    TCloudEndpoints endpoints;
    std::shared_ptr<TQueueDispatcher> dispatcher;
    test::TContentModel model;
    std::string guidText;
    std::unique_ptr<TInstallation> a;
    std::unique_ptr<TInstallation> b;
    int browserRequests = 0;

private:
    std::string m_previousAppId;
    std::mutex m_textsLock;
    std::vector<std::string> m_texts;
    int m_remoteReads = 0;
};

// ---------------------------------------------------------------------------------------------

class WebSyncEndToEndTest : public TwoInstallations, public ::testing::WithParamInterface<TService> {
protected:
    void SetUp() override { Start(GetParam()); }
};

TEST_P(WebSyncEndToEndTest, InstallationsEditingInTurnsEndWithEverythingBothWrote) {
    // A puts the database on the drive; B joins and takes A's copy as it is.
    ASSERT_TRUE(SyncOk(*a));
    EXPECT_EQ(cloud->ReadFile("databases.ini"), guidText + "=" + kDbName + "\n");
    ASSERT_TRUE(SyncOk(*b));
    ExpectConverged();

    // Both sides change in one round; A (the first to upload) syncs first.
    Add(*a, "Web", "Shop", "ann", "s1", "shop.example");
    Change(*a, "Mail", "User name", "joe2");
    Save(*a);
    NewFolder(*b, "Work", "Projects");
    Add(*b, "Work/Projects", "Build", "ci", "p1");
    Remove(*b, "Bank");
    Save(*b);
    ASSERT_TRUE(SyncOk(*a));
    ASSERT_TRUE(SyncOk(*b));
    ASSERT_TRUE(SyncOk(*a));
    ExpectConverged();

    // Each changes what the other made; B syncs first this time.
    Remove(*a, "Wiki");
    Change(*a, "Build", "Password", "p2");
    Save(*a);
    Change(*b, "Shop", "URL", "shop.example/login");
    Add(*b, "", "Router", "admin", "r1");
    Save(*b);
    ASSERT_TRUE(SyncOk(*b));
    ASSERT_TRUE(SyncOk(*a));
    ASSERT_TRUE(SyncOk(*b));
    ExpectConverged();

    // Only B changes; A syncs in between with nothing of its own.
    Add(*b, "Web", "Forum", "bee");
    Save(*b);
    ASSERT_TRUE(SyncOk(*a));
    ASSERT_TRUE(SyncOk(*b));
    ASSERT_TRUE(SyncOk(*a));
    ASSERT_TRUE(SyncOk(*b));
    ExpectConverged();

    // Nothing changed anywhere: neither side locks or transfers anything.
    const std::size_t transfers = cloud->TransferCount();
    ASSERT_TRUE(SyncOk(*a));
    ASSERT_TRUE(SyncOk(*b));
    EXPECT_EQ(cloud->TransferCount(), transfers);
    EXPECT_EQ(a->Manager->Log(), SuccessText());
    ExpectConverged();
    EXPECT_EQ(cloud->ReadFile("databases.ini"), guidText + "=" + kDbName + "\n");
}

TEST_P(WebSyncEndToEndTest, RunsOnTheSyncThreadServedByTheUiThread) {
    Add(*a, "Web", "Shop", "ann", "s1");
    Save(*a);
    ASSERT_TRUE(SyncOk(*a, true));
    Add(*b, "Work", "Build", "ci");
    Save(*b);
    ASSERT_TRUE(SyncOk(*b, true));
    ASSERT_TRUE(SyncOk(*a, true));
    EXPECT_FALSE(a->Manager->ThreadRunning());
    ExpectConverged();
}

TEST_P(WebSyncEndToEndTest, WizardListsAndDownloadsTheDatabasesOfTheDrive) {
    ASSERT_TRUE(SyncOk(*a));
    // An entry whose database file is gone is dropped from the list and from the index.
    const std::string gone = "{5B1E4C7A-0D2F-4E3B-9A8C-7F6E5D4C3B2A}";
    cloud->PutFile("databases.ini", *cloud->ReadFile("databases.ini") + gone + "=Gone\n");

    auto manager = TPwdBaseWebSync::Create(dispatcher, endpoints);
    Watch(*manager);
    manager->SetAppName("Quorvane");
    manager->SetAppId(kAppIdC);
    std::string params = "drive=" + cloud->DriveId() + "\taccess_token=" + cloud->AccessToken();
    std::vector<std::string> list;
    ASSERT_TRUE(manager->ListRemoteDatabases(params, list));
    EXPECT_EQ(list, std::vector<std::string>{guidText + "=" + kDbName});
    EXPECT_EQ(cloud->ReadFile("databases.ini"), guidText + "=" + kDbName + "\n");
    EXPECT_NE(params.find("access_token=" + cloud->AccessToken()), std::string::npos) << "params keep the tokens";

    test::TTempFolder dest;
    ASSERT_TRUE(manager->DownloadDatabases(params, list, dest.path));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], dest.File(guidText + ".db"));
    TPwdBase downloaded;
    downloaded.SetFileName(list[0]);
    ASSERT_NO_THROW(downloaded.OpenWithPassword(kPassword));
    EXPECT_EQ(GuidToString(downloaded.Guid()), guidText);
    EXPECT_EQ(ContentOf(downloaded), model.Lines());
    Keep(manager->Log());
}

INSTANTIATE_TEST_SUITE_P(Services, WebSyncEndToEndTest, ::testing::Values(TService::Dropbox, TService::Google),
                         [](const ::testing::TestParamInfo<TService>& param) { return ServiceName(param.param); });

// ---------------------------------------------------------------------------------------------
// A request failed at each step of a sync

class WebSyncFailureTest : public TwoInstallations,
                           public ::testing::WithParamInterface<std::tuple<TService, TCloudFault>> {
protected:
    void SetUp() override { Start(std::get<0>(GetParam())); }
};

TEST_P(WebSyncFailureTest, FailedRequestAtAnyStepLeavesBothSidesConsistent) {
    const TCloudFault fault = std::get<1>(GetParam());
    ASSERT_TRUE(SyncOk(*a));
    ASSERT_TRUE(SyncOk(*b));
    int round = 0;
    // The first side to upload merges the remote copy into its own; the other merges its own
    // into the remote copy: each fails in turn.
    for (TInstallation* failing : {a.get(), b.get()}) {
        TInstallation& other = failing == a.get() ? *b : *a;
        for (std::size_t n = 0;; ++n) {
            ASSERT_LT(n, 80u) << "the sync never completed";
            ++round;
            SCOPED_TRACE("failing " + failing->AppId + ", request " + std::to_string(n));
            // Changes on both sides, so that the failing sync has both directions to bring over.
            Add(other, "Web", "other " + std::to_string(round));
            Save(other);
            ASSERT_TRUE(SyncOk(other));
            Add(*failing, "Work", "failing " + std::to_string(round));
            Change(*failing, "Mail", "URL", "u" + std::to_string(round));
            Save(*failing);

            const std::vector<std::string> localBefore = ContentOf(*failing->Db);
            const std::vector<std::string> remoteBefore = RemoteContent();
            const std::vector<std::string> merged = model.Lines();
            const std::size_t requestsBefore = cloud->RequestCount();
            cloud->ArmFault(n, fault);
            const std::string error = failing->Sync();
            const bool hit = cloud->RequestCount() - requestsBefore > n;
            cloud->ClearFaults();
            Keep(error);
            Keep(failing->Manager->Log());

            if (!hit) {
                // Fewer requests than n + 1: the sync ran through; the matrix is complete.
                EXPECT_EQ(error, "");
                ASSERT_TRUE(SyncOk(other));
                ExpectConverged();
                break;
            }
            if (!error.empty()) {
                EXPECT_EQ(FirstLine(error), "raised: Error synchronizing with " + cloud->DisplayName() + ".");
                EXPECT_EQ(int(failing->Manager->State()), int(wssError));
                EXPECT_EQ("raised: " + failing->Manager->Log(), error);
            }
            const std::vector<std::string> localAfter = ContentOf(*failing->Db);
            EXPECT_TRUE(localAfter == localBefore || localAfter == merged)
                << "the local database is neither unchanged nor merged:\n"
                << ::testing::PrintToString(localAfter);
            const std::vector<std::string> fileAfter = FileContent(failing->FileName);
            EXPECT_TRUE(fileAfter == localBefore || fileAfter == merged)
                << "the local file: " << ::testing::PrintToString(fileAfter);
            const std::vector<std::string> remoteAfter = RemoteContent();
            EXPECT_TRUE(remoteAfter == remoteBefore || remoteAfter == merged)
                << "the remote copy: " << ::testing::PrintToString(remoteAfter);
            // Locks left behind are reported, then removed so that the rest of the matrix runs.
            if (cloud->ReadFile(LockName())) {
                ADD_FAILURE() << "the failing side left its remote lock (error: " << error << ")";
                cloud->RemoveFile(LockName());
            }
            if (!cloud->DriveLocks().empty()) {
                ADD_FAILURE() << "the failing side left the drive's lock " << cloud->DriveLocks()[0]
                              << " (error: " << error << ")";
                cloud->ClearDriveLocks();
            }

            // The next sync completes; the other side's next one brings both together.
            ASSERT_TRUE(SyncOk(*failing));
            ASSERT_TRUE(SyncOk(other));
            ExpectConverged();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WebSyncFailureTest,
    ::testing::Combine(::testing::Values(TService::Dropbox, TService::Google),
                       ::testing::Values(TCloudFault::Status500, TCloudFault::Close)),
    [](const ::testing::TestParamInfo<std::tuple<TService, TCloudFault>>& param) {
        return ServiceName(std::get<0>(param.param)) +
               (std::get<1>(param.param) == TCloudFault::Close ? "Close" : "Status500");
    });

}  // namespace
}  // namespace qv
