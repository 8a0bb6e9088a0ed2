// The Dropbox drive against the fake service: the calls on the wire, the 409 answers it
// tolerates or reports, paged listings, names that need escaping, and the readers of the
// service's JSON on their own.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/DateTime.h"
#include "base/Stream.h"
#include "sync/CloudEndpoints.h"
#include "sync/wdDropBox.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDropbox.h"
#include "tests/support/FakeOAuthServer.h"
#include "tests/support/LoopbackEndpoints.h"
#include "tests/support/Raises.h"
#include "tests/support/RawHttpServer.h"

namespace qv {
namespace {

using test::ExpectNoSecret;
using test::FailureOf;
using test::FakeBrowser;
using test::FakeDropbox;
using test::FakeDropboxFault;
using test::FakeOAuthServer;
using test::RawHttpServer;
using test::RawStep;
using test::ScopedFakeClock;

// Lets any exception from DownloadStream pass through, so FailureOf can read its message;
// otherwise answers the downloaded bytes as a string.
std::string Download(TDropBoxDrive& drive, const std::string& path) {
    TMemoryStream stream;
    drive.DownloadStream(path, stream);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

// Bytes 0x20 to 0x7E only; used to show that an argument sent in a header carries no raw UTF-8,
// control bytes or DEL.
bool IsPrintableAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

/// The fake's clock reading (2026-12-13T04:05:06Z) as the drive stores it.
TDateTime FakeNowUtc() {
    return EncodeDateTime(2026, 12, 13, 4, 5, 6, 0);
}

// Each test gets a fresh fake service and endpoints pointing at it, so requests, files and faults
// never carry over between tests.
class DropboxDriveTest : public ::testing::Test {
protected:
    /// A drive holding the fake's access token.
    std::unique_ptr<TDropBoxDrive> NewDrive() {
        // Built from the fixture's endpoints at call time, so a test that changes endpoints before
        // calling NewDrive gets its changes.
        auto drive = std::make_unique<TDropBoxDrive>(endpoints);
        // The token is set directly, with no authorization round trip, so the fake's log holds
        // only the calls the test makes.
        drive->OAuth().SetAccessToken(dropbox.AccessToken());
        return drive;
    }

    // Declared before endpoints, which is built from its URLs; members are initialized in
    // declaration order, so swapping the two would read the fake before it is constructed.
    FakeDropbox dropbox;
    // Nothing here may reach the real service.
    TCloudEndpoints endpoints = test::DropboxAt(dropbox.ApiUrl(), dropbox.ContentUrl());
};

// ---------------------------------------------------------------------------------------------
// The calls

TEST_F(DropboxDriveTest, EveryCallIsAPostWithItsRootedArgumentInItsPlace) {
    auto drive = NewDrive();
    EXPECT_EQ(drive->DisplayName(), "Dropbox");
    EXPECT_EQ(drive->Id(), "dropbox");

    // Paths without the leading "/" are rooted in every call, not only in the lookup.
    ASSERT_TRUE(drive->UploadBuffer("notes.txt", "abc", 3));
    // The fake stores the file under "/notes.txt" although the drive was given "notes.txt".
    EXPECT_EQ(dropbox.FileBytes("/notes.txt"), "abc");
    // The upload's answer alone fills FileInfo: name, size, the fake's revision and its clock
    // time.
    EXPECT_EQ(drive->FileInfo().Name, "notes.txt");
    EXPECT_EQ(drive->FileInfo().Size, 3);
    EXPECT_EQ(drive->FileInfo().Revision, dropbox.Rev("/notes.txt"));
    EXPECT_NEAR(drive->FileInfo().Modified, FakeNowUtc(), 1e-9);

    ASSERT_TRUE(drive->GetFileInfo("notes.txt"));
    EXPECT_EQ(drive->FileInfo().Revision, dropbox.Rev("/notes.txt"));
    EXPECT_FALSE(drive->FileInfo().IsFolder);
    // A download refreshes FileInfo as well, so the size is read again from its answer.
    EXPECT_EQ(Download(*drive, "notes.txt"), "abc");
    EXPECT_EQ(drive->FileInfo().Size, 3);

    // Taken before the delete, since afterwards the fake no longer knows the file.
    const std::string rev = dropbox.Rev("/notes.txt");
    ASSERT_TRUE(drive->DeleteFile("notes.txt"));
    EXPECT_FALSE(dropbox.Exists("/notes.txt"));
    EXPECT_EQ(drive->FileInfo().Name, "notes.txt") << "delete_v2's metadata is read from its wrapper";
    EXPECT_EQ(drive->FileInfo().Revision, rev);

    // Four requests in order: upload, metadata, download and delete.
    const auto log = dropbox.Log();
    ASSERT_EQ(log.size(), 4u);
    for (const auto& request : log) {
        EXPECT_EQ(request.method, "POST") << request.path;
        EXPECT_EQ(request.authorization, "Bearer " + dropbox.AccessToken()) << request.path;
        EXPECT_EQ(request.status, 200) << request.path << " " << request.body;
    }
    // Upload and download go to the content host with their argument in a header; lookup and
    // delete go to the api host with a JSON body and no header argument.
    EXPECT_EQ(log[0].host, "content");
    EXPECT_EQ(log[0].path, FakeDropbox::kUpload);
    EXPECT_EQ(log[0].contentType, "application/octet-stream");
    // A new drive uploads in overwrite mode; setting Overwrite to false gives add, as
    // AddingAnExistingFileLeavesItAlone shows.
    EXPECT_EQ(log[0].apiArg, R"({"path":"/notes.txt","mode":"overwrite"})");
    EXPECT_EQ(log[0].body, "abc");

    EXPECT_EQ(log[1].host, "api");
    EXPECT_EQ(log[1].path, FakeDropbox::kGetMetadata);
    EXPECT_EQ(log[1].contentType, "application/json");
    EXPECT_EQ(log[1].body, R"({"path":"/notes.txt"})");
    EXPECT_EQ(log[1].apiArg, "");

    EXPECT_EQ(log[2].host, "content");
    EXPECT_EQ(log[2].path, FakeDropbox::kDownload);
    EXPECT_EQ(log[2].contentType, "") << "a download declares no body";
    EXPECT_EQ(log[2].apiArg, R"({"path":"/notes.txt"})");
    EXPECT_EQ(log[2].body, "");

    EXPECT_EQ(log[3].path, FakeDropbox::kDeleteV2) << "files/delete is deprecated";
    EXPECT_EQ(log[3].body, R"({"path":"/notes.txt"})");
}

// Connect checks the token with get_current_account and the lookup costs one get_metadata; nothing
// else is sent.
TEST_F(DropboxDriveTest, NothingChangedCostsTwoRequests) {
    const std::string name = "/0F8FAD5B-D9CB-469F-A165-70867728950E.db";
    dropbox.PutFile(name, "database");
    auto drive = NewDrive();

    // Only the token check is sent here.
    drive->Connect();
    ASSERT_TRUE(drive->Connected());
    ASSERT_TRUE(drive->GetFileInfo(name));
    EXPECT_EQ(drive->FileInfo().Revision, dropbox.Rev(name));

    const auto log = dropbox.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].host, "api");
    EXPECT_EQ(log[0].path, FakeDropbox::kGetCurrentAccount);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].contentType, "") << "an empty body declared as JSON is refused";
    EXPECT_EQ(log[0].body, "");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[1].path, FakeDropbox::kGetMetadata);
}

