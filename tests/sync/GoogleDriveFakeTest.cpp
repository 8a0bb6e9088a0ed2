// The Google Drive fake's own behaviour where the drive's tests would not reach it: the q forms
// it refuses, field selections, pages, the multipart parser, resumable sessions and the faults.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/FakeGoogleDrive.h"

namespace qv::test {
namespace {

using json = nlohmann::json;

/// Percent-encodes everything but RFC 3986's unreserved characters.
std::string Encode(const std::string& text) {
    // Each byte outside the unreserved set becomes '%' and two upper-case hex digits, e.g. a space
    // (0x20) becomes "%20". Bytes above 0x7F are encoded one by one, and taking them as unsigned
    // char keeps std::isalnum away from negative values.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// Each test gets its own fake and a client bound to its address and token.
class GoogleDriveFakeTest : public ::testing::Test {
protected:
    // The client is built from google.ApiUrl(), which works only because google is declared before
    // client and so is constructed first.
    GoogleDriveFakeTest() : client(google.ApiUrl()) {
        // With automatic encoding off, paths go out as written. The tests encode q themselves with
        // Encode and can send deliberately bad escapes such as %ZZ.
        client.set_url_encode(false);
        client.set_connection_timeout(10);
        client.set_read_timeout(30);
        client.set_bearer_token_auth(google.AccessToken());
    }

    // rest is appended raw and must begin with '&'.
    httplib::Result List(const std::string& q, const std::string& rest = "") {
        return client.Get(("/drive/v3/files?q=" + Encode(q) + rest).c_str());
    }
    // Dereferences the result, so there must be a response. Returns the first error entry's
    // reason, or "" when it has none.
    static std::string Reason(const httplib::Result& result) {
        return json::parse(result->body)["error"]["errors"][0].value("reason", "");
    }

    FakeGoogleDrive google;
    httplib::Client client;
};

TEST_F(GoogleDriveFakeTest, QueryFormsAndLiteralEscapes) {
    const std::string app = google.AddFolder("root", "App");
    // A file and a folder share a name with a quote and a backslash, so a name query finds both
    // and a mimeType term separates them.
    google.AddFile(app, "it's \\ here", "x");
    google.AddFolder(app, "it's \\ here");
    google.AddFile(app, "other", "y");

    const auto count = [&](const std::string& q) {
        auto result = List(q, "&spaces=drive");
        EXPECT_EQ(result->status, 200) << q << " " << result->body;
        return json::parse(result->body)["files"].size();
    };
    EXPECT_EQ(count("name='it\\'s \\\\ here' and '" + app + "' in parents and trashed=false"), 2u);
    EXPECT_EQ(count("name = 'it\\'s \\\\ here' and '" + app +
                    "' in parents and trashed = false and mimeType = 'application/vnd.google-apps.folder'"),
              1u);
    EXPECT_EQ(count("'" + app + "' in parents and trashed=false"), 3u);
    EXPECT_EQ(count("name='App' and 'root' in parents and trashed=false"), 1u);

    // Each refused form must give 400 with message "Invalid Value", reason invalid and location q.
    // Besides bad literals, this covers a missing or true trashed term, contains, or, a trailing
    // and, terms out of order and a mimeType term without a name term.
    for (const std::string q : {
             "name='it's \\\\ here' and 'root' in parents and trashed=false",  // unescaped quote
             "name='a\\b' and 'root' in parents and trashed=false",             // unknown escape
             "name='open and 'root' in parents and trashed=false",              // literal never closed
             "name='a' and 'root' in parents",                                  // no trashed term
             "name='a' and 'root' in parents and trashed=true",
             "name contains 'a' and 'root' in parents and trashed=false",
             "'root' in parents and trashed=false and mimeType='application/vnd.google-apps.folder'",
             "trashed=false and 'root' in parents",
             "name='a' or 'root' in parents and trashed=false",
             "name='a' and 'root' in parents and trashed=false and",
             ""}) {
        auto result = List(q);
        ASSERT_EQ(result->status, 400) << q;
        const auto error = json::parse(result->body)["error"];
        EXPECT_EQ(error["message"], "Invalid Value") << q;
        EXPECT_EQ(error["errors"][0]["reason"], "invalid") << q;
        EXPECT_EQ(error["errors"][0]["location"], "q") << q;
    }
    // A parent that does not exist is the service's 404.
    auto missing = List("'nope' in parents and trashed=false");
    // An unknown parent id is a 404 notFound rather than a q error.
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(Reason(missing), "notFound");
}

TEST_F(GoogleDriveFakeTest, OtherListParametersAreChecked) {
    const std::string q = "'root' in parents and trashed=false";
    // Each is refused: an unsupported orderBy or space, pageSize 0 or 1001, an unknown page token,
    // an unknown or unbalanced field selection, and a bad percent escape in a second q.
    for (const std::string rest : {"&orderBy=modifiedTime", "&spaces=appDataFolder", "&pageSize=0",
                                   "&pageSize=1001", "&pageToken=made-up", "&fields=files(bogus)",
                                   "&fields=nextPageToken,files(id", "&q=%ZZ"}) {
        auto result = List(q, rest);
        EXPECT_EQ(result->status, 400) << rest << " " << result->body;
    }
    // A bad field selection is reported as invalidParameter.
    EXPECT_EQ(Reason(List(q, "&fields=files(bogus)")), "invalidParameter");
    // A doubled "&" is an empty item, which the service skips.
    EXPECT_EQ(List(q, "&&orderBy=createdTime&pageSize=1000")->status, 200);
}

TEST_F(GoogleDriveFakeTest, PagesAndWhatFieldsHide) {
    for (int i = 0; i < 5; ++i) google.AddFile("root", "f" + std::to_string(i), "x");
    const std::string q = "'root' in parents and trashed=false";

    // With no fields parameter the list has kind, incompleteSearch and nextPageToken. Each file
    // has only kind, id, name and mimeType, the first file added being id-1.
    auto plain = json::parse(List(q, "&orderBy=createdTime&pageSize=2")->body);
    EXPECT_EQ(plain["kind"], "drive#fileList");
    EXPECT_EQ(plain["incompleteSearch"], false);
    ASSERT_TRUE(plain.contains("nextPageToken"));
    EXPECT_EQ(plain["files"][0], json::parse(R"({"kind":"drive#file","id":"id-1","name":"f0",
                                                 "mimeType":"application/octet-stream"})"));

    // "files(id)" alone drops the token although more pages follow.
    auto narrow = json::parse(List(q, "&orderBy=createdTime&pageSize=2&fields=files(id)")->body);
    // Whole-object equality shows that nothing but the selected ids remains.
    EXPECT_EQ(narrow, json::parse(R"({"files":[{"id":"id-1"},{"id":"id-2"}]})"));

    std::vector<std::string> names;
    std::string token;
    // SetEmptyPages(1) inserts one empty page that still has a token, so the loop must follow a
    // token even when a page has no files. Five files at two per page make three pages plus the
    // empty one, which gives 4. pages < 10 stops a token chain that never ends.
    google.SetEmptyPages(1);
    int pages = 0;
    do {
        std::string rest = "&orderBy=name&pageSize=2&fields=nextPageToken,files(name)";
        if (!token.empty()) rest += "&pageToken=" + token;
        auto page = json::parse(List(q, rest)->body);
        for (const auto& file : page["files"]) names.push_back(file["name"]);
        token = page.value("nextPageToken", "");
        ++pages;
    } while (!token.empty() && pages < 10);
    EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
    EXPECT_EQ(pages, 4);  // one empty page before the end

    // A token belongs to its query.
    auto first = json::parse(List(q, "&orderBy=name&pageSize=2")->body);
    // A token from the orderBy=name listing is refused with 400 when reused with
    // orderBy=createdTime.
    EXPECT_EQ(List(q, "&orderBy=createdTime&pageSize=2&pageToken=" + first["nextPageToken"].get<std::string>())->status,
              400);
}

TEST_F(GoogleDriveFakeTest, AuthorisationAndNotFoundBodies) {
    httplib::Client anonymous(google.ApiUrl());
    // First without any token, then with a wrong one; both must give the same 401 body.
    for (const bool wrong : {false, true}) {
        if (wrong) anonymous.set_bearer_token_auth("other");
        auto result = anonymous.Get("/drive/v3/files/root");
        ASSERT_EQ(result->status, 401);
        const auto error = json::parse(result->body)["error"];
        EXPECT_EQ(error["code"], 401);
        EXPECT_EQ(error["status"], "UNAUTHENTICATED");
        EXPECT_EQ(error["message"].get<std::string>().rfind("Request had invalid authentication credentials.", 0), 0u);
        EXPECT_EQ(error["errors"][0], json::parse(R"({"message":"Invalid Credentials","domain":"global",
            "reason":"authError","location":"Authorization","locationType":"header"})"));
    }
    // The 404 body must equal this JSON exactly, with the id inside the message.
    auto missing = client.Get("/drive/v3/files/id-77?fields=id");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(json::parse(missing->body), json::parse(R"({"error":{"code":404,"message":"File not found: id-77.",
        "errors":[{"message":"File not found: id-77.","domain":"global","reason":"notFound","location":"fileId",
        "locationType":"parameter"}]}})"));
}

TEST_F(GoogleDriveFakeTest, MetadataUpdateAndDelete) {
    const std::string folder = google.AddFolder("root", "App");
    const std::string file = google.AddFile(folder, "a.dat", "hello");
    const std::string fields = "/drive/v3/files/" + file + "?fields=" + Encode(FakeGoogleDrive::kFileFields);

    auto meta = json::parse(client.Get(fields.c_str())->body);
    // Drive returns size and version as strings.
    EXPECT_EQ(meta["size"], "5");
    EXPECT_EQ(meta["version"], "3");
    // Items made in order get strictly increasing times from the start of the clock.
    EXPECT_EQ(json::parse(client.Get(("/drive/v3/files/" + folder + "?fields=createdTime").c_str())->body),
              json::parse(R"({"createdTime":"2026-12-13T04:05:06.789Z"})"));
    // The file was made right after its folder, so its time is 1 ms later.
    EXPECT_EQ(meta["modifiedTime"], "2026-12-13T04:05:06.790Z");
    // A folder has no size, so the selection returns no size key even when asked for.
    EXPECT_FALSE(json::parse(client.Get(("/drive/v3/files/" + folder + "?fields=size,version").c_str())->body)
                     .contains("size"));

    const std::string jsonType = FakeGoogleDrive::kJsonType;
    // appProperties merge into the existing ones and the version goes from 3 to 4. The second
    // PATCH sends null for lock.a, which removes that key and keeps the other.
    auto patched = client.Patch(("/drive/v3/files/" + file + "?fields=appProperties,version").c_str(),
                                R"({"appProperties":{"lock.a":"x|1.5","keep":"1"}})", jsonType.c_str());
    EXPECT_EQ(json::parse(patched->body), json::parse(R"({"appProperties":{"keep":"1","lock.a":"x|1.5"},"version":"4"})"));
    patched = client.Patch(("/drive/v3/files/" + file + "?fields=appProperties").c_str(),
                           R"({"appProperties":{"lock.a":null}})", jsonType.c_str());
    EXPECT_EQ(json::parse(patched->body), json::parse(R"({"appProperties":{"keep":"1"}})"));
    // AppPropertyHistory lists every value written to the key in order, with the removal as
    // nullopt.
    EXPECT_EQ(google.AppPropertyHistory("lock.a"), (std::vector<std::optional<std::string>>{"x|1.5", std::nullopt}));
    // parents only move through addParents/removeParents; a body that is not JSON is refused.
    EXPECT_EQ(client.Patch(("/drive/v3/files/" + file).c_str(), R"({"parents":["root"]})", jsonType.c_str())->status,
              403);
    EXPECT_EQ(client.Patch(("/drive/v3/files/" + file).c_str(), R"({"name":"b"})", "text/plain")->status, 400);

    // Deleting the folder gives 204 with an empty body, and a second delete of the same id is 404.
    auto removed = client.Delete(("/drive/v3/files/" + folder).c_str());
    EXPECT_EQ(removed->status, 204);
    EXPECT_TRUE(removed->body.empty());
    EXPECT_FALSE(google.File(file));  // went with its folder
    EXPECT_EQ(client.Delete(("/drive/v3/files/" + folder).c_str())->status, 404);
}

TEST_F(GoogleDriveFakeTest, MultipartUploads) {
    const std::string folder = google.AddFolder("root", "App");
    // Builds a body of a JSON metadata part, then a media part, then the closing delimiter, all
    // with CRLF line ends.
    const auto multipart = [](const std::string& boundary, const std::string& metadata, const std::string& media) {
        return "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + metadata + "\r\n\r\n--" +
               boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n" + media + "\r\n--" + boundary +
               "--\r\n";
    };
    const std::string type = "multipart/related; boundary=B0_1_drive_boundary";
    // The nine media bytes include CRLF, "--B0" and a NUL, so they look like the start of a
    // delimiter and would end a C string. The length is given explicitly, and the upload only
    // succeeds if the parser splits on the full boundary alone.
    auto created = client.Post("/upload/drive/v3/files?uploadType=multipart&fields=id,name,parents,size",
                               multipart("B0_1_drive_boundary", R"({"name":"a.dat","parents":[")" + folder + "\"]}",
                                         std::string("\x01\r\n--B0\0", 9)),
                               type.c_str());
    ASSERT_EQ(created->status, 200) << created->body;
    const auto file = json::parse(created->body);
    EXPECT_EQ(file["name"], "a.dat");
    EXPECT_EQ(file["parents"][0], folder);
    EXPECT_EQ(file["size"], "9");
    EXPECT_EQ(google.ReadFile("App/a.dat"), std::string("\x01\r\n--B0\0", 9));

