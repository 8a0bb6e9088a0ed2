// The Google Drive drive against the fake service: the requests it sends (byte for byte where
// the service is picky), the creation locks, the oldest of several files of one name, pages,
// the token check's two kinds of 403, and the readers of the service's answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Clock.h"
#include "base/DateTime.h"
#include "base/Locale.h"
#include "base/Stream.h"
#include "net/HttpMessage.h"
#include "sync/CloudEndpoints.h"
#include "sync/wdGoogleDrive.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeGoogleDrive.h"
#include "tests/support/FakeOAuthServer.h"
#include "tests/support/Raises.h"

namespace qv {
namespace {

using test::ExpectNoSecret;
using test::FailureOf;
using test::FakeBrowser;
using test::FakeGoogleDrive;
using test::FakeOAuthServer;
using test::ScopedFakeClock;
using test::TGoogleFault;
using test::TGoogleRequest;
using test::TGoogleRoute;
using json = nlohmann::json;

// kAppId and kOtherAppId are two distinct installation ids; a lock value begins with one of them,
// and the cases below show that a fresh lock carrying kAppId is taken at once while one carrying
// kOtherAppId is waited on.
constexpr char kAppId[] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
constexpr char kOtherAppId[] = "{0E984725-C51C-4BF4-9960-E1C80E27ABA0}";
// The lock for a file is kept under the key "lock." followed by its name, so the creation-lock
// test checks the history of "lock." plus this name.
constexpr char kDbName[] = "6F9619FF-8B86-D011-B42D-00C04FC964FF.db";
// The drive asks for exactly this field list on metadata reads and uploads; the tests compare it
// verbatim inside the fields= part of the raw query, so its order matters to them.
constexpr char kFields[] = "id,mimeType,name,version,size,modifiedTime,trashed";

/// A drive whose multipart boundary a test can fix, with a hook at the moment it is drawn (the
/// upload of a new file runs between the lock and the unlock then).
class TTestGoogleDrive final : public TGoogleDrive {
public:
    using TGoogleDrive::TGoogleDrive;

    // Empty means the drive draws its own boundary; a test sets it so that multipart bodies,
    // including retried ones, can be compared byte for byte.
    std::string Boundary;
    // Runs each time a boundary is drawn and before it is returned, which lets a test change the
    // fake service's state in the middle of an upload.
    std::function<void()> OnBoundary;

protected:
    // Calls the hook first, so its change is visible to the requests that follow, then returns the
    // fixed boundary, or the base class's boundary when none is set.
    std::string NewBoundary() override {
        if (OnBoundary) OnBoundary();
        return Boundary.empty() ? TGoogleDrive::NewBoundary() : Boundary;
    }
};

/// A clock like FakeClock whose sleeps can act (another installation releasing its lock).
class ScriptedClock final : public TClock {
public:
    // Installs itself as the process clock and keeps the previous one so the destructor can put it
    // back; copying is deleted because two copies would each restore the same clock.
    ScriptedClock() : m_previous(SetClock(this)) {}
    ~ScriptedClock() override { SetClock(m_previous); }
    ScriptedClock(const ScriptedClock&) = delete;
    ScriptedClock& operator=(const ScriptedClock&) = delete;

    // The tick starts at 1000 and moves only in Sleep, so any elapsed time the drive measures
    // equals the sum of its own sleeps.
    std::uint64_t TickCount64() override { return tick; }
    // Records the wait, advances the tick, then calls onSleep with the 1-based count of waits so
    // far; count 2 means the second wait has just happened.
    void Sleep(std::uint32_t milliseconds) override {
        sleeps.push_back(milliseconds);
        tick += milliseconds;
        if (onSleep) onSleep(sleeps.size());
    }
    // A fixed time makes the lock values the drive writes match ones built by LockValue under the
    // same clock.
    TDateTime Now() override { return 46000.5; }

    std::uint32_t tick = 1000;
    std::vector<std::uint32_t> sleeps;
    std::function<void(std::size_t count)> onSleep;

private:
    TClock* m_previous;
};

// Sums in 64 bits; the tests compare it with totals such as 1000 + 2000 + 4000 for three back-off
// steps.
std::uint64_t Waited(const std::vector<std::uint32_t>& sleeps) {
    std::uint64_t total = 0;
    for (const std::uint32_t sleep : sleeps) total += sleep;
    return total;
}

// Route names in log order, so a whole request sequence can be asserted as one vector.
std::vector<std::string> Routes(const std::vector<TGoogleRequest>& log) {
    std::vector<std::string> names;
    for (const auto& request : log) names.emplace_back(test::RouteName(request.route));
    return names;
}

/// A lock value of installation appId taken ageMs ago (UTC, from the installed clock).
std::string LockValue(const std::string& appId, double ageMs) {
    // Builds "<appId>|<time>" with the time as UTC days at 15 significant digits. For ageMs 180000
    // the value subtracted is 180000 / 86400000, about 0.00208 days, so the lock looks three
    // minutes old; a negative ageMs gives a time in the future.
    return appId + "|" + FloatToStrGeneral(NowGmt() - ageMs / kMSecsPerDay, 15, TFormatSettings{});
}

// Each test owns one fake service, and every drive reaches it through the endpoints that the
// constructor points at the fake's API address.
class GoogleDriveTest : public ::testing::Test {
protected:
    GoogleDriveTest() {
        endpoints.RedirectPort = "0";
        endpoints.Google.ApiUrl = google.ApiUrl();
        endpoints.Google.ClientId = "client-id-1";
    }

    // The fake's access token is preset so Connect needs no authorisation; OnOpenUrl throws, so a
    // drive that tries to open a browser fails the test with a clear message. AppId is always
    // kAppId here.
    std::unique_ptr<TTestGoogleDrive> NewDrive(const std::string& appName = "Quorvane") {
        auto drive = std::make_unique<TTestGoogleDrive>(endpoints);
        drive->AppName = appName;
        drive->AppId = kAppId;
        drive->OAuth().SetAccessToken(google.AccessToken());
        drive->OnOpenUrl = [](TWebDrive&, const std::string&) -> bool { throw std::logic_error("no browser here"); };
        return drive;
    }
    // Connect runs the token check and finds or makes the application folder and its settings
    // file, so a test using this starts with both present.
    std::unique_ptr<TTestGoogleDrive> ConnectedDrive() {
        auto drive = NewDrive();
        drive->Connect();
        return drive;
    }
    // Both look the id up by path in the fake at call time and give an empty string when nothing
    // is there, which later tests rely on.
    std::string AppFolder() const { return google.FindId("Quorvane"); }
    std::string Settings() const { return google.FindId("Quorvane/internal-settings.dat"); }