// The fake service accepts only tokens the fake OAuth server issued, so a listing that succeeds
// proves the drive uses the token from the code exchange.
TEST_F(DropboxDriveTest, ConnectThroughTheBrowserAsksForOfflineAccess) {
    FakeOAuthServer oauth;
    FakeBrowser browser;
    endpoints.Dropbox.OAuthUrl = oauth.Url();
    endpoints.Dropbox.ClientId = oauth.ClientId();
    dropbox.SetTokenValidator([&oauth](const std::string& token) { return oauth.IsIssuedAccessToken(token); });
    dropbox.PutFile("/a.txt", "a");

    TDropBoxDrive drive(endpoints);
    drive.OnOpenUrl = browser.Opener();
    // The listener's thread ends the wait; polled here without the drive's own pause.
    drive.OnWaitAuthorization = [](TWebDrive& sender) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sender.WaitingForAuthorization() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    drive.Connect();
    // Waits for the browser thread to finish before its results are checked.
    browser.Join();

    EXPECT_TRUE(drive.Connected());
    EXPECT_NE(oauth.LastAuthorizeQuery().find("&token_access_type=offline"), std::string::npos)
        << oauth.LastAuthorizeQuery();
    // Offline access is what yields a refresh token; the drive keeps exactly the one the server
    // issued last.
    EXPECT_EQ(drive.OAuth().RefreshToken().View(), oauth.LastRefreshToken());
    ASSERT_TRUE(drive.GetFileInfo("/"));
    EXPECT_EQ(drive.FileInfo().ChildCount(), 1);
    // The last listing carried the access token the server issued, not one set by the test.
    EXPECT_EQ(dropbox.Log().back().authorization, "Bearer " + oauth.LastAccessToken());
}

TEST_F(DropboxDriveTest, FailedBrowserAuthorisationSaysWhatToMend) {
    const auto waitForListener = [](TWebDrive& sender) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sender.WaitingForAuthorization() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The fake OAuth server answers the code exchange only for this client secret.
    FakeOAuthServer::TOptions options;
    options.clientSecret = "client-secret-right";
    FakeOAuthServer oauth(options);
    endpoints.Dropbox.OAuthUrl = oauth.Url();
    endpoints.Dropbox.ClientId = oauth.ClientId();

    // The service's error code and description follow the HTTP status: a wrong client secret
    // reads otherwise than a code that has expired.
    const std::string expired = R"({"error": "invalid_grant", "error_description": "Code has expired."})";
    // Serves one canned 400 answer for an expired code to the first request and closes; used as
    // the token URL in the second case.
    RawHttpServer tokenEndpoint({RawStep::ReadRequest(),
                                 RawStep::Send("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                                               "Content-Length: " +
                                               std::to_string(expired.size()) + "\r\n\r\n" + expired),
                                 RawStep::Close()});
    // A description the service makes as long as it likes is shown cut, as any answer's text.
    const std::string rambling =
        R"({"error": "invalid_grant", "error_description": ")" + std::string(60000, 'x') + R"("})";
    // The same, with a description of 60000 characters, to show that the message is cut.
    RawHttpServer ramblingEndpoint({RawStep::ReadRequest(),
                                    RawStep::Send("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
                                                  "Content-Length: " +
                                                  std::to_string(rambling.size()) + "\r\n\r\n" + rambling),
                                    RawStep::Close()});
    struct TCase {
        const char* name;
        std::string tokenUrl;
        std::string secret;
        std::string said;
    };
    // The first case keeps the token URL empty and sends a wrong secret, so its 401 invalid_client
    // answer comes from the fake OAuth server.
    for (const TCase& c :
         {TCase{"wrong secret", "", "client-secret-wrong", "Unauthorized (HTTP error: 401)\ninvalid_client"},
          TCase{"expired code", tokenEndpoint.Url(""), options.clientSecret,
                "Bad Request (HTTP error: 400)\ninvalid_grant: Code has expired."},
          TCase{"rambling description", ramblingEndpoint.Url(""), options.clientSecret, "xxx..."}}) {
        SCOPED_TRACE(c.name);
        endpoints.Dropbox.TokenUrl = c.tokenUrl;
        endpoints.Dropbox.ClientSecret = c.secret;
        FakeBrowser browser;
        TDropBoxDrive drive(endpoints);
        drive.OnOpenUrl = browser.Opener();
        drive.OnWaitAuthorization = waitForListener;
        // Message of what Connect raises.
        const std::string message = FailureOf([&] { drive.Connect(); });
        browser.Join();
        EXPECT_FALSE(drive.Connected());
        // Only the end is compared, as the message's leading words are not part of what each case
        // checks.
        EXPECT_TRUE(message.ends_with(c.said)) << message.substr(0, 200);
        // Even the 60000-character description leaves a message under 1000 characters.
        EXPECT_LT(message.size(), 1000U);
        // No client secret may show in the message.
        EXPECT_EQ(oauth.FindSecretIn(message), "");
    }

    // A redirect port that another program holds is named, with the setting that moves it.
    RawHttpServer other({RawStep::Close()});
    endpoints.RedirectPort = std::to_string(other.Port());
    TDropBoxDrive drive(endpoints);
    // The opener throws, so reaching it would raise another message; the expected port message
    // shows the drive fails before opening the browser.
    drive.OnOpenUrl = [](TWebDrive&, const std::string&) -> bool { throw std::logic_error("no browser here"); };
    EXPECT_EQ(FailureOf([&] { drive.Connect(); }),
              "Another program is using port " + endpoints.RedirectPort +
                  ", on which the Dropbox authorization receives the browser's answer. Close that program, or set "
                  "another port as RedirectPort in the [Cloud] section of settings.ini.");
    // The drive does not stay waiting after the failure.
    EXPECT_FALSE(drive.WaitingForAuthorization());
}

