// The drives and the token request against servers that misbehave: downloads cut at any point
// (over HTTP and HTTPS) are tried again, and answers that never end, drip in or are too large
// are stopped by a limit instead of filling memory or the disk.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/Stream.h"
#include "net/HttpSend.h"
#include "net/SSLUtils.h"
#include "net/TempStream.h"
#include "sync/CloudEndpoints.h"
#include "sync/OAuth2.h"
#include "sync/wdDropBox.h"
#include "sync/wdGoogleDrive.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeGoogleDrive.h"
#include "tests/support/HostileHttpServer.h"
#include "tests/support/LoopbackEndpoints.h"
#include "tests/support/Raises.h"
#include "tests/support/TestCertificates.h"

namespace qv {
namespace {

using test::FailureOf;
using test::HostileConnection;
using test::HostileHttpServer;
using test::ScopedFakeClock;

// The 10-byte body that every successful download in this file must deliver. The "Content-Length:
// 10" and the metadata "size": 10 used below both match its length.
constexpr char kContent[] = "0123456789";
// A Dropbox metadata header whose "size" is 10. DropboxAnswersAreBounded expects a download
// carrying it to be refused past 10 + 2 + (1 << 20) bytes.
constexpr char kDropboxResult[] = "Dropbox-API-Result: {\"name\": \"a.db\", \"size\": 10, \"rev\": \"r1\"}\r\n";

// Copies exactly Size() bytes from the stream's memory into a string, so whole contents can be
// compared. A stream holding "kept" and then kContent yields the 14-character "kept0123456789".
std::string Text(TMemoryStream& stream) {
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(stream.Size()));
}

// Adds up the recorded sleeps in milliseconds. Tests then check the total wait however it was
// split: {200, 200} gives 400.
std::uint64_t Waited(const std::vector<std::uint32_t>& sleeps) {
    std::uint64_t total = 0;
    for (const std::uint32_t sleep : sleeps) total += sleep;
    return total;
}

/// A clock whose every reading is 100 ms after the last, so that each transfer step may report.
class SteppingClock final : public TClock {
public:
    // SetClock returns the clock it replaces. It is kept so the destructor can put it back.
    // Copying is deleted so that only one object restores it.
    SteppingClock() : m_previous(SetClock(this)) {}
    ~SteppingClock() override { SetClock(m_previous); }
    SteppingClock(const SteppingClock&) = delete;
    SteppingClock& operator=(const SteppingClock&) = delete;