    FakeGoogleDrive google;
    TCloudEndpoints endpoints;
};

// ---------------------------------------------------------------------------------------------
// What goes over the wire

TEST_F(GoogleDriveTest, QueriesAndTokenCheckAreSentByteExact) {
    // The app name holds a quote and a backslash, so escaping is exercised in the query literal,
    // in the URL encoding and in the JSON body.
    auto drive = NewDrive("Quo'v\\ane");
    drive->Connect();
    // In the literal the quote becomes \' and the backslash becomes \\; URL encoding then turns
    // each backslash into %5C, = into %3D, spaces into %20 and / into %2F while the quote stays
    // raw.
    const std::string folderQuery =
        "q=name%3D'Quo%5C'v%5C%5Cane'%20and%20'root'%20in%20parents%20and%20trashed%3Dfalse%20and%20mimeType%3D'"
        "application%2Fvnd.google-apps.folder'&orderBy=createdTime&fields=nextPageToken,files(id)&spaces=drive";
    // The token check is the folder lookup itself, so a passing check also tells the drive whether
    // the folder exists.
    EXPECT_EQ(drive->CheckTokenUrl, google.ApiUrl() + "/drive/v3/files?" + folderQuery);
    EXPECT_EQ(drive->CheckTokenMethod, "GET");
    // The documented scope, whatever address the API is reached at.
    EXPECT_EQ(drive->OAuth().Scope, "https://www.googleapis.com/auth/drive.file");

    // The check finds no folder, the lookup of the settings file neither; creating it makes the
    // folder (its name in JSON, escaped) and uploads the marker byte into it.
    const auto lists = google.Requests(TGoogleRoute::List);
    // The first list is the token check carrying the bearer token; the second is the folder lookup
    // made while looking for the settings file, and it sends the same query because the check
    // found nothing.
    ASSERT_GE(lists.size(), 2u);
    EXPECT_EQ(lists[0].rawQuery, folderQuery);
    EXPECT_EQ(lists[0].authorization, "Bearer " + google.AccessToken());
    EXPECT_EQ(lists[1].rawQuery, folderQuery);
    const auto creates = google.Requests(TGoogleRoute::Create);
    ASSERT_EQ(creates.size(), 1u);
    // JSON doubles the backslash but leaves the single quote alone, since JSON strings are
    // delimited by double quotes.
    EXPECT_EQ(creates[0].body,
              R"({"name":"Quo'v\\ane","mimeType":"application/vnd.google-apps.folder","parents":["root"]})");
    EXPECT_EQ(creates[0].contentType, "application/json; charset=UTF-8");
    const std::string app = google.FindId("Quo'v\\ane");
    EXPECT_EQ(google.ReadFile("Quo'v\\ane/internal-settings.dat"), "\x01");
    EXPECT_EQ(drive->SettingsFileId(), google.FindId("Quo'v\\ane/internal-settings.dat"));

    // Clearing the log leaves only the requests of the two lookups below to be checked.
    google.AddFile(app, "it's \\ x.db", "content");
    google.ClearLog();
    ASSERT_TRUE(drive->GetFileInfo("/it's \\ x.db"));
    EXPECT_EQ(drive->FileInfo().Name, "it's \\ x.db");
    ASSERT_TRUE(drive->GetFileInfo("/"));
    const auto log = google.Log();
    // A file path costs a lookup by name and a metadata Get; the root "/" is resolved to the
    // application folder's id, read with a Get, then listed.
    ASSERT_EQ(Routes(log), (std::vector<std::string>{"List", "Get", "Get", "List"}));
    // The file lookup carries no mimeType filter and no fields parameter and is ordered by
    // createdTime; Param gives the decoded form of the same query.
    EXPECT_EQ(log[0].rawQuery, "q=name%3D'it%5C's%20%5C%5C%20x.db'%20and%20'" + app +
                                   "'%20in%20parents%20and%20trashed%3Dfalse&orderBy=createdTime&spaces=drive");
    EXPECT_EQ(log[0].Param("q"), "name='it\\'s \\\\ x.db' and '" + app + "' in parents and trashed=false");
    EXPECT_EQ(log[1].rawQuery, std::string("fields=") + kFields);
    EXPECT_EQ(log[2].path, "/drive/v3/files/" + app);
    // The child listing orders by name, asks for the full field list inside files(...) together
    // with nextPageToken, and takes pages of 1000.
    EXPECT_EQ(log[3].rawQuery, "q='" + app +
                                   "'%20in%20parents%20and%20trashed%3Dfalse&orderBy=name&fields=nextPageToken,files(" +
                                   kFields + ")&spaces=drive&pageSize=1000");
}

TEST_F(GoogleDriveTest, MultipartBodyIsByteExact) {
    auto drive = ConnectedDrive();
    drive->Boundary = "0000002A_000003E8_drive_boundary";
    const std::string name = "p\xC3\xA4ss \"q\" \\.db";
    // Built with an explicit length of 10 so the embedded NUL is kept; the CR LF and "--0" inside
    // show that content is copied raw and never scanned for a boundary.
    const std::string content("ab\r\n--0\x01\0z", 10);
    ASSERT_TRUE(drive->UploadBuffer("/" + name, content.data(), static_cast<std::int64_t>(content.size())));

    const std::string part1 =
        "--0000002A_000003E8_drive_boundary\r\n"
        "Content-Type: application/json; charset=UTF-8\r\n\r\n";
    const std::string part2 =
        "\r\n\r\n--0000002A_000003E8_drive_boundary\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    const std::string close = "\r\n--0000002A_000003E8_drive_boundary--\r\n";
    auto uploads = google.Requests(TGoogleRoute::UploadMultipart);
    // The first multipart upload is the settings file that Connect created.
    ASSERT_EQ(uploads.size(), 2u) << "the settings file, then ours";
    const TGoogleRequest& created = uploads[1];
    EXPECT_EQ(created.method, "POST");
    EXPECT_EQ(created.path, "/upload/drive/v3/files");
    EXPECT_EQ(created.rawQuery, std::string("uploadType=multipart&fields=") + kFields);
    EXPECT_EQ(created.contentType, "multipart/related; boundary=0000002A_000003E8_drive_boundary");
    // Layout: opening boundary, JSON part header, metadata, blank line, boundary, binary part
    // header, content, then the closing boundary ending in "--".
    EXPECT_EQ(created.body, part1 + R"({"name":"p\u00e4ss \"q\" \\.db","parents":[")" + AppFolder() + "\"]}" + part2 +
                                content + close);
    const std::string id = google.FindId("Quorvane/" + name);
    EXPECT_EQ(google.Content(id), content);
    EXPECT_EQ(drive->FileInfo().Name, name);
    EXPECT_EQ(drive->FileInfo().Size, 10);
    // Revision is the service's version number written as a decimal string.
    EXPECT_EQ(drive->FileInfo().Revision, std::to_string(google.File(id)->version));

    // An existing file: its id in the address, no metadata to change.
    ASSERT_TRUE(drive->UploadBuffer("/" + name, "new", 3));
    // The second upload of the same name finds the file, so it is a PATCH by id whose metadata
    // part is an empty object.
    uploads = google.Requests(TGoogleRoute::UploadMultipart);
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[2].method, "PATCH");
    EXPECT_EQ(uploads[2].path, "/upload/drive/v3/files/" + id);
    EXPECT_EQ(uploads[2].body, part1 + "{}" + part2 + "new" + close);
    EXPECT_EQ(google.Content(id), "new");
}

TEST_F(GoogleDriveTest, UploadAboveFiveMegabytesGoesResumable) {
    auto drive = ConnectedDrive();
    google.ClearLog();
    // One byte above kMultipartLimit selects the resumable path.
    const std::string big(static_cast<std::size_t>(TGoogleDrive::kMultipartLimit) + 1, 'b');
    ASSERT_TRUE(drive->UploadBuffer("/big.db", big.data(), static_cast<std::int64_t>(big.size())));
    EXPECT_EQ(google.Count(TGoogleRoute::UploadMultipart), 0u);
    const auto sessions = google.Requests(TGoogleRoute::UploadResumable);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].method, "POST");
    // The session POST carries only metadata and announces the content type and length in upload
    // headers; the content then goes in a single PUT.
    EXPECT_EQ(sessions[0].rawQuery, std::string("uploadType=resumable&fields=") + kFields);
    EXPECT_EQ(sessions[0].body, R"({"name":"big.db","parents":[")" + AppFolder() + "\"]}");
    EXPECT_EQ(sessions[0].contentType, "application/json; charset=UTF-8");
    EXPECT_EQ(sessions[0].uploadContentType, "application/octet-stream");
    EXPECT_EQ(sessions[0].uploadContentLength, std::to_string(big.size()));
    ASSERT_EQ(google.Count(TGoogleRoute::UploadPut), 1u);
    EXPECT_EQ(google.ReadFile("Quorvane/big.db"), big);
    EXPECT_EQ(drive->FileInfo().Size, static_cast<std::int64_t>(big.size()));
    // The PUT finished the session, so none is left open.
    EXPECT_EQ(google.OpenUploadSessions(), 0u);
    // The history has two entries: the lock written, then removed.
    EXPECT_EQ(google.AppPropertyHistory("lock.big.db").size(), 2u) << "a new file is created under the lock";