// ---------------------------------------------------------------------------------------------
// 409 answers

struct TConflictCase {
    const char* name;
    std::function<void(FakeDropbox&)> setup;
    std::function<bool(TDropBoxDrive&)> call;
    /// nullptr: the call answers false. Otherwise the message it raises, whole or (partial) a
    /// part of it.
    const char* raises;
    // When true, raises need only appear somewhere in the message.
    bool partial = false;
};

// A 409 answer declared as JSON, the form the service uses for its endpoint errors.
FakeDropboxFault Json409(const std::string& body) {
    return FakeDropboxFault::Status(409, body, "application/json");
}

// The first three rows answer false, their tag chains ending in not_found or conflict/file; every
// other row raises, its message taken from user_message, else the tag chain, else the body, else
// the HTTP failure.
TEST_F(DropboxDriveTest, ConflictAnswersAreToleratedOrReported) {
    // Builds a call that looks up path, so rows can share it.
    const auto getInfo = [](const char* path) { return [path](TDropBoxDrive& d) { return d.GetFileInfo(path); }; };
    // Sets add mode, so an existing name at the service answers 409 instead of being replaced.
    const auto addFile = [](const char* path) {
        return [path](TDropBoxDrive& d) {
            d.Overwrite = false;
            return d.UploadBuffer(path, "new bytes", 9);
        };
    };
    const auto none = [](FakeDropbox&) {};
    const std::vector<TConflictCase> cases = {
        {"get_metadata path/not_found", none, getInfo("/missing.db"), nullptr},
        // Identical bytes would be no conflict at the service.
        {"upload add of an existing file: path/conflict/file",
         [](FakeDropbox& f) { f.PutFile("/lock.db", "old bytes"); }, addFile("/lock.db"), nullptr},
        {"delete path_lookup/not_found", none, [](TDropBoxDrive& d) { return d.DeleteFile("/missing.db"); }, nullptr},
        {"chain not ending with the tolerated text: path/conflict/folder",
         [](FakeDropbox& f) { f.PutFolder("/Folder"); }, addFile("/Folder"), "path/conflict/folder"},
        {"user_message before the chain",
         [](FakeDropbox& f) {
             // A folder named like the upload makes the service answer conflict/folder, a chain
             // that is not tolerated.
             f.PutFolder("/Folder");
             // With user_message set, its text is raised instead of the chain.
             f.SetUserMessage("A folder of that name is there.");
         },
         addFile("/Folder"), "A folder of that name is there."},
        {"user_message as plain text",
         [](FakeDropbox& f) {
             // user_message given as a plain string rather than an object with text.
             f.SetFault(FakeDropbox::kDownload,
                        Json409(R"({"error": {".tag": "path", "path": {".tag": "not_file"}}, "user_message": "Plain words"})"));
         },
         [](TDropBoxDrive& d) { return Download(d, "/x.db").empty(); }, "Plain words"},
        {"empty user_message text: the chain",
         [](FakeDropbox& f) {
             // An empty user_message text falls back to the tag chain.
             f.SetFault(FakeDropbox::kGetMetadata,
                        Json409(R"({"error": {".tag": "path", "path": {".tag": "restricted_content"}},
                                    "user_message": {"locale": "en", "text": ""}})"));
         },
         getInfo("/x.db"), "path/restricted_content"},
        {"tolerated text first, not last: not_found/restricted_content",
         [](FakeDropbox& f) {
             // not_found first in the chain is not enough: the chain must end with the tolerated
             // text.
             f.SetFault(FakeDropbox::kGetMetadata,
                        Json409(R"({"error": {".tag": "not_found", "not_found": {".tag": "restricted_content"}}})"));
         },
         getInfo("/x.db"), "not_found/restricted_content"},
        {"no chain: the JSON text",
         [](FakeDropbox& f) {
             // JSON without an error object is raised as its whole text.
             f.SetFault(FakeDropbox::kGetMetadata, Json409(R"({"error_summary": "too_many_write_operations/.."})"));
         },
         getInfo("/x.db"), R"({"error_summary": "too_many_write_operations/.."})"},
        {"no JSON: the text",
         [](FakeDropbox& f) { f.SetFault(FakeDropbox::kGetMetadata, FakeDropboxFault::Status(409, "Try later.")); },
         getInfo("/x.db"), "Try later."},
        {"nothing at all: the HTTP failure",
         [](FakeDropbox& f) { f.SetFault(FakeDropbox::kGetMetadata, FakeDropboxFault::Status(409, "")); },
         getInfo("/x.db"), "HTTP error: 409", true},
        {"other statuses: the HTTP failure and the body",
         [](FakeDropbox& f) {
             // For a status other than 409 the HTTP failure comes first and the body follows on
             // its own line.
             f.SetFault(FakeDropbox::kGetMetadata, FakeDropboxFault::Status(500, "Internal trouble"));
         },
         getInfo("/x.db"), "HTTP error: 500)\nInternal trouble", true},
        {"an expired token: its summary, neither the JSON nor the token", [](FakeDropbox& f) { f.SetTokenExpired(); },
         getInfo("/x.db"), "Unauthorized (HTTP error: 401)\nexpired_access_token"},
        {"other statuses in JSON: the user_message before the summary",
         [](FakeDropbox& f) {
             // A 503 with JSON: the HTTP failure, then user_message instead of the error summary.
             f.SetFault(FakeDropbox::kDownload,
                        FakeDropboxFault::Status(
                            503, R"({"error_summary": "other/..", "user_message": {"locale": "en", "text": "Down."}})",
                            "application/json"));
         },
         [](TDropBoxDrive& d) { return Download(d, "/x.db").empty(); }, "Service Unavailable (HTTP error: 503)\nDown."},
        {"other statuses in JSON that says nothing readable: the HTTP failure alone",
         [](FakeDropbox& f) {
             // JSON whose error is a number gives nothing readable, so only the HTTP failure
             // remains.
             f.SetFault(FakeDropbox::kGetMetadata,
                        FakeDropboxFault::Status(500, R"({"error": 5})", "application/json"));
         },
         getInfo("/x.db"), "Internal Server Error (HTTP error: 500)"},
    };

    // Each row gets its own fake, and the endpoints are pointed at it, so files and faults of one
    // row never reach the next.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        FakeDropbox fake;
        endpoints.Dropbox.ApiUrl = fake.ApiUrl();
        endpoints.Dropbox.ContentUrl = fake.ContentUrl();
        row.setup(fake);
        auto drive = std::make_unique<TDropBoxDrive>(endpoints);
        drive->OAuth().SetAccessToken(fake.AccessToken());

        // answer starts true, so a call that throws also fails the false check, not only
        // EXPECT_NO_THROW.
        if (row.raises == nullptr) {
            bool answer = true;
            EXPECT_NO_THROW(answer = row.call(*drive));
            EXPECT_FALSE(answer);
            continue;
        }
        const std::string message = FailureOf([&] { row.call(*drive); });
        if (row.partial)
            EXPECT_NE(message.find(row.raises), std::string::npos) << message;
        else
            EXPECT_EQ(message, row.raises);
        // Checks that no secret shows in the message.
        ExpectNoSecret(message);
    }
}