    // Every reading moves time on by 100 ms: the first call returns 1100, the next 1200. Sleep
    // does nothing, so time passes only when the clock is read.
    std::uint64_t TickCount64() override { return m_tick += 100; }
    void Sleep(std::uint32_t) override {}
    TDateTime Now() override { return 46000.5; }

private:
    std::uint64_t m_tick = 1000;
    TClock* m_previous;
};

class HostileAnswersTest : public ::testing::Test {
protected:
    // Each test gets a fresh folder from mkdtemp, which must succeed. It is made the folder for
    // temporary streams before any drive is built.
    void SetUp() override {
        ASSERT_TRUE(InitSSL());
        std::string pattern = ::testing::TempDir() + "qvhostileXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        TTempStream::SetTempFolder(m_folder);
        endpoints.RedirectPort = "0";
        // The CA bundle comes from the test certificates, which is what the HTTPS servers below
        // are given (certs.good).
        endpoints.CABundle = certs.caBundle;
    }
    // Temporary streams are pointed away from the folder before it is removed. remove_all takes an
    // error_code, so a failed removal does not throw out of TearDown.
    void TearDown() override {
        TTempStream::SetTempFolder("");
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Both Dropbox URLs go to the one test server. An access token is set before the drive is
    // returned, so requests go out with it.
    std::unique_ptr<TDropBoxDrive> Dropbox(const HostileHttpServer& server) {
        test::PointDropboxAt(endpoints, server.Url(), server.Url());
        auto drive = std::make_unique<TDropBoxDrive>(endpoints);
        drive->OAuth().SetAccessToken("token");
        return drive;
    }

    // A reference to the object returned by Get, used by every test of the fixture.
    const test::TestCertificates& certs = test::TestCertificates::Get();
    TCloudEndpoints endpoints;
    std::string m_folder;
};

// ---------------------------------------------------------------------------------------------
// Downloads cut short

TEST_F(HostileAnswersTest, DownloadCutAnywhereIsTriedAgainIntoTheEmptiedStream) {
    const std::string result = kDropboxResult;
    const std::string full = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + result + "\r\n" + kContent;
    // Each first answer sends part of a valid download answer and then ends the connection. The
    // cuts fall in the head, in a sized body, in a body ended by the close and in a chunked body;
    // the last case resets instead of closing. Only the first connection gets one of these.
    const struct {
        const char* name;
        std::function<void(HostileConnection&)> firstAnswer;
    } cuts[] = {
        {"in the head", [](HostileConnection& c) { c.Send("HTTP/1.1 200 OK\r\nDropbox-API-Res"), c.Cut(); }},
        {"in a sized body",
         [&](HostileConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + result + "\r\n01234"), c.Cut();
         }},
        {"in a body that runs to the close",
         [&](HostileConnection& c) { c.Send("HTTP/1.1 200 OK\r\n" + result + "\r\n01234"), c.Cut(); }},
        {"in a chunked body",
         [&](HostileConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + result + "\r\n5\r\n01234\r\n"), c.Cut();
         }},
        {"reset in the body",
         [&](HostileConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + result + "\r\n01234"), c.Reset();
         }},
    };
    // Every cut is tried over plain HTTP (no certificate) and over HTTPS (certs.good).
    for (const bool tls : {false, true}) {
        for (const auto& cut : cuts) {
            SCOPED_TRACE(std::string(cut.name) + (tls ? " (HTTPS)" : " (HTTP)"));
            HostileHttpServer server(
                [&](HostileConnection& c) {
                    // Index numbers this server's connections from 0. Connection 0 gets the cut
                    // and every later one the full answer.
                    if (c.Index() == 0)
                        cut.firstAnswer(c);
                    else
                        c.Send(full);
                },
                tls ? &certs.good : nullptr);
            // ScopedFakeClock records sleeps in fake.clock.sleeps. Here exactly one 200 ms wait is
            // expected between the two attempts.
            ScopedFakeClock fake;
            auto drive = Dropbox(server);
            TMemoryStream stream;
            // "kept" is written before the download. The expected "kept" + kContent shows that the
            // retry drops only the partial bytes of the failed attempt, such as "01234". Bytes
            // that were in the stream before the download are kept.
            stream.WriteBuffer("kept", 4);
            // DownloadStream returns the body's size, 10, not the stream's size of 14.
            EXPECT_EQ(drive->DownloadStream("/a.db", stream), 10);
            EXPECT_EQ(Text(stream), std::string("kept") + kContent);
            EXPECT_EQ(server.Connections(), 2u);
            EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>{200});
        }

        // A connection cut every time gives up after the third attempt.
        SCOPED_TRACE(tls ? "always cut (HTTPS)" : "always cut (HTTP)");
        // Every connection gets 5 of the 10 body bytes and is then cut, so no attempt can succeed.
        HostileHttpServer server(
            [&](HostileConnection& c) {
                c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + result + "\r\n01234");
                c.Cut();
            },
            tls ? &certs.good : nullptr);
        ScopedFakeClock fake;
        auto drive = Dropbox(server);
        TMemoryStream stream;
        const std::string message = FailureOf([&] { drive->DownloadStream("/a.db", stream); });
        // Over HTTPS the failure is reported as the TLS cut message. Over HTTP the message names
        // the 5 of 10 bytes sent against Content-Length 10.
        EXPECT_EQ(message, tls ? std::string("SSL error: ") + res::blocksocket::sTlsCut
                               : std::string("HTTP error: The connection closed after 5 of 10 bytes of the "
                                             "answer's body."));
        // Three attempts with two waits of 200 ms each between them, and then the failure.
        EXPECT_EQ(server.Connections(), 3u);
        EXPECT_EQ(fake.clock.sleeps, (std::vector<std::uint32_t>{200, 200}));
        // The stream started empty, and after the last failed attempt none of the partial bytes
        // remain.
        EXPECT_EQ(stream.Size(), 0);
    }
}