    // A multipart PATCH with empty metadata replaces the bytes and keeps the name.
    auto updated = client.Patch(("/upload/drive/v3/files/" + file["id"].get<std::string>() +
                                 "?uploadType=multipart&fields=name,size")
                                    .c_str(),
                                multipart("B0_1_drive_boundary", "{}", "new"), type.c_str());
    EXPECT_EQ(json::parse(updated->body), json::parse(R"({"name":"a.dat","size":"3"})"));

    const std::string good = multipart("B0_1_drive_boundary", "{}", "x");
    // Each malformed multipart request must be a 400. Trimming four characters removes the final
    // "--\r\n", and the bare application/octet-stream type has no parts at all.
    for (const auto& [body, contentType] : std::vector<std::pair<std::string, std::string>>{
             {good, "multipart/related"},                                      // no boundary
             {good, "multipart/related; boundary=other"},                      // another boundary
             {good.substr(0, good.size() - 4), type},                          // no close delimiter
             {multipart("B0_1_drive_boundary", "{not json", "x"), type},       // metadata not JSON
             {"--B0_1_drive_boundary\r\nContent-Type: application/json\r\n\r\n{}\r\n--B0_1_drive_boundary--\r\n",
              type},                                                           // no media part
             {good, "application/octet-stream"}}) {
        EXPECT_EQ(client.Post("/upload/drive/v3/files?uploadType=multipart", body, contentType.c_str())->status, 400)
            << contentType << "\n" << body;
    }
    // Uploads belong at /upload/; the metadata address says so.
    auto wrong = client.Post("/drive/v3/files?uploadType=multipart", good, type.c_str());
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(Reason(wrong), "wrongUrlForUpload");
}

TEST_F(GoogleDriveFakeTest, ResumableUpload) {
    // Announces the total of 6 bytes that the chunks must add up to.
    httplib::Headers headers = {{"X-Upload-Content-Length", "6"}};
    auto start = client.Post("/upload/drive/v3/files?uploadType=resumable&fields=id,name,size", headers,
                             R"({"name":"r.dat"})", FakeGoogleDrive::kJsonType);
    ASSERT_EQ(start->status, 200) << start->body;
    // Location is an absolute session URL on the fake's origin. Stripping the origin leaves the
    // relative target the session client sends.
    const std::string location = start->get_header_value("Location");
    ASSERT_EQ(location.rfind(google.ApiUrl() + "/upload/drive/v3/files?uploadType=resumable&upload_id=", 0), 0u);
    const std::string target = location.substr(google.ApiUrl().size());

    httplib::Client session(google.ApiUrl());  // the session URI needs no token
    session.set_url_encode(false);
    // Bytes 0–2 of 6 give 308, with Range showing what is stored. The final chunk gives 200 with
    // the metadata, closes the session, and makes any further PUT to it a 404.
    auto partial = session.Put(target.c_str(), {{"Content-Range", "bytes 0-2/6"}}, "abc", "application/octet-stream");
    EXPECT_EQ(partial->status, 308);
    EXPECT_EQ(partial->get_header_value("Range"), "bytes=0-2");
    auto done = session.Put(target.c_str(), {{"Content-Range", "bytes 3-5/6"}}, "def", "application/octet-stream");
    ASSERT_EQ(done->status, 200) << done->body;
    EXPECT_EQ(json::parse(done->body)["size"], "6");
    EXPECT_EQ(google.ReadFile("r.dat"), "abcdef");
    EXPECT_EQ(google.OpenUploadSessions(), 0u);
    EXPECT_EQ(session.Put(target.c_str(), "x", "application/octet-stream")->status, 404);
}

TEST_F(GoogleDriveFakeTest, RequestHookRunsBeforeTheRequestIsHandled) {
    const std::string file = google.AddFile(google.AddFolder("root", "App"), "a.dat", "before");
    // An atomic counter, as the hook may run on a thread other than the test's.
    std::atomic<int> seen{0};
    google.SetBeforeHandle([&](const TGoogleRequest& request) {
        ++seen;
        // Only media requests rewrite the content, but every request raises the count. The final 2
        // shows one call per request while the hook was set, and the content stays rewritten after
        // it is cleared.
        if (request.route == TGoogleRoute::Media) google.SetContent(file, "written meanwhile");
    });
    EXPECT_EQ(client.Get(("/drive/v3/files/" + file + "?alt=media").c_str())->body, "written meanwhile");
    EXPECT_EQ(client.Get(("/drive/v3/files/" + file + "?fields=version").c_str())->status, 200);
    google.SetBeforeHandle(nullptr);
    EXPECT_EQ(client.Get(("/drive/v3/files/" + file + "?alt=media").c_str())->body, "written meanwhile");
    EXPECT_EQ(seen, 2);
}

TEST_F(GoogleDriveFakeTest, FaultsTakeTheNextRequestsOfTheirRoute) {
    const std::string file = google.PutFile("App/a.dat", "0123456789");
    const std::string media = "/drive/v3/files/" + file + "?alt=media";

    // Four faults are queued, and the test expects each to take one following media request in the
    // order set, the Any-route fault included. The fifth request then succeeds.
    google.CutNext(TGoogleRoute::Media, 4);
    google.ShortenNext(TGoogleRoute::Media, 4);
    google.CloseNext(TGoogleRoute::Media);
    google.FailNext(TGoogleRoute::Any, 403, "userRateLimitExceeded");
    EXPECT_FALSE(client.Get(media.c_str()));  // announced 10, sent 4, closed
    auto shortened = client.Get(media.c_str());
    EXPECT_EQ(shortened->status, 200);
    EXPECT_EQ(shortened->body, "0123");
    EXPECT_FALSE(client.Get(media.c_str()));  // no answer at all
    // The rate-limit fault answers 403 with userRateLimitExceeded as the first error reason.
    auto limited = client.Get(media.c_str());
    EXPECT_EQ(limited->status, 403);
    EXPECT_EQ(Reason(limited), "userRateLimitExceeded");
    EXPECT_EQ(client.Get(media.c_str())->body, "0123456789");

    // All five media requests are logged, failures included. The closed one has status 0, and the
    // log keeps query parameters and the Authorization header as sent.
    const auto log = google.Requests(TGoogleRoute::Media);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[2].status, 0);
    EXPECT_EQ(log[3].status, 403);
    EXPECT_EQ(log[4].Param("alt"), "media");
    EXPECT_EQ(log[4].authorization, "Bearer " + google.AccessToken());
}

}  // namespace
}  // namespace qv::test