    // Exactly the limit still goes in one request; an existing file is PATCHed by id.
    google.ClearLog();
    const std::string limit(static_cast<std::size_t>(TGoogleDrive::kMultipartLimit), 'c');
    ASSERT_TRUE(drive->UploadBuffer("/big.db", limit.data(), static_cast<std::int64_t>(limit.size())));
    const auto uploads = google.Requests(TGoogleRoute::UploadMultipart);
    ASSERT_EQ(uploads.size(), 1u);
    // big.db exists now, so this is a PATCH by id and no lock is taken.
    EXPECT_EQ(uploads[0].method, "PATCH");
    EXPECT_EQ(google.Count(TGoogleRoute::UploadResumable), 0u);
    EXPECT_EQ(google.ReadFile("Quorvane/big.db"), limit);
}

// ---------------------------------------------------------------------------------------------
// Creation locks

TEST_F(GoogleDriveTest, NewFileIsCreatedUnderTheLock) {
    // The fake clock is installed before the drive exists, so the lock value and any waits come
    // from it.
    ScopedFakeClock fake;
    auto drive = ConnectedDrive();
    google.ClearLog();
    ASSERT_TRUE(drive->UploadBuffer(std::string("/") + kDbName, "data", 4));

    // After the lock is confirmed the lookup is repeated, so a file made by another installation
    // between the first lookup and the lock would be found; after the upload a Get reads the lock
    // and a Patch removes it.
    EXPECT_EQ(Routes(google.Log()), (std::vector<std::string>{"List",    // no such file
                                                              "Get",     // the lock is free
                                                              "Patch",   // ours written
                                                              "Get",     // and still ours
                                                              "List",    // nobody created it meanwhile
                                                              "UploadMultipart", "Get", "Patch"}));
    const std::string key = std::string("lock.") + kDbName;
    const auto history = google.AppPropertyHistory(key);
    ASSERT_EQ(history.size(), 2u);
    // The value matches exactly because the drive and LockValue read the same installed clock.
    EXPECT_EQ(history[0], LockValue(kAppId, 0));
    EXPECT_EQ(history[1], std::nullopt);
    EXPECT_TRUE(google.AppProperties(Settings()).empty());
    // Every Patch goes to the settings file: locks live there as application properties, not on
    // the file being created.
    for (const auto& request : google.Requests(TGoogleRoute::Patch))
        EXPECT_EQ(request.path, "/drive/v3/files/" + Settings());
    const auto file = google.File(google.FindId(std::string("Quorvane/") + kDbName));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->parent, AppFolder());
    EXPECT_EQ(file->content, "data");
    // A free lock means no waits at all.
    EXPECT_TRUE(fake.clock.sleeps.empty());
}

TEST_F(GoogleDriveTest, ExistingFileWithoutOverwriteSendsNothing) {
    google.PutFile("Quorvane/x.db", "old");
    auto drive = ConnectedDrive();
    google.ClearLog();
    drive->Overwrite = false;
    // With Overwrite off an existing file ends the call after its lookup: false, no lock, no
    // write.
    EXPECT_FALSE(drive->UploadBuffer("/x.db", "new", 3));
    EXPECT_EQ(Routes(google.Log()), std::vector<std::string>{"List"});
    EXPECT_EQ(google.ReadFile("Quorvane/x.db"), "old");
    EXPECT_TRUE(google.AppPropertyHistory("lock.x.db").empty());
}