/// A Google Drive whose media answers (and, when given, its file listings) the test plays
/// itself; every other request goes to the fake service.
class GoogleMedia {
public:
    // Routes each request by its text. Any request containing "alt=media" is counted and handed to
    // the media handler. A GET of "/drive/v3/files?" goes to the listing handler if one was given.
    // Everything else is forwarded to the FakeGoogleDrive's port.
    explicit GoogleMedia(std::function<void(HostileConnection&)> media,
                         std::function<void(HostileConnection&)> listing = nullptr)
        : server([this, media = std::move(media), listing = std::move(listing)](HostileConnection& c) {
              if (c.Request().find("alt=media") != std::string::npos) {
                  ++mediaRequests;
                  media(c);
              } else if (listing && c.Request().rfind("GET /drive/v3/files?", 0) == 0) {
                  listing(c);
              } else {
                  c.ForwardTo(google.Port());
              }
          }) {
        // The file's path starts with the same name that Drive() sets as AppName, and the tests
        // download "/x.db".
        google.PutFile("Quorvane/x.db", kContent);
    }

    /// A drive of this service, connected.
    std::unique_ptr<TGoogleDrive> Drive(TCloudEndpoints& endpoints) {
        // Every request of the drive goes through the routing server above. OnOpenUrl throws, so
        // any attempt to open a browser ends the test with an exception. Connect runs here, before
        // the drive is returned, so its requests already reach the handlers.
        endpoints.Google.ApiUrl = server.Url();
        endpoints.Google.ClientId = "client-id-1";
        auto drive = std::make_unique<TGoogleDrive>(endpoints);
        drive->AppName = "Quorvane";
        drive->OAuth().SetAccessToken(google.AccessToken());
        drive->OnOpenUrl = [](TWebDrive&, const std::string&) -> bool { throw std::logic_error("no browser here"); };
        drive->Connect();
        return drive;
    }

    // Declared before server, so google is built before the handler can reach it through this, and
    // destroyed after server.
    std::atomic<int> mediaRequests{0};
    test::FakeGoogleDrive google;
    // The routing server, last of the three members.
    HostileHttpServer server;
};

// The first media request gets 4 of 10 body bytes and a cut; the second is forwarded and serves
// the whole file. The fake clock is made after Drive(), so only the download's waits are recorded.
TEST_F(HostileAnswersTest, GoogleDownloadCutInTheBodyIsTriedAgain) {
    std::atomic<int> served{0};
    GoogleMedia service([&](HostileConnection& c) {
        if (served++ == 0) {
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
            c.Cut();
        } else {
            // service is named inside its own initializer. This works because the lambda runs only
            // when a request arrives, after construction has finished.
            c.ForwardTo(service.google.Port());
        }
    });
    auto drive = service.Drive(endpoints);
    ScopedFakeClock fake;
    TMemoryStream stream;
    EXPECT_EQ(drive->DownloadStream("/x.db", stream), 10);
    EXPECT_EQ(Text(stream), kContent);
    EXPECT_EQ(service.mediaRequests.load(), 2);
    EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>{200});
}

// ---------------------------------------------------------------------------------------------
// Answers that ask us to come back later