TEST_F(DropboxDriveTest, AddingAnExistingFileLeavesItAlone) {
    dropbox.PutFile("/lock.db", "theirs");
    auto drive = NewDrive();
    drive->Overwrite = false;
    // In add mode an existing file answers false and keeps its bytes.
    EXPECT_FALSE(drive->UploadBuffer("/lock.db", "mine!!", 6));
    EXPECT_EQ(dropbox.FileBytes("/lock.db"), "theirs");
    EXPECT_EQ(dropbox.Log().back().apiArg, R"({"path":"/lock.db","mode":"add"})");

    // Add mode still creates a file that is not there.
    ASSERT_TRUE(drive->UploadBuffer("/new.db", "mine", 4)) << "add creates a file that is not there";
    EXPECT_EQ(dropbox.FileBytes("/new.db"), "mine");
}

TEST_F(DropboxDriveTest, DownloadOfAMissingFileFailsAtOnceWith404) {
    // The fake clock records each requested sleep instead of sleeping, so waits are checked as
    // numbers without delaying the test.
    ScopedFakeClock fake;
    auto drive = NewDrive();
    // The message names the path as the caller gave it, without the leading "/" the drive adds on
    // the wire.
    EXPECT_EQ(FailureOf([&] { Download(*drive, "gone.db"); }), "File does not exist: gone.db")
        << "the path as the caller gave it";
    EXPECT_EQ(drive->ResultCode(), 404);
    EXPECT_EQ(dropbox.Count(FakeDropbox::kDownload), 1u) << "no retry";
    // No sleep was recorded, so no retry was waited for.
    EXPECT_TRUE(fake.clock.sleeps.empty());
}

TEST_F(DropboxDriveTest, ShortDownloadIsRetried) {
    ScopedFakeClock fake;
    dropbox.PutFile("/a.db", "0123456789");
    // The first download answer is shorter than the file; the second answer is whole.
    dropbox.SetFault(FakeDropbox::kDownload, FakeDropboxFault::ShortFile(3));
    auto drive = NewDrive();
    EXPECT_EQ(Download(*drive, "/a.db"), "0123456789");
    EXPECT_EQ(dropbox.Count(FakeDropbox::kDownload), 2u);
    // One wait of 200 ms between the short answer and the retry.
    EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>{200});
}

