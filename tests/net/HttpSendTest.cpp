#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Format.h"
#include "net/HttpResponse.h"
#include "net/HttpSend.h"
#include "net/SSLUtils.h"
#include "net/synautil2.h"
#include "tests/support/HostileHttpServer.h"
#include "tests/support/HttplibRunner.h"
#include "tests/support/RawHttpServer.h"
#include "tests/support/TestCertificates.h"

namespace qv {
namespace {

using test::HttplibRunner;
using test::RawHttpServer;
using test::RawStep;

// ---------------------------------------------------------------------------------------------
// The response parser on its own

struct TParsed {
    bool done = false;
    bool failed = false;
    std::string error;
    int status = 0;
    std::string reason;
    std::vector<std::string> headers;
    std::int64_t contentLength = -1;
    std::string body;
    std::size_t consumed = 0;
};

/// Feeds the pieces in order, then the end of the connection when close is set.
TParsed Parse(const std::vector<std::string_view>& pieces, bool close = true, bool noBody = false) {
    TParsed out;
    bool headersSeen = false;
    THttpResponseParser parser([&](const char* data, std::size_t count) {
        EXPECT_TRUE(headersSeen) << "body bytes before OnHeaders";
        out.body.append(data, count);
    });
    parser.OnHeaders = [&] { headersSeen = true; };
    parser.Reset(noBody);
    for (const std::string_view piece : pieces) out.consumed += parser.Feed(piece.data(), piece.size());
    if (close) parser.Finish();
    out.done = parser.Done();
    out.failed = parser.Failed();
    out.error = parser.Error();
    out.status = parser.StatusCode();
    out.reason = parser.Reason();
    out.headers = parser.Headers();
    out.contentLength = parser.ContentLength();
    EXPECT_EQ(parser.BodyReceived(), static_cast<std::int64_t>(out.body.size()));
    return out;
}

struct TGoodAnswer {
    std::string bytes;
    int status;
    std::string reason;
    std::vector<std::string> headers;
    std::string body;
};

TEST(HttpResponseParser, AnswerSplitAnywhereReadsTheSame) {
    const std::string chunk31(31, 'q');
    const std::vector<TGoodAnswer> answers = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
         200,
         "OK",
         {"Content-Type: text/plain", "Content-Length: 5"},
         "hello"},
        // Chunk extensions, a blank before the line end, trailers.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\nA \r\n, world!!!\r\n"
         "0\r\nX-Trailer: t\r\n\r\n",
         200,
         "OK",
         {"Transfer-Encoding: chunked"},
         "hello, world!!!"},
        // Bare line feeds, and a body that runs to the end of the connection.
        {"HTTP/1.0 200 Fine Thanks\nServer: x\n\nbody to the end",
         200,
         "Fine Thanks",
         {"Server: x"},
         "body to the end"},
        // An interim answer first; no reason phrase; a folded header.
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201\r\nX-Long: a\r\n  b\r\nContent-Length: 0\r\n\r\n",
         201,
         "",
         {"X-Long: a b", "Content-Length: 0"},
         ""},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0001F\r\n" + chunk31 + "\r\n0\r\n\r\n",
         200,
         "OK",
         {"Transfer-Encoding: Chunked"},
         chunk31},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\ncontent-length: 3\r\n\r\nabc",
         200,
         "OK",
         {"Content-Length: 3, 3", "content-length: 3"},
         "abc"},
        // Transfer-Encoding wins over Content-Length.
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: identity, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         200,
         "OK",
         {"Content-Length: 100", "Transfer-Encoding: identity, chunked"},
         "abc"},
    };
    for (const TGoodAnswer& answer : answers) {
        SCOPED_TRACE(answer.bytes);
        const std::string_view all(answer.bytes);
        for (std::size_t split = 0; split <= all.size(); ++split) {
            const TParsed parsed = Parse({all.substr(0, split), all.substr(split)});
            ASSERT_TRUE(parsed.done) << "split at " << split << ": " << parsed.error;
            EXPECT_EQ(parsed.status, answer.status);
            EXPECT_EQ(parsed.reason, answer.reason);
            EXPECT_EQ(parsed.headers, answer.headers);
            EXPECT_EQ(parsed.body, answer.body);
        }
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
        const TParsed byByte = Parse(bytes);
        EXPECT_TRUE(byByte.done);
        EXPECT_EQ(byByte.body, answer.body);
    }
}

TEST(HttpResponseParser, StopsAtTheEndOfASizedOrEmptyAnswer) {
    const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    TParsed parsed = Parse({sized + "NEXT"}, false);
    EXPECT_TRUE(parsed.done);
    EXPECT_EQ(parsed.consumed, sized.size());
    EXPECT_EQ(parsed.contentLength, 5);

    // No body after HEAD, 204 and 304, whatever Content-Length says: the parser must not wait.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    parsed = Parse({head + "xx"}, false, true);
    EXPECT_TRUE(parsed.done);
    EXPECT_EQ(parsed.consumed, head.size());
    EXPECT_EQ(parsed.contentLength, 100);
    for (const char* status : {"204 No Content", "304 Not Modified"}) {
        const std::string answer = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 7\r\n\r\n";
        parsed = Parse({answer + "garbage"}, false);
        EXPECT_TRUE(parsed.done) << status;
        EXPECT_EQ(parsed.consumed, answer.size());
        EXPECT_EQ(parsed.body, "");
    }
}