TEST_F(HostileAnswersTest, RetryAfterInSecondsOrAsADateDecidesTheWait) {
    // A date is measured from the answer's Date (the service's clock), else from ours; the
    // 1, 2, 4 s back-off only when there is no usable Retry-After; never longer than a minute.
    const std::string full =
        std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n") + kDropboxResult + "\r\n" + kContent;
    // The Date header the answer carries. Date-based waits are measured from it: Retry-After
    // 08:50:07 gives 30 s, 08:49:47 gives 10 s and 08:49:39 gives 2 s, hence 30000, 10000 and
    // 2000. Without a Date, a past time gives 0 and a far time is capped at 60000. Huge seconds
    // are capped at 60000. An unreadable value or a missing Retry-After falls back to 1000.
    const std::string served = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    const struct {
        const char* name;
        const char* status;
        std::string headers;
        std::uint64_t waited;
    } cases[] = {
        {"503, seconds", "503 Service Unavailable", "Retry-After: 5\r\n", 5000},
        {"429, seconds", "429 Too Many Requests", "Retry-After: 7\r\n", 7000},
        {"429, IMF-fixdate", "429 Too Many Requests", served + "Retry-After: Sun, 06 Nov 1994 08:50:07 GMT\r\n", 30000},
        {"503, RFC 850 date", "503 Service Unavailable", served + "Retry-After: Sunday, 06-Nov-94 08:49:47 GMT\r\n",
         10000},
        {"429, asctime date", "429 Too Many Requests", served + "Retry-After: Sun Nov  6 08:49:39 1994\r\n", 2000},
        {"503, date in the past by our clock", "503 Service Unavailable",
         "Retry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0},
        {"429, date far ahead by our clock", "429 Too Many Requests", "Retry-After: Fri, 31 Dec 9999 23:59:59 GMT\r\n",
         60000},
        {"429, huge seconds", "429 Too Many Requests", "Retry-After: 99999999999999999999999\r\n", 60000},
        {"503, unreadable", "503 Service Unavailable", "Retry-After: in a while\r\n", 1000},
        {"429, without Retry-After", "429 Too Many Requests", "", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first connection gets the case's status and headers. Each headers string ends
        // in "\r\n", and the extra "\r\n" closes the head.
        HostileHttpServer server([&](HostileConnection& connection) {
            if (connection.Index() == 0)
                connection.Send(std::string("HTTP/1.1 ") + c.status + "\r\nContent-Length: 0\r\n" + c.headers + "\r\n");
            else
                connection.Send(full);
        });
        ScopedFakeClock fake;
        auto drive = Dropbox(server);
        TMemoryStream stream;
        EXPECT_EQ(drive->DownloadStream("/a.db", stream), 10);
        EXPECT_EQ(Text(stream), kContent);
        EXPECT_EQ(server.Connections(), 2u);
        // The total is compared, not the single sleeps, so the test holds however the wait is
        // split.
        EXPECT_EQ(Waited(fake.clock.sleeps), c.waited);
    }

    // A 503 that does not say when to come back fails at once, as before.
    HostileHttpServer server([](HostileConnection& connection) {
        connection.Send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    });
    ScopedFakeClock fake;
    auto drive = Dropbox(server);
    TMemoryStream stream;
    EXPECT_NE(FailureOf([&] { drive->DownloadStream("/a.db", stream); }).find("503"), std::string::npos);
    EXPECT_EQ(server.Connections(), 1u);
    EXPECT_TRUE(fake.clock.sleeps.empty());
}

// Retry-After: 3 on the first media answer gives waits of 3000 ms in all, then the forwarded
// second request succeeds.
TEST_F(HostileAnswersTest, GoogleRetriesA503WithRetryAfter) {
    std::atomic<int> served{0};
    GoogleMedia service([&](HostileConnection& c) {
        if (served++ == 0)
            c.Send("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 3\r\nContent-Length: 0\r\n\r\n");
        else
            c.ForwardTo(service.google.Port());
    });
    auto drive = service.Drive(endpoints);
    ScopedFakeClock fake;
    TMemoryStream stream;
    EXPECT_EQ(drive->DownloadStream("/x.db", stream), 10);
    EXPECT_EQ(Text(stream), kContent);
    EXPECT_EQ(service.mediaRequests.load(), 2);
    EXPECT_EQ(Waited(fake.clock.sleeps), 3000u);
}

/// A clock whose sleeps last longer than asked (a machine under load) and whose every cancel
/// check costs time too (a window processing its events), for the waits between retries.
class LoadedClock final : public TClock {
public:
    // Unlike SteppingClock this clock does not install itself; the test calls SetClock and
    // restores the previous clock. Reading the tick never moves it. Only Sleep (milliseconds ×
    // stretch) and Check (checkCost) do.
    LoadedClock(std::uint32_t sleepStretch, std::uint32_t costOfCheck)
        : stretch(sleepStretch), checkCost(costOfCheck) {}
    std::uint64_t TickCount64() override { return tick; }
    void Sleep(std::uint32_t milliseconds) override {
        ++sleeps;
        tick += std::uint64_t{milliseconds} * stretch;
    }
    TDateTime Now() override { return 46000.5; }
    // Not an override: the test calls it from OnCheckCanceled, so each cancel check made while the
    // drive waits costs checkCost.
    void Check() { tick += checkCost; }

    const std::uint32_t stretch;
    const std::uint32_t checkCost;
    std::uint64_t tick = 1000;
    int sleeps = 0;
};

TEST_F(HostileAnswersTest, TheWaitBeforeARetryEndsByTheClock) {
    const std::string full =
        std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n") + kDropboxResult + "\r\n" + kContent;
    const struct {
        const char* name;
        std::uint32_t stretch;
        std::uint32_t checkCost;
    } cases[] = {
        {"on time", 1, 0},
        {"sleeps three times as long", 3, 0},
        {"every check takes 150 ms", 1, 150},
    };
    // The 10 s of "Retry-After: 10", in milliseconds.
    constexpr std::uint64_t kWait = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileHttpServer server([&](HostileConnection& connection) {
            if (connection.Index() == 0)
                connection.Send("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n");
            else
                connection.Send(full);
        });
        LoadedClock clock(c.stretch, c.checkCost);
        // SetClock returns the clock it replaces, and it is restored right after the download.
        TClock* previous = SetClock(&clock);
        auto drive = Dropbox(server);
        // Each cancel check moves the clock by checkCost: 0 in the first two cases, 150 ms in the
        // last.
        drive->OnCheckCanceled = [&](TWebDrive&) { clock.Check(); };
        const std::uint64_t start = clock.tick;
        TMemoryStream stream;
        EXPECT_EQ(drive->DownloadStream("/a.db", stream), 10);
        SetClock(previous);
        EXPECT_EQ(server.Connections(), 2u);
        // Over when the clock has passed the wait, within one step of it.
        const std::uint64_t elapsed = clock.tick - start;
        EXPECT_GE(elapsed, kWait);
        EXPECT_LT(elapsed, kWait + 100 * c.stretch + c.checkCost);
    }
}

// ---------------------------------------------------------------------------------------------
// Answers without bounds

TEST_F(HostileAnswersTest, DropboxAnswersAreBounded) {
    // A download may be its metadata's size and a margin, however much the server sends.
    {
        // The server sends the metadata with size 10 and then a body that does not end. The limit
        // in the message is 10 + 2 + 1048576 = 1048588 bytes. It is reached on the first
        // connection, and nothing is left in the stream.
        HostileHttpServer server([](HostileConnection& c) { test::EndlessBody(c, false, kDropboxResult); });
        auto drive = Dropbox(server);
        TMemoryStream stream;
        EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/a.db", stream); }),
                  Format(std::string("HTTP error: ") + res::httpsend::sBodyTooLarge, 10 + 2 + (1 << 20)));
        EXPECT_EQ(server.Connections(), 1u) << "no retry";
        EXPECT_EQ(stream.Size(), 0);
    }
    // A metadata answer is JSON of a few hundred bytes.
    {
        // A metadata request answered with 1 GiB of JSON fails at the default body limit. Fewer
        // than 64 MiB sent shows that the client stopped reading long before the server was done.
        HostileHttpServer server([](HostileConnection& c) { test::HugeJson(c, std::int64_t{1} << 30); });
        auto drive = Dropbox(server);
        EXPECT_EQ(FailureOf([&] { drive->GetFileInfo("/a.db"); }),
                  Format(std::string("HTTP error: ") + res::httpsend::sBodyTooLarge, THTTPSend::kDefaultMaxBodySize));
        EXPECT_LT(server.BytesSent(), std::int64_t{64} << 20);
    }
}