TEST_F(GoogleDriveTest, LocksOfOthersAreRespectedUntilStale) {
    struct TCase {
        const char* owner;
        double ageMs;
        bool waits;
    };
    // Others' locks of 180000 and 600000 ms are taken as stale; our own lock of 1000 ms is taken
    // at once; another's lock of 179000 ms is still held, and one dated 60000 ms in the future is
    // held too rather than judged stale.
    for (const TCase& c : {TCase{kOtherAppId, 180000, false}, TCase{kOtherAppId, 600000, false},
                           TCase{kAppId, 1000, false}, TCase{kOtherAppId, 179000, true},
                           TCase{kOtherAppId, -60000, true}}) {
        SCOPED_TRACE(std::string(c.owner) + " " + std::to_string(c.ageMs));
        // Removing the previous case's folder makes Connect build a new folder and settings file,
        // so no lock or x.db carries over.
        if (const std::string app = google.FindId("Quorvane"); !app.empty()) google.Remove(app);
        ScopedFakeClock fake;
        auto drive = ConnectedDrive();
        const std::string theirs = LockValue(c.owner, c.ageMs);
        // Planted after Connect, on the settings file Connect just made.
        google.SetAppProperty(Settings(), "lock.x.db", theirs);
        if (!c.waits) {
            ASSERT_TRUE(drive->UploadBuffer("/x.db", "x", 1));
            EXPECT_TRUE(fake.clock.sleeps.empty());
            EXPECT_EQ(google.ReadFile("Quorvane/x.db"), "x");
            // A stale lock is overwritten with ours and removed afterwards, leaving no properties.
            EXPECT_TRUE(google.AppProperties(Settings()).empty());
            continue;
        }
        google.ClearLog();
        EXPECT_EQ(FailureOf([&] { drive->UploadBuffer("/x.db", "x", 1); }), "Unable to lock file: x.db");
        // Sixteen waits of 2000 ms; the Get count is one read before the first wait plus one after
        // each wait, 1 + 16 = 17.
        EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>(16, 2000)) << "polled every 2 s for 30 s";
        EXPECT_EQ(google.Count(TGoogleRoute::Get), 17u);
        EXPECT_EQ(google.Count(TGoogleRoute::Patch), 0u) << "their lock is left alone";
        EXPECT_EQ(google.AppProperties(Settings()).at("lock.x.db"), theirs);
        EXPECT_EQ(google.FindId("Quorvane/x.db"), "");
    }
}

TEST_F(GoogleDriveTest, LockReleasedWhileWaitingIsTaken) {
    ScriptedClock clock;
    auto drive = ConnectedDrive();
    google.SetAppProperty(Settings(), "lock.x.db", LockValue(kOtherAppId, 1000));
    // The other installation finishes during our second wait, having created the file.
    clock.onSleep = [&](std::size_t count) {
        if (count != 2) return;
        google.PutFile("Quorvane/x.db", "theirs");
        google.SetAppProperty(Settings(), "lock.x.db", std::nullopt);
    };
    // Once the lock is ours the repeated lookup finds their file, so the drive overwrites it by id
    // instead of creating a second x.db.
    EXPECT_TRUE(drive->UploadBuffer("/x.db", "ours", 4)) << "found under the lock: overwritten";
    EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{2000, 2000}));
    EXPECT_EQ(google.FindIds(AppFolder(), "x.db").size(), 1u) << "no second file of the name";
    EXPECT_EQ(google.ReadFile("Quorvane/x.db"), "ours");
    EXPECT_EQ(google.Count(TGoogleRoute::UploadMultipart), 2u) << "the settings file, then the overwrite";
    EXPECT_TRUE(google.AppProperties(Settings()).empty());
}

TEST_F(GoogleDriveTest, UploadOutlastingItsLockStillSucceeds) {
    ScopedFakeClock fake;
    auto drive = ConnectedDrive();
    // Age 0 makes their lock fresh, not stale.
    const std::string theirs = LockValue(kOtherAppId, 0);
    // While our upload runs, another installation takes our lock as stale.
    drive->OnBoundary = [&] { google.SetAppProperty(Settings(), "lock.x.db", theirs); };
    EXPECT_TRUE(drive->UploadBuffer("/x.db", "x", 1));
    EXPECT_EQ(google.ReadFile("Quorvane/x.db"), "x");
    // At unlock the drive reads the lock, sees a value that is not ours and leaves it; the upload
    // still reports success.
    EXPECT_EQ(google.AppProperties(Settings()).at("lock.x.db"), theirs) << "their lock is not removed";
    EXPECT_EQ(google.AppPropertyHistory("lock.x.db").size(), 1u) << "only our own lock was written";

    // With the hook cleared, an explicit unlock meets their value and throws, quoting the value it
    // found.
    drive->OnBoundary = nullptr;
    const std::string message = FailureOf([&] { drive->UnlockFile("x.db"); });
    EXPECT_EQ(message, "Unlock for file \"x.db\" has failed. Incorrect lock value: " + theirs);
}

// ---------------------------------------------------------------------------------------------
// Paths to ids

TEST_F(GoogleDriveTest, OldestOfTwoFilesIsReadWrittenAndDeleted) {
    const std::string app = google.MakeFolders("Quorvane");
    const std::string newer = google.AddFile(app, "x.db", "newer", FakeGoogleDrive::kStartMs + 60000);
    // Added second but with the earlier time, so it is the one the createdTime ordering returns
    // first.
    const std::string older = google.AddFile(app, "x.db", "older", FakeGoogleDrive::kStartMs - 60000);
    auto drive = ConnectedDrive();

    TMemoryStream stream;
    // The return value is the byte count, 5, and the content and revision are those of the older
    // file.
    EXPECT_EQ(drive->DownloadStream("/x.db", stream), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 5), "older");
    EXPECT_EQ(drive->FileInfo().Revision, std::to_string(google.File(older)->version));

    ASSERT_TRUE(drive->UploadBuffer("/x.db", "written", 7));
    EXPECT_EQ(google.Content(older), "written");
    EXPECT_EQ(google.Content(newer), "newer");

    // Deleting removes the older file only; the newer one remains as the sole file of the name.
    EXPECT_TRUE(drive->DeleteFile("/x.db"));
    EXPECT_FALSE(google.File(older).has_value());
    EXPECT_EQ(google.FindIds(app, "x.db"), std::vector<std::string>{newer});
}

TEST_F(GoogleDriveTest, EmptyPagesBeforeTheOldestAreFollowed) {
    // Without following them the drive would make a second application folder and settings file.
    google.PutFile("Quorvane/internal-settings.dat", "\x01");
    google.PutFile("Quorvane/x.db", "x");
    google.SetEmptyPages(4);
    auto drive = ConnectedDrive();
    EXPECT_TRUE(drive->GetFileInfo("/x.db"));
    EXPECT_EQ(google.Count(TGoogleRoute::Create), 0u);
    EXPECT_EQ(google.Count(TGoogleRoute::UploadMultipart), 0u);
    EXPECT_EQ(drive->SettingsFileId(), Settings());
    // The token check takes its answer as it comes; each of the three lookups follows one empty page.
    EXPECT_EQ(google.Count(TGoogleRoute::List), 7u);
    for (const auto& request : google.Requests(TGoogleRoute::List)) EXPECT_EQ(request.status, 200);
}