TEST_F(DropboxDriveTest, RateLimitedCallsWaitAndGoAgain) {
    // Retry-After in seconds where the answer has it (no longer than a minute), else the back-off
    // of 1, 2, 4 seconds; an upload sends its whole content again.
    struct TCase {
        const char* name;
        const char* route;
        std::vector<int> retryAfter;  // one 429 each; -1 without the header
        std::uint64_t waited;
    };
    // Waits by attempt: the metadata row waits 1 s for the first 429 without a header, 0 s for
    // Retry-After 0 and 4 s for the third, 5000 ms in all; the download row's 3600 s is cut to
    // 60000 ms.
    const std::vector<TCase> cases = {
        {"upload, Retry-After", FakeDropbox::kUpload, {2}, 2000},
        {"upload, back-off", FakeDropbox::kUpload, {-1, -1}, 3000},
        {"download, Retry-After capped", FakeDropbox::kDownload, {3600}, 60000},
        {"metadata", FakeDropbox::kGetMetadata, {-1, 0, -1}, 5000},
        {"listing", FakeDropbox::kListFolder, {1}, 1000},
        {"token check", FakeDropbox::kGetCurrentAccount, {-1}, 1000},
    };
    const std::string content = "0123456789";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock fake;
        FakeDropbox fresh;
        fresh.PutFile("/a.db", content);
        endpoints.Dropbox.ApiUrl = fresh.ApiUrl();
        endpoints.Dropbox.ContentUrl = fresh.ContentUrl();
        // One 429 fault queued per entry, each answering one request to the route.
        for (const int seconds : c.retryAfter) fresh.SetFault(c.route, FakeDropboxFault::RateLimit(seconds));
        auto drive = std::make_unique<TDropBoxDrive>(endpoints);
        drive->OAuth().SetAccessToken(fresh.AccessToken());

        // The sequence reaches each route exactly once on success (token check, upload, download,
        // metadata, root listing), so whichever route is faulted is hit.
        drive->Connect();
        ASSERT_TRUE(drive->UploadBuffer("/a.db", content.data(), static_cast<std::int64_t>(content.size())));
        EXPECT_EQ(Download(*drive, "/a.db"), content);
        ASSERT_TRUE(drive->GetFileInfo("/a.db"));
        ASSERT_TRUE(drive->GetFileInfo("/"));
        EXPECT_EQ(drive->FileInfo().ChildCount(), 1);

        // The 429s plus the final success; each request has the same argument and body, so an
        // upload sends its whole content again.
        const auto requests = fresh.RequestsTo(c.route);
        ASSERT_EQ(requests.size(), c.retryAfter.size() + 1);
        for (const auto& request : requests) {
            EXPECT_EQ(request.apiArg, requests.back().apiArg);
            EXPECT_EQ(request.body, requests.back().body);
        }
        EXPECT_EQ(requests.back().status, 200);
        std::uint64_t waited = 0;
        // The sum of every recorded sleep is the total wait.
        for (const std::uint32_t sleep : fake.clock.sleeps) waited += sleep;
        EXPECT_EQ(waited, c.waited);
    }
}

TEST_F(DropboxDriveTest, RateLimitThatDoesNotEndFailsAndCancelStopsTheWait) {
    ScopedFakeClock fake;
    // This fault keeps answering 429 for every upload.
    dropbox.SetFault(FakeDropbox::kUpload, FakeDropboxFault::RateLimit(), -1);
    auto drive = NewDrive();
    EXPECT_EQ(FailureOf([&] { drive->UploadBuffer("/a.db", "abc", 3); }),
              "Too Many Requests (HTTP error: 429)\ntoo_many_requests");
    // The first upload and three retries, after waits of 1, 2 and 4 seconds.
    EXPECT_EQ(dropbox.Count(FakeDropbox::kUpload), 4u);
    EXPECT_FALSE(dropbox.Exists("/a.db"));

    // The sync's cancel check runs during the wait and ends it; nothing more is sent.
    dropbox.ClearLog();
    int checks = 0;
    // Raises on its fifth call; the single upload in the log shows the check ran during the first
    // wait and ended it.
    drive->OnCheckCanceled = [&](TWebDrive&) {
        if (++checks == 5) throw std::runtime_error("Canceled by the user.");
    };
    EXPECT_EQ(FailureOf([&] { drive->UploadBuffer("/a.db", "abc", 3); }), "Canceled by the user.");
    EXPECT_EQ(dropbox.Count(FakeDropbox::kUpload), 1u);
}

TEST_F(DropboxDriveTest, UploadAnsweredWithAnotherSizeFails) {
    // The service reports 99 bytes for an upload of 3; the drive compares the sizes and raises.
    dropbox.SetFault(FakeDropbox::kUpload,
                     FakeDropboxFault::Status(
                         200, R"({".tag": "file", "name": "a.db", "rev": "a00000001", "size": 99})", "application/json"));
    auto drive = NewDrive();
    EXPECT_EQ(FailureOf([&] { drive->UploadBuffer("/a.db", "abc", 3); }),
              "File upload error. Uploaded 3 bytes, Expected: 99 bytes.");
}

// ---------------------------------------------------------------------------------------------
// Lookups and listings