TEST_F(HostileAnswersTest, CancelStopsABodyOfUnknownLength) {
    // SteppingClock moves 100 ms per reading, so each read of the body can report progress. A body
    // of unknown length reports a total of 0. The third report throws, and that exception's
    // message is the failure, after one connection.
    HostileHttpServer server([](HostileConnection& c) { test::EndlessBody(c, true); });
    auto drive = Dropbox(server);
    SteppingClock clock;
    std::vector<std::int64_t> totals;
    drive->OnProgress = [&](TWebDrive&, const std::string& name, std::int64_t done, std::int64_t total) {
        EXPECT_EQ(name, "a.db");
        EXPECT_GT(done, 0);
        totals.push_back(total);
        if (totals.size() == 3) throw Exception("Canceled by the user.");
    };
    TMemoryStream stream;
    EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/a.db", stream); }), "Canceled by the user.");
    EXPECT_EQ(totals, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(server.Connections(), 1u) << "a cancel is not tried again";
}

// A database on a slow link takes longer than the transfer's limit; it may, as long as it moves.
TEST_F(HostileAnswersTest, SlowLinkDownloadRunsPastTheTransferDeadline) {
    // 16 pieces of 64 KiB give 1048576 bytes. Sent 100 ms apart, they take about 1.6 s. The
    // download must still succeed on one connection with TransferDeadline set to 600.
    constexpr int kPieces = 16;
    const std::string piece = std::string(1 << 16, 'd');
    HostileHttpServer server([&](HostileConnection& c) {
        const std::int64_t size = std::int64_t{kPieces} << 16;
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
               "\r\nDropbox-API-Result: {\"name\": \"a.db\", \"size\": " + std::to_string(size) + "}\r\n\r\n");
        for (int i = 0; i < kPieces; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Send returns false once it can no longer send, and the handler then stops.
            if (!c.Send(piece)) return;
        }
    });
    auto drive = Dropbox(server);
    drive->TransferDeadline = 600;
    TMemoryStream stream;
    EXPECT_EQ(drive->DownloadStream("/a.db", stream), std::int64_t{kPieces} << 16);
    EXPECT_EQ(server.Connections(), 1u);
}