TEST_F(GoogleDriveTest, FoldersAreResolvedCachedAndForgotten) {
    auto drive = ConnectedDrive();
    // A nested path makes the folders a and a/b on the way.
    ASSERT_TRUE(drive->UploadBuffer("/a/b/x.db", "x", 1));
    const std::string a = google.FindId("Quorvane/a");
    const std::string b = google.FindId("Quorvane/a/b");
    EXPECT_EQ(google.ReadFile("Quorvane/a/b/x.db"), "x");
    // Cache keys are paths that start with the application name; values are folder ids.
    EXPECT_EQ(drive->FolderCache(), (std::map<std::string, std::string>{
                                        {"Quorvane", AppFolder()}, {"Quorvane/a", a}, {"Quorvane/a/b", b}}));

    // Known folders cost no further lookups.
    google.ClearLog();
    // A cached path costs no request; with false a missing folder gives an empty id instead of
    // being created.
    EXPECT_EQ(drive->ResolveFolder("a/b", false), b);
    EXPECT_TRUE(google.Log().empty());
    EXPECT_EQ(drive->ResolveFolder("a/c", false), "");
    EXPECT_EQ(google.Count(TGoogleRoute::Create), 0u);

    // A removed folder takes its entry and those below it.
    EXPECT_TRUE(drive->DeleteFile("/a"));
    EXPECT_EQ(drive->FolderCache(), (std::map<std::string, std::string>{{"Quorvane", AppFolder()}}));
    EXPECT_FALSE(drive->DeleteFile("/a"));
    EXPECT_FALSE(drive->GetFileInfo("/a/b/x.db"));

    google.PutFile("Quorvane/gone.db", "x");
    // A 404 from the service on delete or metadata read is reported as false, not thrown.
    google.FailNext(TGoogleRoute::Delete, 404, "notFound");
    EXPECT_FALSE(drive->DeleteFile("/gone.db")) << "removed by someone else meanwhile";
    google.FailNext(TGoogleRoute::Get, 404, "notFound");
    EXPECT_FALSE(drive->GetFileInfo("/gone.db"));

    // Disconnect empties the folder cache.
    drive->Disconnect();
    EXPECT_TRUE(drive->FolderCache().empty());
}

// ---------------------------------------------------------------------------------------------
// Listings and lookups

TEST_F(GoogleDriveTest, RootListsTheAppFolderWhole) {
    const std::string app = google.MakeFolders("Quorvane");
    // Names 10000 to 12499 all have five digits, so name order equals numeric order and the
    // settings file sorts after them.
    for (int i = 0; i < 2500; ++i) google.AddFile(app, std::to_string(10000 + i) + ".db", "x");
    auto drive = ConnectedDrive();
    // 2501 entries at 1000 per page need three lists; one empty page adds a fourth.
    for (const int emptyPages : {0, 1}) {
        SCOPED_TRACE(emptyPages);
        google.ClearLog();
        google.SetEmptyPages(emptyPages);
        ASSERT_TRUE(drive->GetFileInfo("/"));
        const TWebFileInfo& info = drive->FileInfo();
        EXPECT_TRUE(info.IsFolder);
        EXPECT_EQ(info.Name, "Quorvane");
        ASSERT_EQ(info.ChildCount(), 2501);
        EXPECT_EQ(info.Children(0)->Name, "10000.db");
        EXPECT_EQ(info.Children(2499)->Name, "12499.db");
        EXPECT_EQ(info.Children(2500)->Name, "internal-settings.dat");
        EXPECT_EQ(info.Children(0)->Size, 1);
        EXPECT_NE(info.Children(0)->Modified, 0);
        const auto lists = google.Requests(TGoogleRoute::List);
        ASSERT_EQ(lists.size(), 3u + static_cast<unsigned>(emptyPages));
        // Every list after the first continues with a pageToken.
        for (std::size_t i = 1; i < lists.size(); ++i) EXPECT_TRUE(lists[i].HasParam("pageToken"));
        // The root is listed by the folder's id and is never looked up by an empty name.
        for (const auto& request : google.Log())
            EXPECT_EQ(request.Param("q").find("name=''"), std::string::npos) << "the app folder is no element";
    }
}

TEST_F(GoogleDriveTest, NothingChangedCostsFourRequests) {
    // Folder, settings file and database exist beforehand, so Connect creates nothing.
    google.PutFile("Quorvane/internal-settings.dat", "\x01");
    const std::string id = google.PutFile(std::string("Quorvane/") + kDbName, "db");
    auto drive = ConnectedDrive();
    ASSERT_TRUE(drive->GetFileInfo(std::string("/") + kDbName));
    // The token check asks for the application folder, so that lookup is not repeated.
    EXPECT_EQ(Routes(google.Log()), (std::vector<std::string>{"List", "List", "List", "Get"}));
    EXPECT_EQ(drive->FileInfo().Revision, std::to_string(google.File(id)->version));
    EXPECT_EQ(drive->FileInfo().Size, 2);
    EXPECT_FALSE(drive->FileInfo().IsFolder);
}

// ---------------------------------------------------------------------------------------------
// Downloads and failures

TEST_F(GoogleDriveTest, DownloadsMissingFilesAndServiceErrors) {
    google.PutFile("Quorvane/x.db", "0123456789");
    ScopedFakeClock fake;
    auto drive = ConnectedDrive();

    google.ClearLog();
    TMemoryStream stream;
    // The lookup finds nothing, so the drive throws with ResultCode 404 without a Get, a retry or
    // a wait.
    EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/missing.db", stream); }), "File does not exist: /missing.db");
    EXPECT_EQ(drive->ResultCode(), 404);
    EXPECT_EQ(Routes(google.Log()), std::vector<std::string>{"List"}) << "no retry";
    EXPECT_TRUE(fake.clock.sleeps.empty());

    // A short body is retried once and written once.
    google.ShortenNext(TGoogleRoute::Media, 4);
    EXPECT_EQ(drive->DownloadStream("/x.db", stream), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size())),
              "0123456789");
    EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>{200});
    const auto modifiedMs = google.File(google.FindId("Quorvane/x.db"))->modifiedMs;
    // Modified is the service's milliseconds since the Unix epoch turned into days and shifted by
    // kUnixDateDelta; 86400000 ms would give 1 + kUnixDateDelta.
    EXPECT_NEAR(drive->FileInfo().Modified, static_cast<double>(modifiedMs) / kMSecsPerDay + kUnixDateDelta, 1e-9);

    // The service's own message follows the HTTP error.
    google.FailNext(TGoogleRoute::Media, 500, "backendError");
    const std::string message = FailureOf([&] { drive->DownloadStream("/x.db", stream); });
    EXPECT_NE(message.find("500"), std::string::npos) << message;
    // After the first newline comes only the service's own message.
    EXPECT_EQ(message.substr(message.find('\n')), "\nBackend Error");
    ExpectNoSecret(message);
}