TEST_F(DropboxDriveTest, AppFolderIsListedWithoutAMetadataRequest) {
    // The root holds two files and one folder, Sub.
    dropbox.PutFile("/a.db", "aaa");
    dropbox.PutFile("/Sub/c.db", "c");
    dropbox.PutFile("/b.db", "bb");
    auto drive = NewDrive();

    // Both "/" and "" name the app folder's root, which is listed directly, with no lookup.
    for (const char* root : {"/", ""}) {
        SCOPED_TRACE(root);
        dropbox.ClearLog();
        ASSERT_TRUE(drive->GetFileInfo(root));
        const TWebFileInfo& info = drive->FileInfo();
        EXPECT_EQ(info.Name, "");
        EXPECT_TRUE(info.IsFolder);
        // The drive gives the root the revision "root", since it makes no metadata request for it.
        EXPECT_EQ(info.Revision, "root");
        ASSERT_EQ(info.ChildCount(), 3);
        EXPECT_EQ(info.Children(0)->Name, "a.db");
        EXPECT_EQ(info.Children(0)->Size, 3);
        EXPECT_EQ(info.Children(0)->Revision, dropbox.Rev("/a.db"));
        EXPECT_EQ(info.Children(1)->Name, "b.db");
        EXPECT_EQ(info.Children(2)->Name, "Sub");
        EXPECT_TRUE(info.Children(2)->IsFolder);
        EXPECT_EQ(dropbox.Count(FakeDropbox::kGetMetadata), 0u);
        ASSERT_EQ(dropbox.Count(FakeDropbox::kListFolder), 1u);
        // The root is listed with an empty path.
        EXPECT_EQ(dropbox.RequestsTo(FakeDropbox::kListFolder)[0].body, R"({"path":""})");
    }

    // Any other folder is looked up first, then listed.
    dropbox.ClearLog();
    // A folder other than the root costs a lookup, then a listing of "/Sub".
    ASSERT_TRUE(drive->GetFileInfo("Sub"));
    EXPECT_EQ(drive->FileInfo().Name, "Sub");
    EXPECT_TRUE(drive->FileInfo().IsFolder);
    ASSERT_EQ(drive->FileInfo().ChildCount(), 1);
    EXPECT_EQ(drive->FileInfo().Children(0)->Name, "c.db");
    const auto log = dropbox.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, FakeDropbox::kGetMetadata);
    EXPECT_EQ(log[1].body, R"({"path":"/Sub"})");
}

TEST_F(DropboxDriveTest, ListingOf2500FilesIsReadAcrossPages) {
    std::set<std::string> names;
    for (int i = 0; i < 2500; ++i) {
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on "f" + std::to_string(i).
        std::string name = "f";
        name += std::to_string(i);
        name += ".db";
        dropbox.PutFile("/" + name, "x");
        names.insert(name);
    }
    // 2500 entries at 1000 a page: the first list_folder, then two continues, three pages in all.
    dropbox.SetPageSize(1000);
    auto drive = NewDrive();

    ASSERT_TRUE(drive->GetFileInfo("/"));
    std::set<std::string> listed;
    for (int i = 0; i < drive->FileInfo().ChildCount(); ++i) listed.insert(drive->FileInfo().Children(i)->Name);
    EXPECT_EQ(drive->FileInfo().ChildCount(), 2500);
    EXPECT_EQ(listed, names);
    EXPECT_EQ(dropbox.Count(FakeDropbox::kListFolder), 1u);
    const auto continued = dropbox.RequestsTo(FakeDropbox::kListFolderContinue);
    ASSERT_EQ(continued.size(), 2u);
    const auto first = nlohmann::json::parse(dropbox.RequestsTo(FakeDropbox::kListFolder)[0].body);
    // The first request carries only the path; later pages go by cursor.
    EXPECT_EQ(first, nlohmann::json({{"path", ""}}));
    EXPECT_TRUE(nlohmann::json::parse(continued[0].body).contains("cursor"));
}

TEST_F(DropboxDriveTest, AnEmptyPageDoesNotEndTheListing) {
    // Five files at two a page.
    for (const char* name : {"/a", "/b", "/c", "/d", "/e"}) dropbox.PutFile(name, "x");
    dropbox.SetPageSize(2);
    // The service's own first page, taken here, is served to the drive as the answer to its
    // listing; an empty page with more to come follows before the rest.
    httplib::Client client(dropbox.ApiUrl());
    // The test posts list_folder itself, to get a real first page whose cursor the fake knows.
    const auto first = client.Post(FakeDropbox::kListFolder, {{"Authorization", "Bearer " + dropbox.AccessToken()}},
                                   R"({"path":""})", "application/json");
    ASSERT_TRUE(first && first->status == 200);
    const auto page = nlohmann::json::parse(first->body);
    ASSERT_EQ(page["entries"].size(), 2u);
    // That page becomes list_folder's answer to the drive.
    dropbox.SetFault(FakeDropbox::kListFolder, FakeDropboxFault::Status(200, first->body, "application/json"));
    const nlohmann::json empty = {{"entries", nlohmann::json::array()}, {"cursor", page["cursor"]}, {"has_more", true}};
    // The first continue answers an empty page that still has more; later continues get the real
    // pages: 2 + 0 + 2 + 1 entries across three continues.
    dropbox.SetFault(FakeDropbox::kListFolderContinue, FakeDropboxFault::Status(200, empty.dump(), "application/json"));
    auto drive = NewDrive();

    ASSERT_TRUE(drive->GetFileInfo("/"));
    ASSERT_EQ(drive->FileInfo().ChildCount(), 5);
    EXPECT_EQ(drive->FileInfo().Children(4)->Name, "e");
    EXPECT_EQ(dropbox.Count(FakeDropbox::kListFolderContinue), 3u);
}