// What ends a transfer is a stretch of time in which it does not move: a server gone silent in
// the middle of the body, or one that sends a byte now and then.
TEST_F(HostileAnswersTest, TransferThatStopsMovingEndsAtTheStallLimit) {
    const std::string piece = std::string(1 << 16, 'd');
    const struct {
        const char* name;
        std::function<void(HostileConnection&)> answer;
        // After ten 64 KiB pieces, the first case has delivered 655360 bytes (10 << 16) before it
        // drips. The second case needs no minimum.
        std::int64_t atLeast;  // body bytes that arrived before the transfer was given up
    } cases[] = {
        {"silent in the middle of the body",
         [&](HostileConnection& c) {
             c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n"
                    "Dropbox-API-Result: {\"name\": \"a.db\", \"size\": 2000000}\r\n\r\n");
             // Longer in all than the limit, so that only a limit on the silence lets it come.
             for (int i = 0; i < 10; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 if (!c.Send(piece)) return;
             }
             c.Drip("x", 5000);
         },
         10 << 16},
        {"a byte now and then", [](HostileConnection& c) { test::SlowDrip(c, std::string(200, 'x'), 20); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileHttpServer server(c.answer);
        auto drive = Dropbox(server);
        drive->TransferDeadline = 600;
        TMemoryStream stream;
        // Both cases end with the sStalled message formatted with 1. No second connection is made
        // for either.
        EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/a.db", stream); }),
                  Format(std::string("HTTP error: ") + res::httpsend::sStalled, 1));
        // BodyReceived still reports the bytes read before the transfer was given up.
        EXPECT_GE(drive->Http().BodyReceived(), c.atLeast);
        EXPECT_EQ(server.Connections(), 1u) << "a transfer that stalled is not sent again";
    }
}

TEST_F(HostileAnswersTest, GoogleAnswersAreBounded) {
    // Without a size from the metadata, a download may reach the drive's cap.
    {
        // Google's media answer carries no size, so MaxDownloadSize of 1 MiB alone bounds it. The
        // failure names 1048576, and there is one media request, with no retry.
        GoogleMedia service([](HostileConnection& c) { test::EndlessBody(c, false); });
        auto drive = service.Drive(endpoints);
        drive->MaxDownloadSize = 1 << 20;
        TMemoryStream stream;
        EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/x.db", stream); }),
                  Format(std::string("HTTP error: ") + res::httpsend::sBodyTooLarge, 1 << 20));
        EXPECT_EQ(service.mediaRequests.load(), 1);
    }
    // A listing is JSON, bounded like any answer that is no download (the token check is one).
    {
        // The media handler is never needed: the listing made during Connect gets 1 GiB of JSON.
        // So service.Drive() itself fails, at the default body limit.
        GoogleMedia service([](HostileConnection&) {},
                            [](HostileConnection& c) { test::HugeJson(c, std::int64_t{1} << 30); });
        EXPECT_EQ(FailureOf([&] { service.Drive(endpoints); }),
                  Format(std::string("HTTP error: ") + res::httpsend::sBodyTooLarge, THTTPSend::kDefaultMaxBodySize));
        EXPECT_LT(service.server.BytesSent(), std::int64_t{64} << 20);
    }
}

