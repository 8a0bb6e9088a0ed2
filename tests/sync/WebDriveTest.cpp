/*
 * Tests the web drive layer by running TTestDrive, a TWebDriveOAuth2 subclass, against two local
 * servers: FakeFileStore, which serves PUT and GET of files, and FakeOAuthServer for
 * authorization. Each test builds a fresh drive from the fixture's endpoint and service records
 * through NewDrive, which points the drive's token check at the store's POST /check. The store's
 * setters make it return failures, half-length bodies, a false upload size or a given modification
 * time. Retries and waits run under ScopedFakeClock or a SteppingClock installed with SetClock, so
 * sleeps are recorded and the tick count can be made to wrap. Error texts are caught with
 * FailureOf, then compared exactly or searched for a status code, and the authorization tests also
 * check that no token appears in them.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Stream.h"
#include "net/synautil2.h"
#include "sync/CloudEndpoints.h"
#include "sync/OAuth2.h"
#include "sync/RetryAfter.h"
#include "sync/WebDrive.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeOAuthServer.h"
#include "tests/support/HttplibRunner.h"
#include "tests/support/Raises.h"

namespace qv {
namespace {

using test::FakeBrowser;
using test::FailureOf;
using test::FakeOAuthServer;
using test::ScopedFakeClock;

/// A file store on 127.0.0.1: PUT and GET /files/<path>, the size it holds in X-File-Size (and
/// the file's UTC time, when known, in X-Modified), 404 for a missing file, and POST /check, the
/// token check, answering a settable status.
class FakeFileStore final {
public:
    // Every route is registered before m_runner is emplaced, so the server starts with all of them
    // in place. Each handler locks m_mutex because it reads and writes the same state that the
    // test's setters and getters touch from the test thread.
    FakeFileStore() {
        m_server.Put(R"(/files/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(m_mutex);
            Note(request);
            // matches[1] is everything after /files/, so a PUT to /files/dir/big.bin stores under
            // "dir/big.bin", the key File() looks up.
            m_files[request.matches[1]] = request.body;
            // By default the reported size is the body's real length. SetReportedUploadSize
            // replaces it: for example, 5 bytes sent but 4 reported, which triggers the drive's
            // upload size check.
            const std::int64_t size = m_reportedUploadSize.value_or(static_cast<std::int64_t>(request.body.size()));
            response.set_header("X-File-Size", std::to_string(size));
        });
        m_server.Get(R"(/files/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(m_mutex);
            Note(request);
            // Counted before the failure and missing-file branches, so Downloads() includes
            // attempts that were answered with an error.
            ++m_downloads;
            // A set failure takes priority over the stored files, so even a file that exists is
            // answered with this status.
            if (m_failure) {
                response.status = m_failure->first;
                response.set_content(m_failure->second, "text/plain");
                return;
            }
            const auto file = m_files.find(request.matches[1]);
            if (file == m_files.end()) {
                response.status = 404;
                response.set_content("no such file", "text/plain");
                return;
            }
            // The body is a copy, so cutting it short leaves the stored file whole for the next
            // attempt.
            std::string body = file->second;
            // A transfer that breaks off: the service still names the whole size.
            if (m_shortDownloads > 0) {
                --m_shortDownloads;
                // Half the body is sent while X-File-Size below still names the whole file. For
                // example, 10 stored bytes give a 5-byte body with a header of 10, which is the
                // mismatch the drive treats as a broken transfer.
                body.resize(body.size() / 2);
            }
            response.set_header("X-File-Size", std::to_string(file->second.size()));
            // Zero means no time was set, so the header is left out. %.17g prints enough
            // significant digits for the double to read back unchanged.
            if (m_modified != 0) {
                char text[40];
                std::snprintf(text, sizeof text, "%.17g", m_modified);
                response.set_header("X-Modified", text);
            }
            response.set_content(body, "application/octet-stream");
        });
        m_server.Post("/check", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard<std::mutex> lock(m_mutex);
            Note(request);
            // Kept apart from m_authorizations so that tests can count token checks alone.
            m_checkAuthorizations.push_back(request.get_header_value("Authorization"));
            response.status = m_checkStatus;
            response.set_content(m_checkStatus == 200 ? "{}" : "token check says no", "text/plain");
        });
        m_runner.emplace(m_server, "fake file store");
    }
    FakeFileStore(const FakeFileStore&) = delete;
    FakeFileStore& operator=(const FakeFileStore&) = delete;

    // The port is the one the runner's server is listening on, so the URL is valid only while this
    // object lives.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_runner->Port()); }

    // Seeds a file directly, with no HTTP request, so nothing is noted in Authorizations() or
    // counted in Downloads().
    void Put(const std::string& name, const std::string& content) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files[name] = content;
    }
    // Returns nullopt for an absent name, which lets tests tell "never written" apart from an
    // empty file.
    std::optional<std::string> File(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto file = m_files.find(name);
        if (file == m_files.end()) return std::nullopt;
        return file->second;
    }
    /// The next count downloads deliver half the file.
    void SetShortDownloads(int count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shortDownloads = count;
    }
    /// Every download answers this status and body.
    void SetFailure(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failure = std::make_pair(status, body);
    }
    // Affects only PUT answers; downloads still report the stored length.
    void SetReportedUploadSize(std::int64_t size) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reportedUploadSize = size;
    }
    // A value of zero turns the X-Modified header off again.
    void SetModified(TDateTime utc) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_modified = utc;
    }
    // Any status other than 200 also changes the body to a fixed refusal text.
    void SetCheckStatus(int status) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_checkStatus = status;
    }
    // Counts every GET that reached the store, including those answered 404 or with the set
    // failure.
    int Downloads() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_downloads;
    }
    std::vector<std::string> CheckAuthorizations() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checkAuthorizations;
    }
    /// The Authorization header of every request, in order.
    std::vector<std::string> Authorizations() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_authorizations;
    }

private:
    // Called only from handlers that already hold m_mutex.
    void Note(const httplib::Request& request) {
        m_authorizations.push_back(request.get_header_value("Authorization"));
    }

    httplib::Server m_server;

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_files;
    // Counted down by one on each GET that finds the file, until it reaches zero.
    int m_shortDownloads = 0;
    std::optional<std::pair<int, std::string>> m_failure;
    std::optional<std::int64_t> m_reportedUploadSize;
    // Zero means "unknown", matching the check in the GET handler.
    TDateTime m_modified = 0;
    int m_checkStatus = 200;
    int m_downloads = 0;
    std::vector<std::string> m_checkAuthorizations;
    std::vector<std::string> m_authorizations;
    // Last, so that it stops the server before the state the handlers use is destroyed.
    std::optional<test::HttplibRunner> m_runner;
};

/// A drive over FakeFileStore.
class TTestDrive final : public TWebDriveOAuth2 {
public:
    // Passes both records straight to the OAuth2 base; the file URL is later built from
    // Service().ApiUrl.
    TTestDrive(const TCloudEndpoints& endpoints, const TCloudServiceEndpoints& service)
        : TWebDriveOAuth2(endpoints, service) {}

    using TWebDrive::BeginTransfer;
    using TWebDrive::SetWaitingForAuthorization;

    std::string DisplayName() const override { return "Test Drive"; }

    // Copies the whole stream (a count of -1) into the request body, then sends a PUT. Errors are
    // left to CheckResult, and the size the store reports is stored in FileInfo().Size, which
    // UploadsAndTheSizeCheck shows is compared with the bytes sent.
    bool DoUpload(const std::string& path, TStream& stream) override {
        Http().Document().CopyFrom(stream, -1);
        const bool ok = Http().HTTPMethod("PUT", FileUrl(path));
        CheckResult(ok);
        FileInfo().Size = std::stoll(GetResponseHeader("X-File-Size"));
        return true;
    }

    // Sends one GET and copies the response body into the caller's stream, returning the number of
    // bytes copied. FileInfo().Size holds the size the store names, not the length of the body, so
    // a half-length body shows as a size mismatch that the base can retry.
    std::int64_t DoDownload(const std::string& path, TStream& stream) override {
        if (BeforeDownload) BeforeDownload();
        const bool ok = Http().HTTPMethod("GET", FileUrl(path));
        // A 404 is recorded as the service's own result code before CheckResult, which is how
        // DownloadFailuresAndRetries reads 404 from ResultCode() afterwards.
        if (ok && Http().ResultCode() == 404) SetResultCode(404);
        CheckResult(ok);
        FileInfo().Size = std::stoll(GetResponseHeader("X-File-Size"));
        const std::string modified = GetResponseHeader("X-Modified");
        // Set only when the store sent a time; otherwise FileInfo().Modified is left as it was.
        if (!modified.empty()) FileInfo().Modified = std::stod(modified);
        TTempStream& body = Http().Document();
        // The body is rewound so that the copy starts from its first byte.
        body.SetPosition(0);
        return stream.CopyFrom(body, body.Size());
    }

    /// Runs inside every download attempt, after the progress handler is in place.
    std::function<void()> BeforeDownload;

private:
    // Adds a slash only when the path lacks one, so "f.txt" and "/f.txt" both become ApiUrl +
    // "/files/f.txt".
    std::string FileUrl(const std::string& path) const {
        return Service().ApiUrl + "/files" + (path.starts_with('/') ? path : "/" + path);
    }
};

// Makes bytes that are predictable yet do not simply repeat: i*7 keeps its low eight bits, and
// i/251 shifts the sequence every 251 bytes. For example, byte 251 is (1757 + 1) mod 256 = 222. A
// byte lost or shifted anywhere therefore changes the comparison.
std::string Pattern(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

// Reads the whole stream whatever its current position, so bytes before and after the write
// position are both compared.
std::string StreamText(TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

/// A file name of this test's own in the temporary folder, removed afterwards.
class TempFile final {
public:
    // The process id and the test name make the path unique to this test run. Any file left there
    // by an earlier run is removed first.
    TempFile() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_path = (std::filesystem::temp_directory_path() /
                  ("qv-webdrive-" + std::to_string(::getpid()) + "-" + info->name()))
                     .string();
        std::filesystem::remove(m_path);
    }
    ~TempFile() { std::filesystem::remove(m_path); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

/// What a test's failure text must never contain: the tokens of the fake service and our own.
void ExpectNoSecret(const std::string& text, const FakeOAuthServer& service) {
    test::ExpectNoSecret(text);
    EXPECT_EQ(service.FindSecretIn(text), "") << text;
}

class WebDriveTest : public ::testing::Test {
protected:
    // The service record points at the fake OAuth server and at the store, with empty strings in
    // the other fields. Tests may change endpoints or service before calling NewDrive.
    WebDriveTest() {
        endpoints.RedirectPort = "0";
        service = {"Test", oauth.Url(), "", store.Url(), "", oauth.ClientId(), ""};
    }

    // Each call builds an independent drive. The token check is aimed at the store's POST /check
    // so that SetCheckStatus controls its answer.
    std::unique_ptr<TTestDrive> NewDrive() {
        auto drive = std::make_unique<TTestDrive>(endpoints, service);
        drive->CheckTokenUrl = store.Url() + "/check";
        drive->CheckTokenMethod = "POST";
        return drive;
    }

    FakeFileStore store;
    FakeOAuthServer oauth;
    TCloudEndpoints endpoints;
    TCloudServiceEndpoints service;
};

// ---------------------------------------------------------------------------------------------
// Requests

TEST_F(WebDriveTest, BeginRequestPreparesTheClient) {
    // Before connecting, BeginRequest resets the client: a 60 s timeout, certificate checks back
    // on, the configured CA bundle, no leftover headers and the result code back to 0.
    endpoints.CABundle = "/etc/qv-test/ca.pem";
    auto drive = NewDrive();
    THTTPSend& http = drive->Http();

    http.Sock().SSL().VerifyCert = false;
    http.Headers = {"X-Stale: 1"};
    drive->SetResultCode(404);
    drive->BeginRequest();
    EXPECT_EQ(http.Timeout, 60000);
    EXPECT_TRUE(http.Sock().SSL().VerifyCert);
    EXPECT_EQ(http.Sock().SSL().CABundle, "/etc/qv-test/ca.pem");
    EXPECT_TRUE(http.Headers.empty()) << "no access token, no bearer header";
    EXPECT_EQ(drive->ResultCode(), 0) << "a service's own status lasts one request";

    // The qualified call runs TWebDrive's own Connect and skips the OAuth2 override and its token
    // check. After it, with a token set, requests get a 20 s timeout and a bearer header.
    drive->TWebDrive::Connect();
    drive->OAuth().SetAccessToken("AT-x");
    drive->BeginRequest();
    EXPECT_EQ(http.Timeout, 20000);
    EXPECT_EQ(http.Headers, std::vector<std::string>{"Authorization: Bearer AT-x"});
    drive->SetResultCode(404);
    EXPECT_EQ(drive->ResultCode(), 404);
}

// Each setting of the endpoint and service records is expected to reach the OAuth2 client
// unchanged.
TEST_F(WebDriveTest, ClientTakesTheServiceConfiguration) {
    endpoints.CABundle = "/etc/qv-test/ca.pem";
    endpoints.RedirectPort = "45001";
    service.TokenUrl = "http://127.0.0.1:1/token-base";
    service.ClientSecret = "shh";
    auto drive = NewDrive();
    TOAuth2& client = drive->OAuth();
    EXPECT_EQ(client.BaseUrl, service.OAuthUrl);
    EXPECT_EQ(client.TokenBaseUrl, "http://127.0.0.1:1/token-base");
    EXPECT_EQ(client.ClientId, service.ClientId);
    EXPECT_EQ(client.ClientSecret.View(), "shh");
    EXPECT_EQ(client.RedirectPort, "45001");
    EXPECT_EQ(client.CABundle, "/etc/qv-test/ca.pem");
    // The Id expected here is the display name "Test Drive" in lower case.
    EXPECT_EQ(drive->Id(), "test drive");
}

// The first matching line wins. Names compare ignoring case, name and value are trimmed of spaces
// and tabs, and a line with no colon never matches.
TEST_F(WebDriveTest, ResponseHeaderByTrimmedNameIgnoringCase) {
    auto drive = NewDrive();
    drive->Http().Headers = {"Other: x", " X-Thing : first value \t", "x-thing: second", "NoColon"};
    EXPECT_EQ(drive->GetResponseHeader("x-THING"), "first value");
    EXPECT_EQ(drive->GetResponseHeader("Missing"), "");
    EXPECT_EQ(drive->GetResponseHeader("NoColon"), "");
}

// Each case gives a header value, the current time and the expected wait. For example, "08:50:07"
// against in1994 (08:49:37) is 30 s ahead, giving 30000 ms.
TEST(RetryAfterTest, SecondsAndTheThreeDateForms) {
    // Unix times as the oracle: 784111777 is Sun, 06 Nov 1994 08:49:37 GMT, 1797206400 is
    // Mon, 14 Dec 2026 00:00:00 GMT.
    const auto utc = [](std::int64_t unixSeconds) { return unixSeconds / 86400.0 + 25569; };
    const TDateTime in1994 = utc(784111777);
    const TDateTime in2026 = utc(1797206400);
    constexpr std::uint64_t kNoWait = 0;
    const struct {
        const char* value;
        TDateTime now;
        // nullopt marks a value that must be rejected; in that case the output variable is not
        // checked.
        std::optional<std::uint64_t> milliseconds;  // nullopt: not a Retry-After value
    } cases[] = {
        {"0", in1994, kNoWait},
        {"120", in1994, 120000},
        {"Sun, 06 Nov 1994 08:50:07 GMT", in1994, 30000},
        {"Mon, 07 Nov 1994 08:49:37 GMT", in1994, 86400000},
        {"Sunday, 06-Nov-94 08:50:07 GMT", in1994, 30000},
        {"Sun Nov  6 08:50:07 1994", in1994, 30000},
        {"Sun Nov 06 08:50:07 1994", in1994, 30000},
        // Now or in the past: no wait.
        {"Sun, 06 Nov 1994 08:49:37 GMT", in1994, kNoWait},
        {"Sat, 05 Nov 1994 08:49:37 GMT", in1994, kNoWait},
        // RFC 850's two-digit year: up to 50 years ahead, else the century before.
        {"Monday, 14-Dec-26 00:00:10 GMT", in2026, 10000},
        {"Monday, 14-Dec-76 00:00:00 GMT", in2026, std::uint64_t{1577923200} * 1000},
        {"Sunday, 06-Nov-94 08:49:37 GMT", in2026, kNoWait},
        // Huge: counted, never wrapped (the drive caps the wait).
        {"99999999999999999999999", in1994, UINT64_MAX},
        {"18446744073709552", in1994, UINT64_MAX},
        {"Fri, 31 Dec 9999 23:59:59 GMT", in1994, std::uint64_t{252618189022000}},
        // Garbage.
        {"", in1994, std::nullopt},
        {"soon", in1994, std::nullopt},
        {"-5", in1994, std::nullopt},
        {"1.5", in1994, std::nullopt},
        {"30s", in1994, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", in1994, std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", in1994, std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", in1994, std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", in1994, std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", in1994, std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", in1994, std::nullopt},
        {"Sun Nov  6 08:49:37 1994 GMT", in1994, std::nullopt},
        {"Funday, 06-Nov-94 08:49:37 GMT", in1994, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The output starts at a non-zero value so that a successful parse is seen to write its
        // result, even when that result is 0.
        std::uint64_t milliseconds = 7;
        const bool read = TryRetryAfterToMilliseconds(c.value, c.now, milliseconds);
        // A wrong accept-or-reject verdict ends the test at the failing case, since comparing
        // milliseconds would mean nothing after it.
        ASSERT_EQ(read, c.milliseconds.has_value());
        if (read) {
            EXPECT_EQ(milliseconds, *c.milliseconds);
        }
    }
}

// Without ErrorWithResponseBody, the message names the status but leaves the body out. With it,
// the message is the same text plus a line feed and the body exactly as sent, embedded newline
// included.
TEST_F(WebDriveTest, ErrorWithResponseBodyAppendsLineFeedAndBody) {
    store.Put("a.txt", "abc");
    store.SetFailure(503, "quota exceeded\nfor today");
    auto drive = NewDrive();
    TMemoryStream stream;
    const std::string plain = FailureOf([&] { drive->DownloadStream("/a.txt", stream); });
    EXPECT_NE(plain.find("503"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("quota"), std::string::npos) << plain;

    drive->ErrorWithResponseBody = true;
    const std::string withBody = FailureOf([&] { drive->DownloadStream("/a.txt", stream); });
    EXPECT_EQ(withBody, plain + "\nquota exceeded\nfor today");
}

// ---------------------------------------------------------------------------------------------
// Transfers

TEST_F(WebDriveTest, ShortDownloadIsRetriedOnceFromTheStartPosition) {
    // The first GET gets 2500 of 5000 bytes. One 200 ms pause follows, then a full second attempt.
    // The second attempt writes from the same start position (4), so the half-length first body is
    // overwritten.
    const std::string content = Pattern(5000);
    store.Put("db/a.pwd", content);
    store.SetShortDownloads(1);
    auto drive = NewDrive();
    ScopedFakeClock fake;

    // Something before the start position stays; a stale tail longer than the file goes.
    TMemoryStream stream;
    stream.WriteBuffer("HEAD", 4);
    const std::string stale(9000, 'z');
    stream.WriteBuffer(stale.data(), stale.size());
    // The download starts at position 4. The result must be "HEAD" plus the 5000 bytes, 5004 in
    // all, so the 9000-byte stale tail must be cut off.
    stream.SetPosition(4);

    // The return value counts only the downloaded bytes, not the bytes already in the stream.
    EXPECT_EQ(drive->DownloadStream("/db/a.pwd", stream), 5000);
    EXPECT_EQ(store.Downloads(), 2);
    EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>{200});
    EXPECT_EQ(StreamText(stream), "HEAD" + content);
    // FileInfo().Name is the last component of the path, with the directory dropped.
    EXPECT_EQ(drive->FileInfo().Name, "a.pwd");
    EXPECT_EQ(drive->FileInfo().Size, 5000);
}

// A 404 fails on the first request, with no pause. Three half-length bodies in a row use all three
// attempts, with a 200 ms pause between each pair, and end with the size error naming 5 of 10
// bytes.
TEST_F(WebDriveTest, DownloadFailuresAndRetries) {
    struct TCase {
        const char* name;
        int shortDownloads;
        bool missing;
        int requests;
        std::vector<std::uint32_t> sleeps;
        std::string message;  // "" : the HTTP error of a 404
    };
    const std::vector<TCase> cases = {
        {"missing file fails at once", 0, true, 1, {}, ""},
        {"three short transfers",
         3,
         false,
         3,
         {200, 200},
         "File download error. Downloaded 5 bytes, Expected: 10 bytes."},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own store, so download counts and short-download counters do not
        // carry over from the previous case.
        FakeFileStore files;
        if (!c.missing) files.Put("f.txt", "0123456789");
        files.SetShortDownloads(c.shortDownloads);
        // Set before NewDrive so that the drive is built with this case's store URL.
        service.ApiUrl = files.Url();
        auto drive = NewDrive();
        ScopedFakeClock fake;
        TMemoryStream stream;
        const std::string message = FailureOf([&] { drive->DownloadStream("f.txt", stream); });
        EXPECT_EQ(files.Downloads(), c.requests);
        EXPECT_EQ(fake.clock.sleeps, c.sleeps);
        if (c.message.empty()) {
            EXPECT_NE(message.find("404"), std::string::npos) << message;
            EXPECT_EQ(drive->ResultCode(), 404);
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

TEST_F(WebDriveTest, UploadsAndTheSizeCheck) {
    auto drive = NewDrive();
    // A zero count uploads an empty file whether or not the buffer pointer is null.
    EXPECT_TRUE(drive->UploadBuffer("/empty.bin", nullptr, 0));
    EXPECT_EQ(store.File("empty.bin"), std::string());
    EXPECT_TRUE(drive->UploadBuffer("/n.bin", "abc", 0));
    EXPECT_EQ(store.File("n.bin"), std::string());

    const std::string content = Pattern(300000);  // past the HTTP body's memory limit
    TMemoryStream stream;
    stream.WriteBuffer(content.data(), content.size());  // positioned at the end: sent from 0
    EXPECT_TRUE(drive->UploadStream("/dir/big.bin", stream));
    EXPECT_EQ(store.File("dir/big.bin"), content);
    EXPECT_EQ(drive->FileInfo().Name, "big.bin");
    EXPECT_EQ(drive->FileInfo().Size, 300000);

    TempFile local;
    {
        TFileStream file(local.Path(), TFileMode::fmCreate);
        file.WriteBuffer("from disk", 9);
    }
    EXPECT_TRUE(drive->UploadFile("disk.txt", local.Path()));
    EXPECT_EQ(store.File("disk.txt"), "from disk");

    // The store now reports 4 bytes for any upload, so a 5-byte upload fails with both numbers in
    // the message.
    store.SetReportedUploadSize(4);
    EXPECT_EQ(FailureOf([&] { drive->UploadBuffer("/five.bin", "12345", 5); }),
              "File upload error. Uploaded 5 bytes, Expected: 4 bytes.");
}

TEST_F(WebDriveTest, StringsRoundTripAndByteOrderMark) {
    auto drive = NewDrive();
    // Each line, the last one included, is followed by "\n", and an empty list gives an empty
    // file.
    EXPECT_TRUE(drive->UploadStrings("/list.txt", {"one", "", "three"}));
    EXPECT_EQ(store.File("list.txt"), "one\n\nthree\n");
    EXPECT_TRUE(drive->UploadStrings("/none.txt", {}));
    EXPECT_EQ(store.File("none.txt"), "");

    struct TCase {
        std::string content;
        std::vector<std::string> lines;
    };
    // A leading UTF-8 byte order mark is dropped, CRLF, CR and LF all end a line, and a final line
    // break adds no empty line. Even so, "\n" alone and a lone BOM each give one empty line, while
    // empty content gives none.
    const std::vector<TCase> cases = {
        {"one\n\nthree\n", {"one", "", "three"}},
        {"\xEF\xBB\xBF"
         "first\r\nsecond\rthird",
         {"first", "second", "third"}},
        {"\xEF\xBB\xBF", {""}},
        {"\n", {""}},
        {"", {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.content);
        store.Put("case.txt", c.content);
        // Starting with a line already in the vector shows that DownloadStrings replaces the
        // contents rather than appending, and that its return value is the new line count.
        std::vector<std::string> lines = {"left over"};
        EXPECT_EQ(drive->DownloadStrings("case.txt", lines), static_cast<int>(c.lines.size()));
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(WebDriveTest, DownloadFileDatesTheFileOrLeavesNone) {
    // The fraction 1234/86400000 adds 1234 ms as a fraction of a day.
    const TDateTime remoteUtc = 46000.25 + 1234.0 / 86400000.0;  // 2025-12-09 06:00:01.234 UTC
    store.Put("db.pwd", "database bytes");
    store.SetModified(remoteUtc);
    auto drive = NewDrive();
    TempFile local;

    EXPECT_EQ(drive->DownloadFile("/db.pwd", local.Path()), 14);
    {
        TFileStream file(local.Path(), TFileMode::fmOpenRead);
        std::string text(14, '\0');
        file.ReadBuffer(text.data(), text.size());
        EXPECT_EQ(text, "database bytes");
        TDateTime localTime = 0;
        ASSERT_TRUE(FileModificationTime(file.Handle(), localTime));
        // The file's local modification time must match the remote UTC time converted to local
        // time, within half a millisecond expressed in days.
        EXPECT_NEAR(localTime, UtcToLocal(remoteUtc), 0.5 / 86400000.0);
    }

    // A failure takes the local file away, the copy that was there before included.
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "missing" : "short");
        ScopedFakeClock fake;
        // Three half-length bodies use up every attempt, as DownloadFailuresAndRetries shows. The
        // "missing" pass instead asks for a name the store never had.
        store.SetShortDownloads(missing ? 0 : 3);
        const std::string name = missing ? "/gone.pwd" : "/db.pwd";
        EXPECT_NE(FailureOf([&] { drive->DownloadFile(name, local.Path()); }), "");
        EXPECT_FALSE(std::filesystem::exists(local.Path()));
        // Recreates an empty file so the next pass also starts with a local copy that the failure
        // must delete. The stream closes at the end of each pass.
        TFileStream again(local.Path(), TFileMode::fmCreate);
    }
}

/// A clock that moves a fixed step on every look, so that a transfer sees time pass.
class SteppingClock final : public TClock {
public:
    // tick is 32 bits wide, so the returned 64-bit value still wraps at 2^32. Starting 4096 below
    // the wrap with a step of 30, it wraps after about 137 looks.
    std::uint64_t TickCount64() override { return tick += step; }
    // A sleep only moves the tick forward, so waits take no real time.
    void Sleep(std::uint32_t milliseconds) override { tick += milliseconds; }
    TDateTime Now() override { return 46000.5; }
    std::uint32_t tick = 0xFFFFF000u;  // wraps during the transfer
    std::uint32_t step = 30;
};

// A 1 MiB download under SteppingClock must report fewer progress calls than the socket's read
// counts, each call within (0, total], never going backwards, and at least 100 ticks after the one
// before.
TEST_F(WebDriveTest, ProgressIsBoundedAndRateLimited) {
    const std::string content = Pattern(1 << 20);
    store.Put("big.bin", content);
    auto drive = NewDrive();

    struct TCall {
        std::int64_t done;
        std::int64_t total;
        std::uint32_t tick;
    };
    std::vector<TCall> calls;
    SteppingClock clock;
    drive->OnProgress = [&](TWebDrive&, const std::string& name, std::int64_t done, std::int64_t total) {
        EXPECT_EQ(name, total == 300000 ? "up.bin" : "big.bin");
        calls.push_back({done, total, clock.tick});
    };
    int counts = 0;
    // Runs inside each download attempt, once the drive has installed its socket status handler.
    // It wraps that handler to count HR_ReadCount events and then passes every event on. The
    // ASSERT only returns from this lambda.
    drive->BeforeDownload = [&] {
        auto inner = drive->Http().Sock().OnStatus;
        ASSERT_TRUE(inner) << "a transfer reports its progress";
        drive->Http().Sock().OnStatus = [&counts, inner](TTCPBlockSocket& s, THookReason r, const std::string& v) {
            if (r == THookReason::HR_ReadCount) ++counts;
            inner(s, r, v);
        };
    };

    TMemoryStream stream;
    std::int64_t got = 0;
    {
        struct TInstall {
            TClock* previous;
            ~TInstall() { SetClock(previous); }
        } install{SetClock(&clock)};
        got = drive->DownloadStream("big.bin", stream);
    }

    EXPECT_EQ(got, 1 << 20);
    ASSERT_FALSE(calls.empty());
    EXPECT_LT(static_cast<int>(calls.size()), counts);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, 1 << 20);
        EXPECT_GT(calls[i].done, 0);
        EXPECT_LE(calls[i].done, calls[i].total);
        if (i > 0) {
            EXPECT_GE(calls[i].done, calls[i - 1].done);
            // The difference is taken in 32 bits, so it stays correct across the wrap: for
            // example, 0x00000050 minus 0xFFFFFFF0 is 0x60, that is 96.
            EXPECT_GE(static_cast<std::uint32_t>(calls[i].tick - calls[i - 1].tick), 100u);
        }
    }

    // An upload counts the request head too, yet never reports more than the body. Every
    // count is reported here.
    calls.clear();
    // With 100 ticks between looks, the rate limit never holds back a call, so the last call must
    // report the full body even though the request head was counted too.
    clock.step = 100;
    {
        struct TInstall {
            TClock* previous;
            ~TInstall() { SetClock(previous); }
        } install{SetClock(&clock)};
        drive->UploadBuffer("/up.bin", content.data(), 300000);
    }
    ASSERT_FALSE(calls.empty());
    for (const TCall& call : calls) {
        EXPECT_EQ(call.total, 300000);
        EXPECT_LE(call.done, call.total);
    }
    EXPECT_EQ(calls.back().done, 300000);

    // Driven directly: other reasons and an unknown total report nothing.
    calls.clear();
    // BeginTransfer(true) installs the socket handler with no known total. Neither a non-count
    // reason nor a read count then reaches OnProgress, and BeginTransfer(false) removes the
    // handler.
    drive->BeginTransfer(true);
    drive->Http().Sock().OnStatus(drive->Http().Sock(), THookReason::HR_Connect, "5");
    drive->Http().Sock().OnStatus(drive->Http().Sock(), THookReason::HR_ReadCount, "5");
    EXPECT_TRUE(calls.empty());
    drive->BeginTransfer(false);
    EXPECT_FALSE(drive->Http().Sock().OnStatus);
}

// ---------------------------------------------------------------------------------------------
// Authorisation

TEST_F(WebDriveTest, WaitForAuthorizationPollsUntilDoneCanceledOrTimedOut) {
    auto drive = NewDrive();
    ScopedFakeClock fake;
    // Starts 256 ticks below the wrap, so the ten-minute deadline must be measured across it.
    fake.clock.tick = 0xFFFFFF00u;  // the ten minutes span the tick's wrap

    drive->SetWaitingForAuthorization(true);
    EXPECT_EQ(FailureOf([&] { drive->WaitForAuthorization(); }),
              "The authorization in the browser was not completed within 10 minutes.");
    // Ten minutes is 600000 ms, which is 6000 polls of 100 ms each before the timeout message.
    EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>(6000, 100));

    fake.clock.sleeps.clear();
    int checks = 0;
    drive->OnCheckCanceled = [&](TWebDrive&) {
        // Throwing on the third check leaves exactly two 100 ms sleeps, one after each of the two
        // earlier checks.
        if (++checks == 3) throw Exception("Canceled by the user.");
    };
    EXPECT_EQ(FailureOf([&] { drive->WaitForAuthorization(); }), "Canceled by the user.");
    EXPECT_EQ(fake.clock.sleeps, (std::vector<std::uint32_t>{100, 100}));

    fake.clock.sleeps.clear();
    checks = 0;
    int authorized = 0;
    // OnAuthorized runs once, and only after the waiting flag has been cleared.
    drive->OnAuthorized = [&](TWebDrive& sender) {
        EXPECT_FALSE(sender.WaitingForAuthorization());
        ++authorized;
    };
    drive->OnCheckCanceled = [&](TWebDrive& sender) {
        if (++checks == 2) sender.AuthorizationDone();
    };
    drive->WaitForAuthorization();
    EXPECT_EQ(authorized, 1);
    // AuthorizationDone on the second check still lets the wait finish with one 1000 ms sleep,
    // which is part of the expected sequence.
    EXPECT_EQ(fake.clock.sleeps, (std::vector<std::uint32_t>{100, 100, 1000}));

    fake.clock.sleeps.clear();
    int waited = 0;
    // With OnWaitAuthorization set, the whole wait is handed to it: it runs once and the drive
    // itself does not sleep.
    drive->SetWaitingForAuthorization(true);
    drive->OnWaitAuthorization = [&](TWebDrive&) { ++waited; };
    drive->WaitForAuthorization();
    EXPECT_EQ(waited, 1);
    EXPECT_TRUE(fake.clock.sleeps.empty());
}

// A 401 from the token check keeps the saved refresh token and sends a single refresh_token grant.
// OnBeforeAuthorize is never called and the browser opener, which throws, is never used.
TEST_F(WebDriveTest, CheckToken401KeepsTheRefreshTokenAndRefreshes) {
    oauth.AddRefreshToken("RT-secret-saved");
    store.SetCheckStatus(401);
    auto drive = NewDrive();
    drive->OAuth().SetAccessToken("AT-secret-stale");
    drive->OAuth().SetRefreshToken("RT-secret-saved");
    int before = 0;
    drive->OnBeforeAuthorize = [&](TWebDrive&) { return ++before > 0; };
    drive->OnOpenUrl = [](TWebDrive&, const std::string&) -> bool { throw std::logic_error("no browser here"); };

    drive->Connect();
    EXPECT_TRUE(drive->Connected());
    EXPECT_EQ(store.CheckAuthorizations(), std::vector<std::string>{"Bearer AT-secret-stale"});
    EXPECT_EQ(drive->OAuth().RefreshToken().View(), "RT-secret-saved");
    EXPECT_EQ(drive->OAuth().AccessToken().View(), oauth.LastAccessToken());
    const auto tokenRequests = oauth.TokenRequests();
    ASSERT_EQ(tokenRequests.size(), 1u);
    EXPECT_NE(tokenRequests[0].data.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_EQ(before, 0);

    // Connected: nothing more is asked of anyone.
    drive->Connect();
    // A second Connect on a connected drive sends no new token check.
    EXPECT_EQ(store.CheckAuthorizations().size(), 1u);

    // The new token goes with the next request.
    drive->UploadBuffer("/x", "x", 1);
    // The upload's request must carry the access token issued by the refresh.
    EXPECT_EQ(store.Authorizations().back(), "Bearer " + oauth.LastAccessToken());
}

// 403 is listed in CheckTokenAllowedCodes, so the refusal drops both tokens instead of failing.
// The drive then asks OnBeforeAuthorize, whose return value here is false, opens the browser once,
// and takes fresh tokens without any refresh attempt.
TEST_F(WebDriveTest, ToleratedRefusalDropsBothTokensAndOpensTheBrowser) {
    oauth.AddRefreshToken("RT-secret-saved");
    store.SetCheckStatus(403);
    auto drive = NewDrive();
    drive->CheckTokenAllowedCodes = "403";
    drive->AppName = "Quorvane";
    drive->OAuth().SetAccessToken("AT-secret-stale");
    drive->OAuth().SetRefreshToken("RT-secret-saved");
    FakeBrowser browser;
    int before = 0;
    drive->OnBeforeAuthorize = [&](TWebDrive& sender) {
        EXPECT_TRUE(dynamic_cast<TWebDriveOAuth2&>(sender).OAuth().RefreshToken().empty())
            << "the refused grant is gone";
        ++before;
        return false;
    };
    drive->OnOpenUrl = browser.Opener();
    int authorized = 0;
    drive->OnAuthorized = [&](TWebDrive&) { ++authorized; };

    drive->Connect();
    browser.Join();
    EXPECT_TRUE(drive->Connected());
    EXPECT_EQ(before, 1);
    EXPECT_EQ(authorized, 1);
    EXPECT_EQ(browser.OpenCount(), 1);
    EXPECT_EQ(browser.Page().status, 200);
    EXPECT_NE(browser.Page().body.find("Test Drive"), std::string::npos) << "the service name titles the page";
    EXPECT_FALSE(drive->WaitingForAuthorization());
    // Once the flow ends, the drive must no longer hold the OAuth client's server.
    EXPECT_EQ(drive->OAuth().Server(), nullptr);
    EXPECT_EQ(drive->OAuth().AccessToken().View(), oauth.LastAccessToken());
    EXPECT_EQ(drive->OAuth().RefreshToken().View(), oauth.LastRefreshToken());
    for (const auto& request : oauth.TokenRequests())
        EXPECT_EQ(request.data.find("grant_type=refresh_token"), std::string::npos) << "no refresh was tried";
}

TEST_F(WebDriveTest, FailedAuthorizationsLeaveTheDriveUnconnected) {
    // A redirect that reports an error: the client's text.
    {
        // The OAuth server denies the request. The drive raises the client's own error text
        // unchanged, and leaves the drive unconnected with no listener and no waiting flag.
        oauth.SetDeny();
        auto drive = NewDrive();
        FakeBrowser browser;
        drive->OnOpenUrl = browser.Opener();
        const std::string message = FailureOf([&] { drive->Connect(); });
        browser.Join();
        EXPECT_EQ(message, "Authorization error: Access denied.");
        EXPECT_EQ(message, drive->OAuth().Error());
        EXPECT_FALSE(drive->Connected());
        EXPECT_FALSE(drive->WaitingForAuthorization());
        EXPECT_EQ(drive->OAuth().Server(), nullptr);
        ExpectNoSecret(message, oauth);
    }
    // No opener: the client wraps our text.
    {
        // Without OnOpenUrl, the failure is wrapped in the client's "Failed to send OAuth2 request
        // to " prefix, with the drive's own text inside.
        auto drive = NewDrive();
        const std::string message = FailureOf([&] { drive->Connect(); });
        EXPECT_EQ(message.rfind("Failed to send OAuth2 request to ", 0), 0u) << message;
        EXPECT_NE(message.find("OnOpenUrl is not set."), std::string::npos) << message;
        ExpectNoSecret(message, oauth);
        EXPECT_FALSE(drive->Connected());
        EXPECT_FALSE(drive->WaitingForAuthorization());
        EXPECT_EQ(drive->OAuth().Server(), nullptr);
    }
    // The user gives the browser step up: no error, no connection.
    {
        auto drive = NewDrive();
        int waits = 0;
        drive->OnWaitAuthorization = [&](TWebDrive&) { ++waits; };
        // An opener that returns false ends Connect quietly: no exception, no connection, and no
        // call to OnWaitAuthorization.
        drive->OnOpenUrl = [](TWebDrive&, const std::string&) { return false; };
        drive->Connect();
        EXPECT_FALSE(drive->Connected());
        EXPECT_FALSE(drive->WaitingForAuthorization());
        EXPECT_EQ(waits, 0);
        EXPECT_EQ(drive->OAuth().Server(), nullptr);
    }
    // The wait itself fails (the sync was canceled): the listener goes all the same.
    {
        auto drive = NewDrive();
        drive->OnOpenUrl = [](TWebDrive&, const std::string&) { return true; };
        // While the wait runs, the listener server exists. The exception thrown here must reach
        // the caller, and the listener must still be torn down afterwards.
        drive->OnWaitAuthorization = [](TWebDrive& sender) {
            EXPECT_NE(dynamic_cast<TWebDriveOAuth2&>(sender).OAuth().Server(), nullptr);
            throw Exception("Canceled by the user.");
        };
        EXPECT_EQ(FailureOf([&] { drive->Connect(); }), "Canceled by the user.");
        EXPECT_FALSE(drive->WaitingForAuthorization());
        EXPECT_EQ(drive->OAuth().Server(), nullptr);
    }
}

// A missing client id must fail before any token check reaches the store, with a message that
// names the setting to add.
TEST_F(WebDriveTest, ConnectWithoutClientIdNamesTheSetting) {
    service.ClientId.clear();
    auto drive = NewDrive();
    drive->OAuth().SetAccessToken("AT-secret-stale");
    EXPECT_EQ(FailureOf([&] { drive->Connect(); }),
              "Test Drive cannot be used: no OAuth2 client id is configured. Set TestClientId in the [Cloud] section "
              "of settings.ini.");
    EXPECT_TRUE(store.CheckAuthorizations().empty());
    EXPECT_FALSE(drive->Connected());
}

// A 500 is not in the tolerated codes, so the check's error propagates with its status and body.
// The text must hold no token, the drive must not be connected, and the request headers must be
// cleared.
TEST_F(WebDriveTest, UntoleratedTokenCheckFailurePropagatesWithoutTheToken) {
    store.SetCheckStatus(500);
    auto drive = NewDrive();
    drive->ErrorWithResponseBody = true;
    drive->OAuth().SetAccessToken("AT-secret-stale");
    const std::string message = FailureOf([&] { drive->Connect(); });
    EXPECT_NE(message.find("500"), std::string::npos) << message;
    EXPECT_NE(message.find("token check says no"), std::string::npos) << message;
    ExpectNoSecret(message, oauth);
    EXPECT_FALSE(drive->Connected());
    EXPECT_TRUE(drive->Http().Headers.empty()) << "the request was ended";
}

}  // namespace
}  // namespace qv