TEST_F(GoogleDriveTest, RateLimitedRequestsWaitAndGoAgain) {
    // The limit as 429 or as the service's 403 with a rate-limit reason; Retry-After in seconds
    // where the answer has it (no longer than a minute), else the back-off of 1, 2, 4 seconds.
    struct TCase {
        const char* name;
        TGoogleRoute route;
        int status;
        const char* reason;
        std::vector<int> retryAfter;  // one refusal each; -1 without the header
        std::uint64_t waited;
    };
    // Traces: two refusals without a header wait 1000 + 2000 = 3000; Retry-After 5 waits 5000; 7
    // then none waits 7000 plus the second back-off step 2000 = 9000; 3600 s is capped at 60000;
    // none, 0, none waits 1000 + 0 + 4000 = 5000; one refusal waits 1000.
    const std::vector<TCase> cases = {
        {"file lookup", TGoogleRoute::List, 429, "rateLimitExceeded", {-1, -1}, 3000},
        {"lock write", TGoogleRoute::Patch, 403, "rateLimitExceeded", {5}, 5000},
        {"multipart upload", TGoogleRoute::UploadMultipart, 429, "rateLimitExceeded", {7, -1}, 9000},
        {"metadata", TGoogleRoute::Get, 403, "userRateLimitExceeded", {3600}, 60000},
        {"download", TGoogleRoute::Media, 403, "userRateLimitExceeded", {-1, 0, -1}, 5000},
        {"folder creation", TGoogleRoute::Create, 429, "rateLimitExceeded", {-1}, 1000},
    };
    const std::string content = "0123456789";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh service per case keeps injected refusals and request counts from leaking between
        // cases; the endpoints are repointed before the drive is made.
        FakeGoogleDrive fresh;
        endpoints.Google.ApiUrl = fresh.ApiUrl();
        // A present settings file means Connect uploads nothing, so only the test's own requests
        // reach the refused route.
        fresh.PutFile("Quorvane/internal-settings.dat", "\x01");
        ScopedFakeClock fake;
        auto drive = std::make_unique<TTestGoogleDrive>(endpoints);
        drive->AppName = "Quorvane";
        drive->AppId = kAppId;
        drive->OAuth().SetAccessToken(fresh.AccessToken());
        // A fixed boundary lets the body of each retry equal the body of the request that passed.
        drive->Boundary = "0000002A_000003E8_drive_boundary";
        drive->Connect();
        fresh.ClearLog();
        // One injected refusal per entry, used up in order by the route's next requests.
        for (const int seconds : c.retryAfter) {
            TGoogleFault fault;
            fault.kind = TGoogleFault::TKind::Status;
            fault.status = c.status;
            fault.body = FakeGoogleDrive::ErrorBodyFor(c.status, c.reason);
            if (seconds >= 0) fault.headers.emplace_back("Retry-After", std::to_string(seconds));
            fresh.AddFault(c.route, fault);
        }

        // Uploading to /sub/x.db passes through folder creation, the lock writes and the multipart
        // upload; the download covers the metadata Get and the media read.
        ASSERT_TRUE(drive->UploadBuffer("/sub/x.db", content.data(), static_cast<std::int64_t>(content.size())));
        EXPECT_EQ(fresh.ReadFile("Quorvane/sub/x.db"), content);
        TMemoryStream stream;
        EXPECT_EQ(drive->DownloadStream("/sub/x.db", stream), 10);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 10), content);
        EXPECT_TRUE(fresh.AppProperties(fresh.FindId("Quorvane/internal-settings.dat")).empty()) << "unlocked";

        const auto requests = fresh.Requests(c.route);
        // The refused requests come first, then at least one that passed.
        ASSERT_GT(requests.size(), c.retryAfter.size());
        for (std::size_t i = 0; i < c.retryAfter.size(); ++i) {
            EXPECT_EQ(requests[i].status, c.status);
            // The same request again, its body written afresh.
            EXPECT_EQ(requests[i].rawQuery, requests[c.retryAfter.size()].rawQuery);
            EXPECT_EQ(requests[i].body, requests[c.retryAfter.size()].body);
        }
        EXPECT_EQ(requests[c.retryAfter.size()].status / 100, 2);
        EXPECT_EQ(Waited(fake.clock.sleeps), c.waited);
    }
}

TEST_F(GoogleDriveTest, RateLimitedResumableUploadSendsItsWholeContentAgain) {
    ScopedFakeClock fake;
    auto drive = ConnectedDrive();
    google.ClearLog();
    // The session start is refused once, then the PUT once.
    google.FailNext(TGoogleRoute::UploadResumable, 429, "rateLimitExceeded");
    google.FailNext(TGoogleRoute::UploadPut, 403, "userRateLimitExceeded");
    std::string big(static_cast<std::size_t>(TGoogleDrive::kMultipartLimit) + 1, 'b');
    // Markers at both ends would show a resend that started or ended at the wrong offset.
    big.front() = '<';
    big.back() = '>';
    ASSERT_TRUE(drive->UploadBuffer("/big.db", big.data(), static_cast<std::int64_t>(big.size())));

    EXPECT_EQ(google.ReadFile("Quorvane/big.db"), big);
    // The refused session start is followed by a second one.
    EXPECT_EQ(google.Count(TGoogleRoute::UploadResumable), 2u);
    const auto puts = google.Requests(TGoogleRoute::UploadPut);
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[0].status, 403);
    EXPECT_TRUE(puts[0].body == big && puts[1].body == big) << "each attempt sends the stream from its start";
    // Two different requests, each refused on its first attempt, wait the first back-off step
    // each: 1000 + 1000.
    EXPECT_EQ(Waited(fake.clock.sleeps), 2000u);
    EXPECT_EQ(google.OpenUploadSessions(), 0u);
}

TEST_F(GoogleDriveTest, OtherRefusalsAndEndlessLimitsFailWithoutMoreWaits) {
    google.PutFile("Quorvane/x.db", "0123456789");
    ScopedFakeClock fake;
    auto drive = ConnectedDrive();
    TMemoryStream stream;

    // A 403 for any other reason is no rate limit: no wait, no second request.
    google.ClearLog();
    google.FailNext(TGoogleRoute::Media, 403, "insufficientPermissions");
    EXPECT_NE(FailureOf([&] { drive->DownloadStream("/x.db", stream); }).find("(HTTP error: 403)"), std::string::npos);
    EXPECT_EQ(google.Count(TGoogleRoute::Media), 1u);
    EXPECT_TRUE(fake.clock.sleeps.empty());

    // A limit that outlasts the retries: the service's error after four requests.
    google.FailNext(TGoogleRoute::Media, 429, "rateLimitExceeded", 4);
    const std::string message = FailureOf([&] { drive->DownloadStream("/x.db", stream); });
    EXPECT_NE(message.find("(HTTP error: 429)\nRate Limit Exceeded"), std::string::npos) << message;
    EXPECT_EQ(google.Count(TGoogleRoute::Media), 5u);
    EXPECT_EQ(Waited(fake.clock.sleeps), 7000u);

    // The cancel check stops a wait; nothing more is sent.
    google.ClearLog();
    // Drops any refusals still queued so the next four are the only ones.
    google.ClearFaults();
    google.FailNext(TGoogleRoute::Media, 429, "rateLimitExceeded", 4);
    int checks = 0;
    // The third call of the cancel check throws, which happens before a second media request is
    // sent, so exactly one goes out.
    drive->OnCheckCanceled = [&](TWebDrive&) {
        if (++checks == 3) throw std::runtime_error("Canceled by the user.");
    };
    EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/x.db", stream); }), "Canceled by the user.");
    EXPECT_EQ(google.Count(TGoogleRoute::Media), 1u);
}