// ---------------------------------------------------------------------------------------------
// Error answers

// An error page of many megabytes in answer to a download is read no further than an answer that
// is no download, and the user is shown only its start.
TEST_F(HostileAnswersTest, ErrorAnswerToADownloadIsReadOnlyUpToTheAnswerLimit) {
    // A 64 MiB HTML page: the line is repeated until it reaches at least 64 MiB, then cut to
    // exactly that size. Sent chunked, it goes as a single chunk whose size is printed in hex by
    // %zx.
    constexpr std::int64_t kPage = std::int64_t{64} << 20;
    constexpr std::int64_t kLimit = 100000;
    std::string page;
    while (static_cast<std::int64_t>(page.size()) < kPage) page += "<p>Something went wrong on our side.</p>\n";
    page.resize(static_cast<std::size_t>(kPage));
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "sized");
        HostileHttpServer server([&](HostileConnection& c) {
            std::string head = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n";
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx", page.size());
                // The && chain stops sending as soon as one Send fails.
                c.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n") && c.Send(page) &&
                    c.Send("\r\n0\r\n\r\n");
            } else {
                c.Send(head + "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n") && c.Send(page);
            }
        });
        auto drive = Dropbox(server);
        // With MaxAnswerSize at 100000, exactly 100000 body bytes are read. The message shows the
        // status line and the page's first 400 bytes plus "...".
        drive->MaxAnswerSize = kLimit;
        ScopedFakeClock fake;
        TMemoryStream stream;
        const std::string message = FailureOf([&] { drive->DownloadStream("/a.db", stream); });
        ASSERT_LT(message.size(), 1000u) << "a message of " << message.size() << " bytes";
        EXPECT_EQ(message, "Internal Server Error (HTTP error: 500)\n" + page.substr(0, 400) + "...");
        EXPECT_EQ(drive->Http().BodyReceived(), kLimit);
        EXPECT_LT(server.BytesSent(), kPage) << "the client read the page to its end";
        EXPECT_EQ(stream.Size(), 0);
    }
}