TEST_F(DropboxDriveTest, DeletedEntryIsNotFound) {
    dropbox.PutFile("/gone.db", "x");
    // The fake keeps the entry but marks it deleted, and the lookup answers false.
    ASSERT_TRUE(dropbox.MarkDeleted("/gone.db"));
    auto drive = NewDrive();
    EXPECT_FALSE(drive->GetFileInfo("/gone.db"));

    // Asked with include_deleted the service describes the entry as deleted.
    dropbox.SetFault(
        FakeDropbox::kGetMetadata,
        FakeDropboxFault::Status(
            200, R"({".tag": "deleted", "name": "gone.db", "path_lower": "/gone.db", "path_display": "/gone.db"})",
            "application/json"));
    EXPECT_FALSE(drive->GetFileInfo("/gone.db"));
    EXPECT_TRUE(drive->FileInfo().IsDeleted);
    EXPECT_EQ(dropbox.Count(FakeDropbox::kListFolder), 0u);
}

// ---------------------------------------------------------------------------------------------
// Names that need escaping

TEST_F(DropboxDriveTest, NameWithQuoteBackslashAndNonAsciiRoundTrips) {
    // A quote, a backslash and non-ASCII UTF-8 bytes in one name.
    const std::string path = "/Qu\"ote \\ Gr\xC3\xBC\xC3\x9F" "e \xE6\x9D\xB1\xE4\xBA\xAC.db";
    const std::string content = "content of the file";
    auto drive = NewDrive();

    ASSERT_TRUE(drive->UploadStrings(path, {content}));
    // UploadStrings ends each line with "\n".
    EXPECT_EQ(dropbox.FileBytes(path), content + "\n");
    const std::string arg = dropbox.RequestsTo(FakeDropbox::kUpload).at(0).apiArg;
    // The header argument is printable ASCII, yet parses back to the exact path.
    EXPECT_TRUE(IsPrintableAscii(arg)) << arg;
    EXPECT_EQ(nlohmann::json::parse(arg)["path"], path);

    ASSERT_TRUE(drive->GetFileInfo(path));
    EXPECT_EQ(drive->FileInfo().Name, path.substr(1));
    std::vector<std::string> lines;
    // DownloadStrings answers the number of lines read, here 1.
    EXPECT_EQ(drive->DownloadStrings(path, lines), 1);
    EXPECT_EQ(lines, std::vector<std::string>{content});
    EXPECT_EQ(drive->FileInfo().Name, path.substr(1)) << "from the Dropbox-API-Result header";
    EXPECT_TRUE(drive->DeleteFile(path));
    EXPECT_FALSE(dropbox.Exists(path));
}

// UploadArgument's false gives add mode; PathArgument's true escapes for a header, its false
// writes a UTF-8 body.
TEST(DropboxArgumentTest, HeaderArgumentsArePrintableAscii) {
    // DEL and the control bytes are escaped as well as everything above ASCII.
    EXPECT_EQ(TDropBoxDrive::UploadArgument("/a\x7F\x01\t\xC3\xA9\"\\", false),
              R"({"path":"/a\u007f\u0001\t\u00e9\"\\","mode":"add"})");
    EXPECT_EQ(TDropBoxDrive::PathArgument("/\xF0\x9F\x94\x91", true), R"({"path":"/\ud83d\udd11"})");
    // A body is UTF-8: only what JSON itself needs is escaped.
    EXPECT_EQ(TDropBoxDrive::PathArgument("/\xC3\xA9\"", false), "{\"path\":\"/\xC3\xA9\\\"\"}");
    // A name cut inside a UTF-8 sequence raises, naming the path.
    EXPECT_EQ(FailureOf([] { TDropBoxDrive::PathArgument("/bad\xC3", true); }),
              "The file name is not valid UTF-8 text: /bad\xC3");
}

// ---------------------------------------------------------------------------------------------
// The readers, on outside input

TWebFileInfo Filled(const std::string& json) {
    // Parses json and fills a new, empty info from it.
    TWebFileInfo info;
    TDropBoxDrive::FillInfo(nlohmann::json::parse(json), info);
    return info;
}

// Whole numbers given as integers, as text (spaces trimmed) or as a float with no fraction are
// read; anything out of the int64 range, fractional, malformed or of another JSON type gives 0.
TEST(DropboxReaderTest, SizesAsNumbersOrTextAndNothingElse) {
    const struct {
        const char* size;
        std::int64_t expected;
    } cases[] = {
        {"12", 12},
        {"\"12\"", 12},
        {"\" 7 \"", 7},
        {"12.0", 12},
        {"9007199254740993", 9007199254740993},
        {"\"9223372036854775807\"", 9223372036854775807},
        {"18446744073709551615", 0},
        {"1e300", 0},
        {"12.5", 0},
        {"\"12x\"", 0},
        {"\"\"", 0},
        {"true", 0},
        {"null", 0},
        {"[12]", 0},
        {"{\"n\": 12}", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.size);
        const TWebFileInfo info = Filled(std::string(R"({"name": "a", "size": )") + row.size + "}");
        EXPECT_EQ(info.Size, row.expected);
        EXPECT_EQ(info.Name, "a");
    }
}

// ISO 8601 times: UTC with Z or no zone, offsets with or without a colon moved to UTC,
// milliseconds kept; impossible dates, a missing time, trailing text, an empty fraction and plain
// numbers give 0.
TEST(DropboxReaderTest, ServerTimesInIso8601) {
    const TDateTime base = EncodeDateTime(2026, 12, 13, 4, 5, 6, 0);
    const struct {
        const char* value;
        TDateTime expected;
    } cases[] = {
        {"\"2026-12-13T04:05:06Z\"", base},
        {"\"2026-12-13T04:05:06.250Z\"", EncodeDateTime(2026, 12, 13, 4, 5, 6, 250)},
        {"\"2026-12-13T05:35:06+01:30\"", base},
        {"\"2026-12-12T23:05:06-0500\"", base},
        {"\"2026-12-13T04:05:06\"", base},
        {"\"2024-02-29T00:00:00Z\"", EncodeDateTime(2024, 2, 29, 0, 0, 0, 0)},
        {"\"1969-12-31T23:59:59Z\"", EncodeDateTime(1969, 12, 31, 23, 59, 59, 0)},
        {"\"2026-02-29T00:00:00Z\"", 0},
        {"\"2026-13-01T00:00:00Z\"", 0},
        {"\"2026-12-13T24:00:00Z\"", 0},
        {"\"2026-12-13\"", 0},
        {"\"2026-12-13T04:05:06Zjunk\"", 0},
        {"\"2026-12-13T04:05:06.Z\"", 0},
        {"\"\"", 0},
        {"1765598706000", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value);
        const TWebFileInfo info = Filled(std::string(R"({"name": "a", "server_modified": )") + row.value + "}");
        EXPECT_NEAR(info.Modified, row.expected, 1e-9);
    }
}