struct TBadAnswer {
    std::string bytes;
    const char* error;
};

TEST(HttpResponseParser, MalformedAnswersFailWithTheirReason) {
    using namespace res::httpresponse;
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const std::vector<TBadAnswer> answers = {
        {"HTTP/1.1 20 OK\r\n", sBadStatusLine},
        {"HTTP/1.1 2000 OK\r\n", sBadStatusLine},
        {"HTTP/1.1 099 Low\r\n", sBadStatusLine},
        {"HTTP/11 200 OK\r\n", sBadStatusLine},
        {"ICY 200 OK\r\n\r\n", sBadStatusLine},
        {"\r\n", sBadStatusLine},
        {ok + "NoColon\r\n\r\n", sBadHeaderLine},
        {ok + "Bad Name: x\r\n\r\n", sBadHeaderLine},
        {ok + ": no name\r\n\r\n", sBadHeaderLine},
        {ok + " folded first\r\n\r\n", sBadHeaderLine},
        // A name is a token, as the server reads requests: a control byte is no blank to drop.
        {ok + "Content-Length\v: 5\r\n\r\nhello", sBadHeaderLine},
        {ok + "Content-Length\f: 5\r\n\r\nhello", sBadHeaderLine},
        {ok + "Content-Length\x01: 5\r\n\r\nhello", sBadHeaderLine},
        {ok + "Content-Length\x1f: 5\r\n\r\nhello", sBadHeaderLine},
        {ok + "\vContent-Length: 5\r\n\r\nhello", sBadHeaderLine},
        {ok + "Content-Length: 12a\r\n\r\n", sBadContentLength},
        {ok + "Content-Length: -1\r\n\r\n", sBadContentLength},
        {ok + "Content-Length:\r\n\r\n", sBadContentLength},
        {ok + "Content-Length: 1, 2\r\n\r\n", sBadContentLength},
        {ok + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", sBadContentLength},
        {ok + "Content-Length: 1000000000000000000\r\n\r\n", sBadContentLength},
        {ok + "Transfer-Encoding: gzip\r\n\r\n", sBadTransferEncoding},
        {ok + "Transfer-Encoding: chunked, gzip\r\n\r\n", sBadTransferEncoding},
        {ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", sBadTransferEncoding},
        {chunked + "zz\r\n", sBadChunkSize},
        {chunked + "\r\n", sBadChunkSize},
        {chunked + " 5\r\n", sBadChunkSize},
        {chunked + "5 x\r\n", sBadChunkSize},
        {chunked + "-5\r\n", sBadChunkSize},
        {chunked + "1000000000000000\r\n", sBadChunkSize},
        {chunked + "FFFFFFFFFFFFFFFFFF\r\n", sBadChunkSize},
        {chunked + "5;" + std::string(5000, 'e') + "\r\n", sBadChunkSize},
        {chunked + "3\r\nabcXX\r\n", sBadChunkEnd},
        {chunked + "3\r\nabc\rX", sBadChunkEnd},
        {ok + "X-Big: " + std::string(THttpResponseParser::kMaxHeaderBytes, 'a') + "\r\n\r\n", sHeadersTooLarge},
        {ok + std::string(THttpResponseParser::kMaxHeaderBytes, 'a'), sHeadersTooLarge},
    };
    for (const TBadAnswer& answer : answers) {
        SCOPED_TRACE(answer.bytes.substr(0, 80));
        const TParsed parsed = Parse({answer.bytes}, false);
        EXPECT_TRUE(parsed.failed);
        EXPECT_EQ(parsed.error, answer.error);
    }
    // Many header lines, each small, are bounded too.
    std::string many = ok;
    while (many.size() <= THttpResponseParser::kMaxHeaderBytes) many += "X-A: b\r\n";
    EXPECT_EQ(Parse({many}, false).error, sHeadersTooLarge);
}

TEST(HttpResponseParser, EndOfConnectionCompletesOnlyABodyThatRunsToIt) {
    using namespace res::httpresponse;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        std::string bytes;
        std::string error;  // "" completes
    } cases[] = {
        {"", sClosedInHeaders},
        {"HTTP/1.1 200 OK\r\nContent-", sClosedInHeaders},
        {"HTTP/1.1 100 Continue\r\n\r\n", sClosedInHeaders},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         "The connection closed after 3 of 10 bytes of the answer's body."},
        {chunked + "5\r\nhel", sClosedInChunks},
        {chunked + "5\r\nhello", sClosedInChunks},
        {chunked + "0\r\n", sClosedInChunks},
        {"HTTP/1.1 200 OK\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const TParsed parsed = Parse({c.bytes});
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(parsed.done, c.error.empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The client against real servers

std::string Body(THTTPSend& http) {
    TTempStream& document = http.Document();
    EXPECT_EQ(document.Position(), 0);
    std::string text(static_cast<std::size_t>(document.Size()), '\0');
    document.SetPosition(0);
    document.ReadBuffer(text.data(), text.size());
    document.SetPosition(0);
    return text;
}

void SetBody(THTTPSend& http, const std::string& body) {
    http.Document().Clear();
    http.Document().WriteBuffer(body.data(), body.size());
}

std::string CheckMessage(THTTPSend& http, bool methodOk, const std::string& allowed = "") {
    try {
        CheckHttpResult(http, methodOk, allowed);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

bool HasHeader(const std::vector<std::string>& headers, const std::string& line) {
    return std::find(headers.begin(), headers.end(), line) != headers.end();
}

/// Bytes that are not text, so that a lost or doubled piece shows.
std::string Pattern(std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

/// What a handler saw, read by the test after the request.
struct TSeen {
    std::mutex mutex;
    std::vector<std::string> values;
    void Add(std::string value) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(std::move(value));
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
};

/// Large bodies go to temporary files in a folder of this test.
class HttpSendTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "qvhttpXXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        TTempStream::SetTempFolder(m_folder);
    }
    void TearDown() override {
        TTempStream::SetTempFolder("");
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    std::string m_folder;
};

TEST_F(HttpSendTest, GetCarriesHeadersBothWaysAndTheSizedBody) {
    httplib::Server server;
    TSeen seen;
    const std::string body = "{\"entries\": []}";
    server.Get("/files/list", [&](const httplib::Request& request, httplib::Response& response) {
        seen.Add(request.get_header_value("X-Probe"));
        seen.Add(request.get_header_value("Host"));
        response.set_header("X-Answer", "42");
        response.set_content(body, "application/json");
    });
    HttplibRunner runner(server, "test server");

    THTTPSend http;
    http.Headers = {"X-Probe: probe value"};
    const bool ok = http.HTTPMethod("GET", Url(runner.Port(), "/files/list"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);
    EXPECT_EQ(CheckMessage(http, ok), "");
    EXPECT_EQ(http.ResultCode(), 200);
    EXPECT_EQ(http.ResultString(), "OK");
    EXPECT_EQ(http.DownloadSize(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(Body(http), body);
    EXPECT_TRUE(HasHeader(http.Headers, "X-Answer: 42"));
    EXPECT_TRUE(HasHeader(http.Headers, "Content-Type: application/json"));
    EXPECT_FALSE(HasHeader(http.Headers, "X-Probe: probe value"));
    const std::vector<std::string> expected{"probe value", "127.0.0.1:" + std::to_string(runner.Port())};
    EXPECT_EQ(seen.Get(), expected);
    EXPECT_EQ(http.Sock().LastError(), 0);
}

TEST_F(HttpSendTest, MethodsSendTheirBodyAndContentType) {
    httplib::Server server;
    TSeen seen;
    const auto echo = [&](const httplib::Request& request, httplib::Response& response) {
        seen.Add(request.method + "|" + request.get_header_value("Content-Type") + "|" +
                 (request.has_header("Content-Length") ? request.get_header_value("Content-Length") : "none"));
        response.status = request.method == "DELETE" ? 204 : 201;
        if (request.method != "DELETE") response.set_content(request.method + ":" + request.body, "text/plain");
    };
    server.Post("/echo", echo);
    server.Put("/echo", echo);
    server.Patch("/echo", echo);
    server.Delete("/echo", echo);
    HttplibRunner runner(server, "test server");

    const std::string binary = Pattern(1000);
    const struct {
        const char* method;
        std::string body;
        const char* mime;
        std::string expectSeen;
    } cases[] = {
        {"POST", "grant_type=refresh_token&x=1", "application/x-www-form-urlencoded",
         "POST|application/x-www-form-urlencoded|28"},
        {"PUT", binary, "application/octet-stream", "PUT|application/octet-stream|1000"},
        {"PATCH", "{\"name\":\"b\"}", "application/json", "PATCH|application/json|12"},
        // A POST without a body still says how long it is.
        {"POST", "", "", "POST||0"},
        {"DELETE", "", "", "DELETE||none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        THTTPSend http;
        SetBody(http, c.body);
        http.MimeType = c.mime;
        const bool ok = http.HTTPMethod(c.method, Url(runner.Port(), "/echo"));
        ASSERT_TRUE(ok) << CheckMessage(http, ok);
        EXPECT_EQ(http.UploadSize(), static_cast<std::int64_t>(c.body.size()));
        if (std::string(c.method) == "DELETE") {
            EXPECT_EQ(http.ResultCode(), 204);
            EXPECT_EQ(Body(http), "");
        } else {
            EXPECT_EQ(http.ResultCode(), 201);
            EXPECT_EQ(http.ResultString(), "Created");
            EXPECT_EQ(Body(http), std::string(c.method) + ":" + c.body);
        }
        EXPECT_EQ(seen.Get().back(), c.expectSeen);
    }
}

TEST_F(HttpSendTest, ChunkedBodyArrivesWhole) {
    httplib::Server server;
    const std::vector<std::string> pieces = {"first piece, ", Pattern(70000), "", "last"};
    server.Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [&](std::size_t, httplib::DataSink& sink) {
            for (const std::string& piece : pieces)
                if (!piece.empty()) sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    HttplibRunner runner(server, "test server");

    THTTPSend http;
    const bool ok = http.HTTPMethod("GET", Url(runner.Port(), "/chunked"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);
    EXPECT_EQ(http.DownloadSize(), 0);
    EXPECT_TRUE(HasHeader(http.Headers, "Transfer-Encoding: chunked"));
    std::string expected;
    for (const std::string& piece : pieces) expected += piece;
    EXPECT_EQ(Body(http), expected);
}

TEST_F(HttpSendTest, LargeBodiesTravelThroughTheFileBackedDocumentWithTotals) {
    httplib::Server server;
    TSeen seen;
    const std::string upload = Pattern(300001);
    std::string download = upload;
    std::reverse(download.begin(), download.end());
    server.Post("/big", [&](const httplib::Request& request, httplib::Response& response) {
        seen.Add(request.body == upload ? "same" : "different");
        response.set_content(download, "application/octet-stream");
    });
    HttplibRunner runner(server, "test server");

    THTTPSend http;
    SetBody(http, upload);
    struct TCall {
        THookReason reason;
        std::int64_t count;
        std::int64_t total;
    };
    std::vector<TCall> calls;
    http.Sock().OnStatus = [&](TTCPBlockSocket&, THookReason reason, const std::string& value) {
        if (reason == THookReason::HR_ReadCount)
            calls.push_back({reason, std::stoll(value), http.DownloadSize()});
        else if (reason == THookReason::HR_WriteCount)
            calls.push_back({reason, std::stoll(value), http.UploadSize()});
    };
    const bool ok = http.HTTPMethod("POST", Url(runner.Port(), "/big"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);
    EXPECT_EQ(seen.Get(), std::vector<std::string>{"same"});
    EXPECT_FALSE(http.Document().FileName().empty());
    EXPECT_EQ(Body(http), download);

    std::int64_t written = 0;
    std::int64_t read = 0;
    std::int64_t lastReadTotal = -1;
    for (const TCall& call : calls) {
        if (call.reason == THookReason::HR_WriteCount) {
            written += call.count;
            EXPECT_EQ(call.total, static_cast<std::int64_t>(upload.size()));
        } else {
            read += call.count;
            lastReadTotal = call.total;
        }
    }
    // The counts include the heads; the totals are the bodies.
    EXPECT_GT(written, static_cast<std::int64_t>(upload.size()));
    EXPECT_LT(written, static_cast<std::int64_t>(upload.size()) + 1000);
    EXPECT_GT(read, static_cast<std::int64_t>(download.size()));
    EXPECT_EQ(lastReadTotal, static_cast<std::int64_t>(download.size()));
}

struct TCancelled {};

TEST_F(HttpSendTest, AnExceptionFromTheStatusHookCancelsAndPropagates) {
    httplib::Server server;
    const std::string big = Pattern(400000);
    server.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(big, "application/octet-stream");
    });
    server.Put("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("stored", "text/plain");
    });
    HttplibRunner runner(server, "test server");

    THTTPSend http;
    std::int64_t readSoFar = 0;
    http.Sock().OnStatus = [&](TTCPBlockSocket&, THookReason reason, const std::string& value) {
        if (reason != THookReason::HR_ReadCount) return;
        readSoFar += std::stoll(value);
        if (readSoFar > 100000) throw TCancelled();
    };
    EXPECT_THROW(http.HTTPMethod("GET", Url(runner.Port(), "/big")), TCancelled);
    EXPECT_EQ(http.Sock().Handle(), -1);

    http.Sock().OnStatus = [&](TTCPBlockSocket&, THookReason reason, const std::string&) {
        if (reason == THookReason::HR_WriteCount) throw TCancelled();
    };
    SetBody(http, big);
    EXPECT_THROW(http.HTTPMethod("PUT", Url(runner.Port(), "/big")), TCancelled);
    EXPECT_EQ(http.Sock().Handle(), -1);

    // The client is fit for the next request.
    http.Sock().OnStatus = nullptr;
    http.Clear();
    const bool ok = http.HTTPMethod("GET", Url(runner.Port(), "/big"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);
    EXPECT_EQ(Body(http), big);
}

TEST_F(HttpSendTest, RequestHeadIsFramedByTheClient) {
    RawHttpServer server(
        {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), RawStep::Close()});
    const std::string port = std::to_string(server.Port());

    THTTPSend http;
    http.Headers = {"Authorization: Bearer t0k", "Content-Length: 999", "connection: keep-alive",
                    "Transfer-Encoding: chunked"};
    http.MimeType = "text/plain";
    bool ok = http.HTTPMethod("POST", server.Url("/api/v2/files?name=a b&x=\xC3\xA9#fragment"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);
    EXPECT_EQ(http.Headers, std::vector<std::string>{"Content-Length: 2"});

    http.Clear();
    http.Headers = {"Content-Type: application/json"};
    http.MimeType = "text/plain";
    SetBody(http, "{}");
    ok = http.HTTPMethod("PUT", "HTTP://127.0.0.1:" + port);
    ASSERT_TRUE(ok) << CheckMessage(http, ok);

    http.Clear();
    ok = http.HTTPMethod("GET", server.Url("/plain"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);

    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0],
              "POST /api/v2/files?name=a%20b&x=%C3%A9 HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  port +
                  "\r\n"
                  "Authorization: Bearer t0k\r\n"
                  "Content-Type: text/plain\r\n"
                  "Content-Length: 0\r\n"
                  "Connection: close\r\n\r\n");
    EXPECT_EQ(requests[1],
              "PUT / HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  port +
                  "\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}");
    EXPECT_EQ(requests[2],
              "GET /plain HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  port +
                  "\r\n"
                  "Connection: close\r\n\r\n");
}

TEST_F(HttpSendTest, UnusableRequestsFailBeforeAnyConnection) {
    RawHttpServer server({RawStep::ReadRequest(), RawStep::Close()});
    const std::string port = std::to_string(server.Port());
    const std::string badUrl = std::string("HTTP error: ") + res::httpsend::sBadUrl;
    const std::string badText = std::string("HTTP error: ") + res::httpsend::sBadRequestText;
    const struct {
        const char* method;
        std::string url;
        std::string header;
        std::string expected;
    } cases[] = {
        {"GET", "ftp://127.0.0.1:" + port + "/", "", badUrl},
        {"GET", "127.0.0.1:" + port + "/", "", badUrl},
        {"GET", "http:///path", "", badUrl},
        {"GET", "http://user:secret@127.0.0.1:" + port + "/", "", badUrl},
        {"GET", "http://127.0.0.1:99999/", "", badUrl},
        {"GET", "http://[::1/", "", badUrl},
        {"GET", "http://127.0.0.1:" + port + "/", "X-Evil: a\r\nHost: other", badText},
        {"GET /x HTTP/1.1\r\n", "http://127.0.0.1:" + port + "/", "", badText},
        {"", "http://127.0.0.1:" + port + "/", "", badText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.method);
        THTTPSend http;
        if (!c.header.empty()) http.Headers = {c.header};
        const bool ok = http.HTTPMethod(c.method, c.url);
        EXPECT_FALSE(ok);
        EXPECT_EQ(CheckMessage(http, ok), c.expected);
        EXPECT_EQ(http.Sock().LastError(), EPROTO);
    }
    EXPECT_EQ(server.Connections(), 0u);
}

struct TRawCase {
    const char* name;
    std::vector<RawStep> script;
    int timeout;
    std::string expected;
    /// The connection broke off inside the answer (worth sending again).
    bool interrupted;
    /// What of the body arrived and is kept.
    std::string partial;
};

TEST_F(HttpSendTest, BrokenAnswersEndInAClearError) {
    using namespace res::httpresponse;
    const std::string http = "HTTP error: ";
    const std::vector<TRawCase> cases = {
        {"body cut short",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), RawStep::Close()},
         5000,
         http + "The connection closed after 3 of 10 bytes of the answer's body.",
         true, "abc"},
        {"close inside the headers",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Ty"), RawStep::Close()},
         5000,
         http + sClosedInHeaders,
         true, ""},
        {"close without an answer", {RawStep::ReadRequest(), RawStep::Close()}, 5000, http + sClosedInHeaders,
         true, ""},
        {"close inside a chunked body",
         {RawStep::ReadRequest(),
          RawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n8\r\nabc"),
          RawStep::Close()},
         5000,
         http + sClosedInChunks,
         true, "helloabc"},
        // The parser fails at once; the server holding the connection must not matter.
        {"bad chunk size",
         {RawStep::ReadRequest(),
          RawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nxyz\r\n"), RawStep::Hold()},
         5000,
         http + sBadChunkSize,
         false, "hello"},
        {"header without a colon",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nBroken header\r\n\r\n"), RawStep::Hold()},
         5000,
         http + sBadHeaderLine,
         false, ""},
        {"not HTTP", {RawStep::Send("SSH-2.0-OpenSSH_9.2\r\n"), RawStep::Hold()}, 5000, http + sBadStatusLine,
         false, ""},
        {"never answers",
         {RawStep::ReadRequest(), RawStep::Hold()},
         200,
         "TCP/IP socket error 110: Connection timed out",
         false, ""},
        {"stalls inside the body",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"), RawStep::Hold()},
         200,
         "TCP/IP socket error 110: Connection timed out",
         false, "ab"},
        {"reset",
         {RawStep::ReadRequest(), RawStep::Reset()},
         5000,
         "TCP/IP socket error 104: Connection reset by peer",
         true, ""},
    };
    for (const TRawCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.script);
        THTTPSend client;
        client.Timeout = c.timeout;
        const bool ok = client.HTTPMethod("GET", server.Url("/"));
        EXPECT_FALSE(ok);
        EXPECT_EQ(CheckMessage(client, ok), c.expected);
        EXPECT_NE(client.Sock().LastError(), 0);
        EXPECT_EQ(client.Interrupted(), c.interrupted);
        // What arrived of the body stays for the caller to see, and is no more than arrived.
        EXPECT_EQ(Body(client), c.partial);
        EXPECT_EQ(client.BodyReceived(), static_cast<std::int64_t>(c.partial.size()));
    }
}

// An answer may not be larger than the client's limit, announced or sent; the caller may set the
// limit from the answer's headers.
TEST_F(HttpSendTest, AnswerBodiesAreBounded) {
    const std::string tooLarge = Format(std::string("HTTP error: ") + res::httpsend::sBodyTooLarge, 1000);
    const struct {
        const char* name;
        std::vector<RawStep> script;
        std::int64_t raisedLimit;  // set by OnHeaders when not 0
        std::string expected;      // "" succeeds
        std::int64_t kept;
    } cases[] = {
        {"announced too large",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\nabc"), RawStep::Hold()},
         0, tooLarge, 0},
        {"chunked past the limit",
         {RawStep::ReadRequest(),
          RawStep::Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') +
                        "\r\n1\r\ny\r\n"),
          RawStep::Hold()},
         0, tooLarge, 1000},
        {"up to the close, past the limit",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x')), RawStep::Hold()},
         0, tooLarge, 1000},
        {"exactly the limit",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'))},
         0, "", 1000},
        {"limit raised by the headers",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n" + std::string(1500, 'x'))},
         1500, "", 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.script);
        THTTPSend client;
        client.Timeout = 5000;
        client.MaxBodySize = 1000;
        if (c.raisedLimit != 0) client.OnHeaders = [&](THTTPSend& http) { http.MaxBodySize = c.raisedLimit; };
        const bool ok = client.HTTPMethod("GET", server.Url("/"));
        EXPECT_EQ(CheckMessage(client, ok), c.expected);
        EXPECT_EQ(client.BodyReceived(), c.kept);
        EXPECT_EQ(client.Document().Size(), c.kept);
        EXPECT_FALSE(client.Interrupted());
    }
    EXPECT_EQ(THTTPSend().MaxBodySize, 4 << 20) << "bounded unless a caller says otherwise";
}

// A server that sends a byte now and then never lets one wait time out; the request's deadline
// ends it all the same.
TEST_F(HttpSendTest, DeadlineEndsASlowDrip) {
    test::HostileHttpServer server([](test::HostileConnection& c) { test::SlowDrip(c, std::string(500, 'x'), 10); });
    THTTPSend client;
    client.Timeout = 5000;
    client.Deadline = 200;
    const bool ok = client.HTTPMethod("GET", server.Url("/"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(CheckMessage(client, ok), Format(std::string("HTTP error: ") + res::httpsend::sDeadline, 1));
    EXPECT_FALSE(client.Interrupted()) << "a request that ran out of time is not worth sending again";
    EXPECT_LT(client.BodyReceived(), 500);
}

// A caller that wants only the start of an answer (an error page) gets that start with the
// answer's status, and the rest is not waited for.
TEST_F(HttpSendTest, BodyCutAtTheLimitKeepsTheAnswer) {
    const std::string page = Pattern(3000);
    const struct {
        const char* name;
        std::string head;
        std::string body;
    } cases[] = {
        {"announced larger", "Content-Length: 3000\r\n", page},
        {"chunked past the limit", "Transfer-Encoding: chunked\r\n", "bb8\r\n" + page + "\r\n"},
        {"up to the close, past the limit", "", page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held open: a client that waited for the end would wait for its time-out.
        RawHttpServer server({RawStep::ReadRequest(),
                              RawStep::Send("HTTP/1.1 500 Internal Server Error\r\n" + c.head + "\r\n" + c.body),
                              RawStep::Hold()});
        THTTPSend client;
        client.Timeout = 20000;
        client.MaxBodySize = 1000;
        client.OnHeaders = [](THTTPSend& http) { http.CutBodyAtLimit = http.ResultCode() != 200; };
        const bool ok = client.HTTPMethod("GET", server.Url("/"));
        EXPECT_TRUE(ok) << CheckMessage(client, ok);
        EXPECT_EQ(client.ResultCode(), 500);
        EXPECT_EQ(client.BodyReceived(), 1000);
        EXPECT_EQ(Body(client), page.substr(0, 1000));
        EXPECT_FALSE(client.Interrupted());
    }
}

// A transfer is limited by the time it goes without moving, not by its whole time.
TEST_F(HttpSendTest, StallLimitEndsOnlyATransferThatStopsMoving) {
    const std::string piece = Pattern(1 << 16);
    {
        SCOPED_TRACE("steady pieces for twice the limit");
        test::HostileHttpServer server([&](test::HostileConnection& c) {
            c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(10 * piece.size()) + "\r\n\r\n");
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!c.Send(piece)) return;
            }
        });
        THTTPSend client;
        client.Timeout = 20000;
        client.Deadline = 0;
        client.StallLimit = 500;
        client.MaxBodySize = 0;
        const bool ok = client.HTTPMethod("GET", server.Url("/"));
        ASSERT_TRUE(ok) << CheckMessage(client, ok);
        EXPECT_EQ(client.BodyReceived(), 10 * static_cast<std::int64_t>(piece.size()));
    }
    {
        SCOPED_TRACE("a byte now and then");
        test::HostileHttpServer server(
            [](test::HostileConnection& c) { test::SlowDrip(c, std::string(500, 'x'), 10); });
        THTTPSend client;
        client.Timeout = 20000;
        client.Deadline = 0;
        client.StallLimit = 200;
        const bool ok = client.HTTPMethod("GET", server.Url("/"));
        EXPECT_FALSE(ok);
        EXPECT_EQ(CheckMessage(client, ok), Format(std::string("HTTP error: ") + res::httpsend::sStalled, 1));
        EXPECT_FALSE(client.Interrupted()) << "a transfer that stalled is not worth sending again";
        EXPECT_LT(client.BodyReceived(), 500);
    }
    {
        SCOPED_TRACE("an upload taken slowly but steadily");
        // 4 KiB every 20 ms through small socket buffers on both sides, so that the sending
        // itself is slow: 256 KiB take 1.3 s, and 64 KiB longer than the limit.
        constexpr std::size_t kUpload = 256 * 1024;
        int port = 0;
        const int listener = test::ListenOnLoopback("slow reader", port);
        const int smallBuffer = 4096;
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &smallBuffer, sizeof smallBuffer);
        std::atomic<std::size_t> taken{0};
        std::thread reader([&] {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 5000) <= 0) return;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            timeval wait{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::string request;
            char buffer[4096];
            for (;;) {
                const std::size_t head = request.find("\r\n\r\n");
                if (head != std::string::npos && request.size() >= head + 4 + kUpload) break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const std::size_t head = request.find("\r\n\r\n");
            if (head != std::string::npos) taken = request.size() - head - 4;
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(fd);
        });
        struct TStop {
            std::thread& thread;
            int listener;
            ~TStop() {
                if (thread.joinable()) thread.join();
                ::close(listener);
            }
        } stop{reader, listener};

        THTTPSend client;
        client.Timeout = 20000;
        client.Deadline = 0;
        client.StallLimit = 300;
        client.Sock().OnStatus = [](TTCPBlockSocket& sock, THookReason reason, const std::string&) {
            const int size = 16384;
            if (reason == THookReason::HR_Connect)
                ::setsockopt(sock.Handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        };
        SetBody(client, Pattern(kUpload));
        const bool ok = client.HTTPMethod("PUT", Url(port, "/"));
        EXPECT_TRUE(ok) << CheckMessage(client, ok);
        EXPECT_EQ(client.ResultCode(), 200);
        reader.join();
        EXPECT_EQ(taken.load(), kUpload);
    }
}

TEST_F(HttpSendTest, OddButValidAnswers) {
    const struct {
        const char* name;
        std::vector<RawStep> script;
        const char* method;
        int status;
        std::string reason;
        std::string body;
        std::string check;
    } cases[] = {
        {"no reason phrase",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok"), RawStep::Hold()},
         "GET",
         200,
         "",
         "ok",
         ""},
        {"no reason, an error",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.0 404\r\n\r\n"), RawStep::Close()},
         "GET",
         404,
         "",
         "",
         "HTTP error: 404"},
        {"body to the end of the connection",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.0 200 OK\r\n\r\nuntil "), RawStep::Pause(20),
          RawStep::Send("the end"), RawStep::Close()},
         "GET",
         200,
         "OK",
         "until the end",
         ""},
        // Each pause is shorter than the time-out, all of them together are not.
        {"slow trickle",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 20"), RawStep::Pause(80), RawStep::Send("1 Created\r\n"),
          RawStep::Pause(80), RawStep::Send("Content-Length: 6\r\n"), RawStep::Pause(80), RawStep::Send("\r\nabc"),
          RawStep::Pause(80), RawStep::Send("d"), RawStep::Pause(80), RawStep::Send("ef"), RawStep::Hold()},
         "POST",
         201,
         "Created",
         "abcdef",
         ""},
        // Answers without a body return at once although the server keeps the connection.
        {"204 with a Content-Length",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"),
          RawStep::Hold()},
         "DELETE",
         204,
         "No Content",
         "",
         ""},
        {"HEAD",
         {RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), RawStep::Hold()},
         "HEAD",
         200,
         "OK",
         "",
         ""},
        {"interim answer first",
         {RawStep::ReadRequest(),
          RawStep::Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 409 Conflict\r\nContent-Length: 4\r\n\r\nbusy"),
          RawStep::Hold()},
         "PUT",
         409,
         "Conflict",
         "busy",
         "Conflict (HTTP error: 409)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.script);
        THTTPSend http;
        http.Timeout = std::string(c.name) == "slow trickle" ? 300 : 5000;
        const bool ok = http.HTTPMethod(c.method, server.Url("/x"));
        ASSERT_TRUE(ok) << CheckMessage(http, ok);
        EXPECT_EQ(http.ResultCode(), c.status);
        EXPECT_EQ(http.ResultString(), c.reason);
        EXPECT_EQ(Body(http), c.body);
        EXPECT_EQ(CheckMessage(http, ok), c.check);
        EXPECT_EQ(http.Sock().LastError(), 0);
    }
}

TEST_F(HttpSendTest, SocketFailuresAreReported) {
    int port = 0;
    {
        RawHttpServer closed({RawStep::Close()});
        port = closed.Port();
    }
    THTTPSend http;
    bool ok = http.HTTPMethod("GET", Url(port, "/"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(CheckMessage(http, ok), "TCP/IP socket error 111: Connection refused");

    // A server that refuses an upload at once and drops the connection: an error, no SIGPIPE.
    RawHttpServer early({RawStep::Send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"),
                         RawStep::Pause(20), RawStep::Reset()});
    SetBody(http, Pattern(8 << 20));
    http.Timeout = 5000;
    ok = http.HTTPMethod("PUT", early.Url("/upload"));
    // Whether the reset or the answer comes first is the kernel's affair; either is reported.
    if (ok)
        EXPECT_EQ(http.ResultCode(), 413);
    else
        EXPECT_EQ(CheckMessage(http, ok).rfind("TCP/IP socket error ", 0), 0u) << CheckMessage(http, ok);
}

// ---------------------------------------------------------------------------------------------
// HTTPS

class HttpsTest : public HttpSendTest {
protected:
    void SetUp() override {
        HttpSendTest::SetUp();
        ASSERT_TRUE(InitSSL());
    }
    std::string Url(int port, const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }

    const test::TestCertificates& m_certs = test::TestCertificates::Get();
};

TEST_F(HttpsTest, TrustedServerAnswers) {
    httplib::SSLServer server(m_certs.good.cert.c_str(), m_certs.good.key.c_str());
    const std::string big = Pattern(200000);
    server.Post("/big", [&](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body == "ping" ? big : "wrong", "application/octet-stream");
    });
    HttplibRunner runner(server, "test server");

    THTTPSend http;
    http.Sock().SSL().CABundle = m_certs.caBundle;
    SetBody(http, "ping");
    const bool ok = http.HTTPMethod("POST", Url(runner.Port(), "/big"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);
    EXPECT_EQ(http.ResultCode(), 200);
    EXPECT_EQ(Body(http), big);
    EXPECT_EQ(http.Sock().SSL().LastError(), 0);
}

// Over TLS only the closing alert ends a body that runs to the end of the connection; a
// connection that just stops was cut, which is an error worth trying again.
TEST_F(HttpsTest, ConnectionCutWithoutTheClosingAlertIsAnError) {
    for (const bool alert : {true, false}) {
        SCOPED_TRACE(alert ? "closing alert" : "cut");
        test::HostileHttpServer server(
            [alert](test::HostileConnection& c) {
                c.Send("HTTP/1.1 200 OK\r\n\r\nall of it?");
                if (!alert) c.Cut();
            },
            &m_certs.good);
        THTTPSend http;
        http.Sock().SSL().CABundle = m_certs.caBundle;
        const bool ok = http.HTTPMethod("GET", Url(server.Port(), "/"));
        EXPECT_EQ(Body(http), "all of it?");
        if (alert) {
            EXPECT_TRUE(ok) << CheckMessage(http, ok);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(CheckMessage(http, ok), std::string("SSL error: ") + res::blocksocket::sTlsCut);
            EXPECT_EQ(http.Sock().LastError(), kSockTlsError);
            EXPECT_TRUE(http.Interrupted());
        }
    }
}

TEST_F(HttpsTest, WrongHostNameFailsBeforeAnyRequestByte) {
    httplib::SSLServer server(m_certs.wrongHost.cert.c_str(), m_certs.wrongHost.key.c_str());
    TSeen seen;
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
        seen.Add(request.method + " " + request.path + " " + request.get_header_value("Authorization"));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
    HttplibRunner runner(server, "test server");

    THTTPSend http;
    http.Sock().SSL().CABundle = m_certs.caBundle;
    http.Headers = {"Authorization: Bearer secret-token"};
    const bool ok = http.HTTPMethod("GET", Url(runner.Port(), "/"));
    EXPECT_FALSE(ok);
    EXPECT_EQ(CheckMessage(http, ok), "SSL error: Certificate verify failed: Hostname mismatch.");
    EXPECT_EQ(http.Sock().SSL().LastError(), kSslCertVerifyFailed);
    EXPECT_EQ(http.ResultCode(), 0);

    // With verification off the same server answers, so the check above was what stopped it.
    THTTPSend unchecked;
    unchecked.Sock().SSL().VerifyCert = false;
    const bool uncheckedOk = unchecked.HTTPMethod("GET", Url(runner.Port(), "/"));
    ASSERT_TRUE(uncheckedOk) << CheckMessage(unchecked, uncheckedOk);
    EXPECT_EQ(seen.Get(), std::vector<std::string>{"GET / "});
}

TEST_F(HttpsTest, UntrustedCaFailsWithTheVerifyText) {
    httplib::SSLServer server(m_certs.untrusted.cert.c_str(), m_certs.untrusted.key.c_str());
    TSeen seen;
    server.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response&) {
        seen.Add(request.path);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/",
               [](const httplib::Request&, httplib::Response& response) { response.set_content("x", "text/plain"); });
    HttplibRunner runner(server, "test server");

    THTTPSend http;
    http.Sock().SSL().CABundle = m_certs.caBundle;
    bool ok = http.HTTPMethod("GET", Url(runner.Port(), "/"));
    EXPECT_FALSE(ok);
    // OpenSSL's whole error code; its reason (the low 12 bits) is the verification failure.
    EXPECT_EQ(http.Sock().SSL().LastError() & 0xFFF, kSslCertVerifyFailed);
    const std::string message = CheckMessage(http, ok);
    EXPECT_EQ(message.rfind("SSL error: ", 0), 0u) << message;
    // OpenSSL's own text for the verification result.
    EXPECT_NE(message.find("unable to get local issuer certificate"), std::string::npos) << message;
    EXPECT_TRUE(seen.Get().empty());

    http.Clear();
    http.Sock().SSL().VerifyCert = false;
    ok = http.HTTPMethod("GET", Url(runner.Port(), "/"));
    ASSERT_TRUE(ok) << CheckMessage(http, ok);
    EXPECT_EQ(Body(http), "x");
}

}  // namespace
}  // namespace qv