// The service's refusal says "slow down", but its padding is far larger than any answer may be:
// it is neither read whole nor taken for a rate limit.
TEST_F(HostileAnswersTest, GoogleReadsNoMoreOfALargeRefusalThanTheAnswerLimit) {
    // A JSON refusal that names a rate limit, padded with spaces to 64 MiB − 1 and closed with '}'
    // to exactly 64 MiB.
    constexpr std::size_t kSize = std::size_t{64} << 20;
    constexpr std::int64_t kLimit = 100000;
    std::string refusal =
        R"({"error": {"code": 403, "message": "Rate Limit Exceeded", "errors": [{"reason": "rateLimitExceeded"}])";
    refusal.resize(kSize - 1, ' ');
    refusal += '}';
    GoogleMedia service([&](HostileConnection& c) {
        c.Send("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(refusal.size()) + "\r\n\r\n") &&
            c.Send(refusal);
    });
    auto drive = service.Drive(endpoints);
    drive->MaxAnswerSize = kLimit;
    ScopedFakeClock fake;
    TMemoryStream stream;
    const std::string message = FailureOf([&] { drive->DownloadStream("/x.db", stream); });
    ASSERT_LT(message.size(), 1000u) << "a message of " << message.size() << " bytes";
    // Only the status shows, without the service's message, because at most 100000 of the 64 MiB
    // were read. One media request shows that no rate-limit retry was made.
    EXPECT_EQ(message, "Forbidden (HTTP error: 403)");
    EXPECT_LE(drive->Http().BodyReceived(), kLimit);
    EXPECT_EQ(service.mediaRequests.load(), 1);
}

// Whatever an error answer carries (its body, the service's message), the user sees a few hundred
// bytes of it, cut between characters.
TEST_F(HostileAnswersTest, TextsFromErrorAnswersAreCut) {
    // 399 bytes are 133 whole 3-byte characters. The 400-byte cut would split the 134th, so the
    // text is cut back to 399: this is euros133.
    std::string euros;  // 3 bytes each: 400 bytes end inside the 134th
    for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";
    // 400 bytes are exactly 200 of these 2-byte characters, so the cut falls between characters as
    // it is.
    std::string umlauts;  // 2 bytes each: 400 bytes end after the 200th
    for (int i = 0; i < 1000; ++i) umlauts += "\xC3\xBC";
    // Builds a handler that sends the status line and the body with its exact Content-Length. It
    // captures copies, so the handler does not depend on the caller's strings.
    const auto answer = [](const std::string& statusLine, const std::string& body) {
        return [=](HostileConnection& c) {
            c.Send("HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                   body);
        };
    };
    const auto euros133 = euros.substr(0, 399) + "...";
    // One fake clock for all the blocks below.
    ScopedFakeClock fake;

    {
        SCOPED_TRACE("Dropbox: a text body");
        HostileHttpServer server(answer("503 Service Unavailable", euros));
        auto drive = Dropbox(server);
        TMemoryStream stream;
        EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/a.db", stream); }),
                  "Service Unavailable (HTTP error: 503)\n" + euros133);
    }
    {
        SCOPED_TRACE("Dropbox: a body of just the length shown");
        // A body of exactly 400 bytes is shown whole, with no "...".
        HostileHttpServer server(answer("503 Service Unavailable", std::string(400, 'q')));
        auto drive = Dropbox(server);
        TMemoryStream stream;
        EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/a.db", stream); }),
                  "Service Unavailable (HTTP error: 503)\n" + std::string(400, 'q'));
    }
    {
        SCOPED_TRACE("Dropbox: a reason phrase of 60,000 bytes");
        std::string reason;
        for (int i = 0; i < 20000; ++i) reason += "\xE2\x82\xAC";
        // A reason phrase of 60000 bytes is cut like a body, to euros133, before " (HTTP error:
        // 500)".
        HostileHttpServer server(answer("500 " + reason, "down"));
        auto drive = Dropbox(server);
        TMemoryStream stream;
        EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/a.db", stream); }), euros133 + " (HTTP error: 500)\ndown");
    }
    {
        SCOPED_TRACE("Dropbox: the user_message of a conflict");
        HostileHttpServer server(answer(
            "409 Conflict", R"({"error": {".tag": "path", "path": {".tag": "malformed_path"}}, "user_message": ")" +
                                umlauts + "\"}"));
        auto drive = Dropbox(server);
        // For this conflict the message is the user_message alone, cut at 400 bytes, without a
        // status line.
        EXPECT_EQ(FailureOf([&] { drive->GetFileInfo("/a.db"); }), umlauts.substr(0, 400) + "...");
    }
    {
        SCOPED_TRACE("Google: the service's error message");
        // Google's JSON error message is cut to the same 399 bytes as the Dropbox body.
        GoogleMedia service(
            answer("500 Internal Server Error", R"({"error": {"code": 500, "message": ")" + euros + "\"}}"));
        auto drive = service.Drive(endpoints);
        TMemoryStream stream;
        EXPECT_EQ(FailureOf([&] { drive->DownloadStream("/x.db", stream); }),
                  "Internal Server Error (HTTP error: 500)\n" + euros133);
    }
}

// A token answer of 1 GiB of JSON makes RefreshAccessToken return false rather than throw. Fewer
// than 64 MiB sent shows the client stopped reading it.
TEST_F(HostileAnswersTest, TokenAnswerIsBounded) {
    HostileHttpServer server([](HostileConnection& c) { test::HugeJson(c, std::int64_t{1} << 30); });
    TOAuth2 oauth;
    oauth.TokenBaseUrl = server.Url();
    oauth.ClientId = "client-id-1";
    oauth.SetRefreshToken("refresh");
    EXPECT_FALSE(oauth.RefreshAccessToken());
    EXPECT_LT(server.BytesSent(), std::int64_t{64} << 20) << "the answer was read far past the limit";
}

}  // namespace
}  // namespace qv