TEST_F(GoogleDriveTest, ConnectNeedsTheAppName) {
    // An empty app name is rejected before any request is made.
    auto drive = NewDrive("");
    EXPECT_EQ(FailureOf([&] { drive->Connect(); }), "AppName not set.");
    EXPECT_FALSE(drive->Connected());
    EXPECT_TRUE(google.Log().empty());
}

TEST_F(GoogleDriveTest, RateLimitedTokenCheckIsRetriedWithTheTokens) {
    struct TCase {
        int status;
        const char* reason;
    };
    for (const TCase& c : {TCase{403, "rateLimitExceeded"}, TCase{403, "userRateLimitExceeded"},
                           TCase{429, "rateLimitExceeded"}}) {
        SCOPED_TRACE(c.status);
        ScopedFakeClock fake;
        // Passes at the third try.
        {
            google.ClearLog();
            // Two refusals then success: waits of 1000 + 2000 and the same tokens kept.
            google.FailNext(TGoogleRoute::List, c.status, c.reason, 2);
            auto drive = NewDrive();
            drive->OAuth().SetRefreshToken("RT-secret-kept");
            drive->Connect();
            EXPECT_TRUE(drive->Connected());
            EXPECT_EQ(Waited(fake.clock.sleeps), 1000u + 2000u);
            EXPECT_EQ(drive->OAuth().AccessToken().View(), google.AccessToken());
            EXPECT_EQ(drive->OAuth().RefreshToken().View(), "RT-secret-kept");
        }
        // Never passes: the HTTP error, the tokens kept for the next sync.
        {
            fake.clock.sleeps.clear();
            google.ClearLog();
            // Four refusals exhaust the retries: four lists, waits of 1000 + 2000 + 4000, a
            // message with the status and the service's text, and both tokens left in place.
            google.FailNext(TGoogleRoute::List, c.status, c.reason, 4);
            auto drive = NewDrive();
            drive->OAuth().SetRefreshToken("RT-secret-kept");
            const std::string message = FailureOf([&] { drive->Connect(); });
            EXPECT_NE(message.find(std::to_string(c.status)), std::string::npos) << message;
            EXPECT_NE(message.find("Rate Limit Exceeded"), std::string::npos) << message;
            ExpectNoSecret(message);
            EXPECT_FALSE(drive->Connected());
            EXPECT_EQ(Waited(fake.clock.sleeps), 1000u + 2000u + 4000u);
            EXPECT_EQ(google.Count(TGoogleRoute::List), 4u);
            EXPECT_EQ(drive->OAuth().AccessToken().View(), google.AccessToken());
            EXPECT_EQ(drive->OAuth().RefreshToken().View(), "RT-secret-kept");
        }
    }
}

TEST_F(GoogleDriveTest, RefusedTokenCheckDropsBothTokensAndAuthorisesInTheBrowser) {
    FakeOAuthServer::TOptions options;
    options.authorizePath = "/o/oauth2/auth";
    options.tokenPath = "/token";
    FakeOAuthServer oauth(options);
    oauth.AddRefreshToken("RT-secret-refused");
    // Authorisation and token exchange go to the fake OAuth server.
    endpoints.Google.OAuthUrl = oauth.Url("/o/oauth2");
    endpoints.Google.TokenUrl = oauth.Url();
    endpoints.Google.ClientId = oauth.ClientId();
    // From here the service accepts only access tokens that the OAuth server issued.
    google.SetTokenCheck([&](const std::string& token) { return oauth.IsIssuedAccessToken(token); });
    // A 403 whose reason is no rate limit refuses the token check.
    google.FailNext(TGoogleRoute::List, 403, "insufficientPermissions");

    auto drive = NewDrive();
    drive->OAuth().SetRefreshToken("RT-secret-refused");
    bool tokensGone = false;
    // Records whether both tokens were already empty at the moment authorisation begins.
    drive->OnBeforeAuthorize = [&](TWebDrive&) {
        tokensGone = drive->OAuth().AccessToken().empty() && drive->OAuth().RefreshToken().empty();
        return false;
    };
    FakeBrowser browser;
    // The fake browser follows the opened URL to finish the flow; Join waits for it before the
    // checks.
    drive->OnOpenUrl = browser.Opener();
    drive->Connect();
    browser.Join();

    EXPECT_TRUE(tokensGone);
    EXPECT_TRUE(drive->Connected());
    EXPECT_EQ(browser.OpenCount(), 1);
    EXPECT_EQ(drive->OAuth().AccessToken().View(), oauth.LastAccessToken());
    // The one token request is the exchange of the authorisation result; none uses the refresh
    // grant.
    EXPECT_EQ(oauth.TokenRequests().size(), 1u);
    for (const auto& request : oauth.TokenRequests())
        EXPECT_EQ(request.data.find("grant_type=refresh_token"), std::string::npos) << "no refresh was tried";
    EXPECT_NE(
        oauth.LastAuthorizeQuery().find("scope=" + EncodeUrlElement("https://www.googleapis.com/auth/drive.file")),
        std::string::npos);
    // Connected with the new token: the settings file was made.
    EXPECT_EQ(drive->SettingsFileId(), Settings());
    EXPECT_FALSE(Settings().empty());
}

// ---------------------------------------------------------------------------------------------
// Readers of the service's answers