TEST(DropboxReaderTest, ReadsWhatIsUsableAndPassesOverTheRest) {
    // A revision that is not text is left empty, while the other fields are still read.
    TWebFileInfo info = Filled(R"({".tag": "folder", "name": "F", "rev": 7, "id": "id:1"})");
    EXPECT_EQ(info.Name, "F");
    EXPECT_TRUE(info.IsFolder);
    EXPECT_FALSE(info.IsDeleted);
    EXPECT_EQ(info.Revision, "") << "a revision that is no text";

    // A tag that is not text makes the entry neither a folder nor deleted.
    info = Filled(R"({".tag": 7, "name": "F"})");
    EXPECT_FALSE(info.IsFolder);
    EXPECT_FALSE(info.IsDeleted);

    // Without a name (a listing, or garbage) the entry's own fields stay.
    info.Name = "kept";
    info.Size = 5;
    for (const char* json : {R"({"size": 9, ".tag": "deleted"})", R"({"name": 5, "size": 9})", "[1, 2]", "\"text\"",
                             "null", "3"}) {
        TDropBoxDrive::FillInfo(nlohmann::json::parse(json), info);
        EXPECT_EQ(info.Name, "kept") << json;
        EXPECT_EQ(info.Size, 5) << json;
        EXPECT_FALSE(info.IsDeleted) << json;
    }
    EXPECT_EQ(info.ChildCount(), 0);

    // Children: objects with a name; their own entries are not followed.
    info = Filled(R"({"entries": [1, "x", null, {"size": 3}, {"name": "a", "size": "4", "entries": [{"name": "deep"}]},
                                  [{"name": "in an array"}], {"name": "b", ".tag": "folder"}],
                     "cursor": "c", "has_more": false})");
    ASSERT_EQ(info.ChildCount(), 2);
    EXPECT_EQ(info.Children(0)->Name, "a");
    EXPECT_EQ(info.Children(0)->Size, 4);
    EXPECT_EQ(info.Children(0)->ChildCount(), 0);
    EXPECT_TRUE(info.Children(1)->IsFolder);
    // entries given as an object rather than an array yields no children.
    EXPECT_EQ(Filled(R"({"entries": {"name": "a"}})").ChildCount(), 0);

    // Nested without end: no crash, nothing read.
    const std::string deep = R"({"entries": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(Filled(deep).ChildCount(), 0);
}

// The tag chain is built from ".tag" values, going into the member named after the tag or else
// into "reason", and stops at a missing, empty or non-text tag; user_message text comes before it,
// and a body with no usable chain is returned trimmed as it stands.
TEST(DropboxReaderTest, ErrorMessageInEveryForm) {
    const struct {
        const char* body;
        const char* expected;
    } cases[] = {
        {R"({"error_summary": "path/not_found/..", "error": {".tag": "path", "path": {".tag": "not_found"}}})",
         "path/not_found"},
        {R"({"error": {".tag": "path", "reason": {".tag": "conflict", "conflict": {".tag": "file"}},
                       "upload_session_id": "u"}})",
         "path/conflict/file"},
        {R"({"error": {".tag": "path_lookup", "path_lookup": {".tag": "not_found"}},
             "user_message": {"locale": "en", "text": "Not there."}})",
         "Not there."},
        {R"({"error": {".tag": "path"}, "user_message": "Plain."})", "Plain."},
        {R"({"error": {".tag": "path"}, "user_message": {"text": 5}})", "path"},
        {R"({"error": {".tag": "path"}, "user_message": ["x"]})", "path"},
        {R"({"error": {".tag": "path", "path": "not_found"}})", "path"},
        {R"({"error": {".tag": "a", "a": {".tag": ""}, "reason": {".tag": "b"}}})", "a"},
        {R"({"error": {".tag": ""}})", R"({"error": {".tag": ""}})"},
        {R"({"error": {".tag": 5}})", R"({"error": {".tag": 5}})"},
        {R"({"error": "invalid_grant"})", R"({"error": "invalid_grant"})"},
        {"[1, 2]", "[1, 2]"},
        {"  Not JSON at all.\r\n", "Not JSON at all."},
        {"{\"error\": {\".tag\": \"x\xFF\"}}", "{\"error\": {\".tag\": \"x\xFF\"}}"},
        {"", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(TDropBoxDrive::ErrorMessage(row.body), row.expected);
    }

    // A chain nested without end is read whole, without recursion.
    std::string deep;
    std::string chain;
    constexpr int kDepth = 20000;
    for (int i = 0; i < kDepth; ++i) {
        deep += R"({".tag": "t", "t": )";
        chain += i == 0 ? "t" : "/t";
    }
    deep += "{}";
    deep += std::string(kDepth, '}');
    EXPECT_EQ(TDropBoxDrive::ErrorMessage(R"({"error": )" + deep + "}"), chain);
}

}  // namespace
}  // namespace qv