TEST(GoogleDriveReaders, FillInfoTakesWhatIsUsable) {
    struct TCase {
        const char* json;
        const char* name;
        std::int64_t size;
        const char* revision;
        bool folder;
        bool deleted;
    };
    // Version may be a string or a number; a size string larger than 32 bits parses; values of the
    // wrong type are ignored; sizes that do not fit a signed 64-bit integer, including one below
    // its minimum, give 0; a top-level array or string gives nothing.
    for (const TCase& c : {
             TCase{R"({"name":"a","version":"42","size":"1234567890123","trashed":false,"mimeType":"x"})", "a",
                   1234567890123, "42", false, false},
             TCase{R"({"name":"b","version":42,"size":17,"trashed":true})", "b", 17, "42", false, true},
             TCase{R"({"name":"f","mimeType":"application/vnd.google-apps.folder","version":"7"})", "f", 0, "7",
                   true, false},
             TCase{R"({"name":1,"version":null,"size":"12x","trashed":"yes","mimeType":[]})", "", 0, "", false,
                   false},
             TCase{R"({"size":1.5e300,"version":-3})", "", 0, "-3", false, false},
             TCase{R"({"size":18446744073709551615})", "", 0, "", false, false},
             TCase{R"({"size":"-9223372036854775809"})", "", 0, "", false, false},
             TCase{R"([{"name":"a"}])", "", 0, "", false, false},
             TCase{R"("text")", "", 0, "", false, false},
         }) {
        SCOPED_TRACE(c.json);
        TWebFileInfo info;
        // Prefilled with stale values to show that every field is reset, not only those the answer
        // carries.
        info.Name = "stale";
        info.Size = 99;
        TGoogleDrive::FillInfo(json::parse(c.json), info);
        EXPECT_EQ(info.Name, c.name);
        EXPECT_EQ(info.Size, c.size);
        EXPECT_EQ(info.Revision, c.revision);
        EXPECT_EQ(info.IsFolder, c.folder);
        EXPECT_EQ(info.IsDeleted, c.deleted);
    }
}

TEST(GoogleDriveReaders, Rfc3339Times) {
    // at adds the time of day as a fraction of 86400 seconds to the base day.
    const double base = EncodeDate(2026, 12, 13);
    const auto at = [&](int h, int m, int s, int ms) { return base + ((h * 60 + m) * 60 + s + ms / 1000.0) / 86400; };
    struct TCase {
        const char* text;
        double expected;
    };
    for (const TCase& c : {
             // Fractions beyond milliseconds are cut to milliseconds, lower-case t and z pass,
             // offsets are subtracted to reach UTC, a missing zone counts as UTC, and invalid
             // days, hour 24, a bare dot, trailing text, a space separator, year 0 and an empty
             // string give 0.
             TCase{"2026-12-13T04:05:06.789Z", at(4, 5, 6, 789)},
             TCase{"2026-12-13T04:05:06Z", at(4, 5, 6, 0)},
             TCase{"2026-12-13t04:05:06.7z", at(4, 5, 6, 700)},
             TCase{"2026-12-13T04:05:06.123456789Z", at(4, 5, 6, 123)},
             TCase{"2026-12-13T06:05:06+02:00", at(4, 5, 6, 0)},
             TCase{"2026-12-12T23:05:06-05:00", at(4, 5, 6, 0)},
             TCase{"1970-01-01T00:00:00Z", 25569},
             TCase{"2026-02-30T00:00:00Z", 0},
             TCase{"2026-12-13T24:00:00Z", 0},
             TCase{"2026-12-13T04:05:06", at(4, 5, 6, 0)},
             TCase{"2026-12-13T04:05:06.Z", 0},
             TCase{"2026-12-13T04:05:06Zjunk", 0},
             TCase{"2026-12-13 04:05:06Z", 0},
             TCase{"0000-01-01T00:00:00Z", 0},
             TCase{"", 0},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_NEAR(TGoogleDrive::ParseRfc3339(c.text), c.expected, 1e-9);
    }
}

TEST(GoogleDriveReaders, ErrorBodiesLocksAndPages) {
    const std::string v3 = FakeGoogleDrive::ErrorBodyFor(403, "userRateLimitExceeded");
    // A service error body gives both its message and its reason.
    EXPECT_EQ(TGoogleDrive::ErrorMessage(v3), "User Rate Limit Exceeded");
    EXPECT_EQ(TGoogleDrive::ErrorReason(v3), "userRateLimitExceeded");
    const std::string details =
        R"({"error":{"code":429,"message":"Quota","status":"RESOURCE_EXHAUSTED","details":[{"reason":"RATE_LIMIT_EXCEEDED"}]}})";
    // When the reason sits in a details list, that value is returned.
    EXPECT_EQ(TGoogleDrive::ErrorReason(details), "RATE_LIMIT_EXCEEDED");
    // An OAuth-style string error, HTML, an empty body, wrongly typed members and 100000 nested
    // brackets all give empty results rather than a failure.
    for (const std::string& body : {std::string(R"({"error":"invalid_grant","error_description":"Bad"})"),
                                   std::string("<html>Not Found</html>"), std::string(),
                                   std::string(R"({"error":{"message":7,"errors":"x"}})"),
                                   std::string(R"({"error":{"errors":[1,{"reason":[]}]}})"),
                                   std::string(100000, '[') + std::string(100000, ']')}) {
        EXPECT_EQ(TGoogleDrive::ErrorMessage(body), "") << body.substr(0, 60);
        EXPECT_EQ(TGoogleDrive::ErrorReason(body), "") << body.substr(0, 60);
    }

    std::string value, owner;
    TDateTime time = -1;
    // Only the key "lock." plus the name counts; the value is split at '|' into owner and time.
    TGoogleDrive::ReadLockValue(json::parse(R"({"appProperties":{"lock.a.db":"{X}|46000.25","lock":"y"}})"), "a.db",
                                value, owner, time);
    EXPECT_EQ(value, "{X}|46000.25");
    EXPECT_EQ(owner, "{X}");
    EXPECT_EQ(time, 46000.25);
    // Without '|' the whole value is the owner and the time is 0.
    TGoogleDrive::ReadLockValue(json::parse(R"({"appProperties":{"lock.a.db":"{X}"}})"), "a.db", value, owner, time);
    EXPECT_EQ(owner, "{X}");
    EXPECT_EQ(time, 0);
    TGoogleDrive::ReadLockValue(json::parse(R"({"appProperties":{"lock.a.db":"{X}|46000,25"}})"), "a.db", value,
                                owner, time);
    EXPECT_EQ(time, 0) << "a decimal comma is no time";
    // A value that is not a string gives an empty value and owner.
    TGoogleDrive::ReadLockValue(json::parse(R"({"appProperties":{"lock.a.db":5}})"), "a.db", value, owner, time);
    EXPECT_EQ(value, "");
    EXPECT_EQ(owner, "");

    // Entries without an id or with an empty one are skipped; a files member that is not an array
    // gives an empty id.
    EXPECT_EQ(TGoogleDrive::FirstFileId(json::parse(R"({"files":[{"name":"x"},{"id":""},{"id":"b"},{"id":"c"}]})")),
              "b");
    EXPECT_EQ(TGoogleDrive::FirstFileId(json::parse(R"({"files":{"id":"a"}})")), "");
    EXPECT_EQ(TGoogleDrive::NextPageToken(json::parse(R"({"nextPageToken":"t"})")), "t");
    // A page token that is not a string counts as none.
    EXPECT_EQ(TGoogleDrive::NextPageToken(json::parse(R"({"nextPageToken":1})")), "");
    EXPECT_EQ(TGoogleDrive::QueryLiteral("it's \\ x"), "'it\\'s \\\\ x'");
}

}  // namespace
}  // namespace qv
