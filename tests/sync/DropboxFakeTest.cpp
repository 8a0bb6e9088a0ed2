// The Dropbox fake's own behaviour where a drive test would not reach it: the refusals of
// requests the drive never sends in that form, paging, and the faults at the HTTP level.

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/FakeDropbox.h"

namespace qv {
namespace {

using test::FakeDropbox;
using test::FakeDropboxFault;

// Outcome of one POST as a test sees it. When no HTTP answer arrives, status stays 0 and error
// holds the transport failure, which is how the fault tests tell a dropped connection from an
// error status.
struct TReply {
    int status = 0;  // 0: no answer
    std::string body;
    std::string contentType;
    // Holds the Dropbox-API-Result header, which carries the file's metadata on content-host
    // downloads whose body is the raw bytes.
    std::string apiResult;
    httplib::Error error = httplib::Error::Success;
};

/// One POST the way a client of the service sends it; contentType "" sends none.
TReply Post(const std::string& origin, const std::string& path, const std::string& body, const std::string& contentType,
            const std::string& apiArg = "", const std::string& token = "DBX-AT-secret-1") {
    // A fresh client per call opens its own connection, so a fault that closes one connection
    // cannot spill into the next request.
    httplib::Client client(origin);
    client.set_read_timeout(10);
    httplib::Headers headers;
    // An empty token leaves out the Authorization header entirely. The token test uses this to get
    // the 400 for a missing header, as distinct from the 401 for a wrong token.
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // Content-host routes take their arguments in this header rather than in the body, so download
    // and upload calls pass them here.
    if (!apiArg.empty()) headers.emplace("Dropbox-API-Arg", apiArg);
    TReply reply;
    auto result = client.Post(path.c_str(), headers, body, contentType.c_str());
    // A httplib::Result without a response converts to false, and error() then says why the
    // request failed.
    if (!result) {
        reply.error = result.error();
        return reply;
    }
    reply.status = result->status;
    reply.body = result->body;
    reply.contentType = result->get_header_value("Content-Type");
    reply.apiResult = result->get_header_value("Dropbox-API-Result");
    return reply;
}

// RPC-style call on the API host with the JSON argument as the body and the default token.
TReply Rpc(const FakeDropbox& dropbox, const std::string& route, const nlohmann::json& arg) {
    return Post(dropbox.ApiUrl(), route, arg.dump(), "application/json");
}

// nlohmann::json::parse throws on a body that is not JSON, so this is only used where the expected
// reply is JSON; anything else fails the test at this point.
nlohmann::json Parse(const TReply& reply) {
    return nlohmann::json::parse(reply.body);
}

// The same download argument is accepted on the content host and answered 404 on the API host,
// while get_metadata works the other way round.
TEST(DropboxFakeTest, EachCallIsServedOnlyAtItsOwnHost) {
    FakeDropbox dropbox;
    dropbox.PutFile("/a.txt", "abc");
    const auto download = [&](const std::string& origin) {
        return Post(origin, FakeDropbox::kDownload, "", "", R"({"path":"/a.txt"})").status;
    };
    EXPECT_EQ(download(dropbox.ContentUrl()), 200);
    EXPECT_EQ(download(dropbox.ApiUrl()), 404);
    EXPECT_EQ(Rpc(dropbox, FakeDropbox::kGetMetadata, {{"path", "/a.txt"}}).status, 200);
    EXPECT_EQ(Post(dropbox.ContentUrl(), FakeDropbox::kGetMetadata, R"({"path":"/a.txt"})", "application/json").status,
              404);
    // All four requests are logged, the refused ones included, in the order sent. Entry 1 is the
    // download sent to the API host, and entry 0 keeps the Dropbox-API-Arg exactly as the client
    // sent it.
    ASSERT_EQ(dropbox.Log().size(), 4u);
    EXPECT_EQ(dropbox.Log()[1].host, "api");
    EXPECT_EQ(dropbox.Log()[0].apiArg, R"({"path":"/a.txt"})");
}

TEST(DropboxFakeTest, GetCurrentAccountTakesNoBodyAndChecksTheToken) {
    FakeDropbox dropbox;
    const std::string api = dropbox.ApiUrl();
    const std::string route = FakeDropbox::kGetCurrentAccount;

    // With no body and no Content-Type the call succeeds, and the log records the empty type. A
    // body of "null" declared as JSON also passes, but an empty body declared as JSON, or a form
    // type, gets a 400 whose text starts with the service's prefix naming the route.
    const TReply plain = Post(api, route, "", "");
    EXPECT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(dropbox.Log().back().contentType, "");
    EXPECT_EQ(Post(api, route, "null", "application/json").status, 200);

    const TReply emptyJson = Post(api, route, "", "application/json");
    EXPECT_EQ(emptyJson.status, 400);
    EXPECT_EQ(emptyJson.body.rfind("Error in call to API function \"users/get_current_account\": ", 0), 0u)
        << emptyJson.body;
    EXPECT_EQ(Post(api, route, "", "application/x-www-form-urlencoded").status, 400);

    // A wrong token yields 401 with a JSON error tagged invalid_access_token whose summary starts
    // with that tag.
    const TReply wrong = Post(api, route, "", "", "", "other-token");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(Parse(wrong)["error"][".tag"], "invalid_access_token");
    EXPECT_EQ(Parse(wrong)["error_summary"].get<std::string>().rfind("invalid_access_token/", 0), 0u);
    EXPECT_EQ(Post(api, route, "", "", "", "").status, 400);  // no Authorization at all

    // After SetTokenExpired the old token is reported as expired. SetAccessToken then installs a
    // new token, which the next call has to present to get 200.
    dropbox.SetTokenExpired();
    EXPECT_EQ(Parse(Post(api, route, "", ""))["error"][".tag"], "expired_access_token");
    dropbox.SetAccessToken("DBX-AT-secret-2");
    EXPECT_EQ(Post(api, route, "", "", "", "DBX-AT-secret-2").status, 200);
}

TEST(DropboxFakeTest, ApiArgHeaderIsAsciiJsonWithEscapes) {
    FakeDropbox dropbox;
    const std::string content = dropbox.ContentUrl();
    const TReply escaped = Post(content, FakeDropbox::kUpload, "x", "application/octet-stream",
                                R"({"path":"/Caf\u00e9.txt","mode":"add"})");
    ASSERT_EQ(escaped.status, 200) << escaped.body;
    // FileBytes gives an optional; value_or turns a missing file into a readable mismatch instead
    // of a bad access.
    EXPECT_EQ(dropbox.FileBytes("/CAF\xc3\xa9.txt").value_or("missing"), "x");

    // Raw UTF-8 bytes in the header are refused with 400. So are a DEL control byte, an upload
    // whose body type is not application/octet-stream, and an unknown argument field.
    EXPECT_EQ(Post(content, FakeDropbox::kUpload, "x", "application/octet-stream",
                   "{\"path\":\"/Caf\xc3\xa9.txt\",\"mode\":\"add\"}")
                  .status,
              400);
    EXPECT_EQ(Post(content, FakeDropbox::kUpload, "x", "application/octet-stream", "{\"path\":\"/a\x7f\"}").status,
              400);
    EXPECT_EQ(Post(content, FakeDropbox::kUpload, "x", "text/plain", R"({"path":"/b"})").status, 400);
    EXPECT_EQ(Post(content, FakeDropbox::kUpload, "x", "application/octet-stream", R"({"path":"/b","bogus":1})").status,
              400);

    // The metadata header escapes what is not ASCII.
    const TReply download = Post(content, FakeDropbox::kDownload, "", "", R"({"path":"/caf\u00c9.TXT"})");
    ASSERT_EQ(download.status, 200);
    EXPECT_NE(download.apiResult.find("\"name\": \"Caf\\u00e9.txt\""), std::string::npos) << download.apiResult;
    EXPECT_EQ(Post(content, FakeDropbox::kDownload, "", "text/plain", R"({"path":"/Caf\u00e9.txt"})").status, 400);
}

TEST(DropboxFakeTest, PathArgumentsFollowTheServiceRules) {
    FakeDropbox dropbox;
    dropbox.PutFile("/Dir/File.TXT", "abc");
    // Each case gives a route, a path, the expected status and, for 409s, the tag chain that
    // error_summary must start with. An empty path is refused by get_metadata and delete but is
    // accepted by list_folder. "/" and paths without a leading slash are 400s, and a trailing
    // slash is the 409 malformed_path.
    struct TCase {
        const char* route;
        const char* path;
        int status;
        const char* chain;
    } cases[] = {
        {FakeDropbox::kGetMetadata, "", 400, ""},
        {FakeDropbox::kGetMetadata, "/", 400, ""},
        {FakeDropbox::kGetMetadata, "dir", 400, ""},
        {FakeDropbox::kGetMetadata, "/dir/file.txt", 200, ""},
        {FakeDropbox::kGetMetadata, "/dir/", 409, "path/malformed_path"},
        {FakeDropbox::kGetMetadata, "/dir/none", 409, "path/not_found"},
        {FakeDropbox::kListFolder, "", 200, ""},
        {FakeDropbox::kListFolder, "/", 400, ""},
        {FakeDropbox::kListFolder, "/DIR/file.txt", 409, "path/not_folder"},
        {FakeDropbox::kDelete, "", 400, ""},
        {FakeDropbox::kDelete, "/none", 409, "path_lookup/not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " '" + c.path + "'");
        const TReply reply = Rpc(dropbox, c.route, {{"path", c.path}});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Only 409 bodies carry a tag summary. It must start with the chain followed by "/..",
        // e.g. "path/not_found/...".
        if (c.status == 409) {
            const auto summary = Parse(reply)["error_summary"].get<std::string>();
            EXPECT_EQ(summary.rfind(std::string(c.chain) + "/..", 0), 0u) << summary;
        }
    }
    // A lower-case lookup returns the stored display path plus the lower-cased path_lower and the
    // first revision. The returned id works as a path argument in a later lookup.
    const auto file = Parse(Rpc(dropbox, FakeDropbox::kGetMetadata, {{"path", "/dir/file.txt"}}));
    EXPECT_EQ(file["path_display"], "/Dir/File.TXT");
    EXPECT_EQ(file["path_lower"], "/dir/file.txt");
    EXPECT_EQ(file["rev"], FakeDropbox::RevText(1));
    EXPECT_EQ(file["server_modified"], "2026-12-13T04:05:06Z");
    EXPECT_EQ(Parse(Rpc(dropbox, FakeDropbox::kGetMetadata, {{"path", file["id"]}}))["name"], "File.TXT");

    // MarkDeleted makes plain metadata a 409, while include_deleted returns a record tagged
    // deleted.
    dropbox.MarkDeleted("/dir/file.txt");
    EXPECT_EQ(Rpc(dropbox, FakeDropbox::kGetMetadata, {{"path", "/dir/file.txt"}}).status, 409);
    EXPECT_EQ(
        Parse(Rpc(dropbox, FakeDropbox::kGetMetadata, {{"path", "/dir/file.txt"}, {"include_deleted", true}}))[".tag"],
        "deleted");
}

TEST(DropboxFakeTest, ListingPagesThenReportsChanges) {
    FakeDropbox dropbox;
    // Files are added in reverse order, yet the listing comes back sorted by name. The nested file
    // only makes "sub" appear as one entry, since the listing is flat.
    for (const char* name : {"/e", "/d", "/c", "/b", "/a"}) dropbox.PutFile(name, name);
    dropbox.PutFile("/sub/deep", "x");
    // Six entries at two per page must come back as three pages of two, following each cursor
    // until has_more is false.
    dropbox.SetPageSize(2);

    std::vector<std::string> names;
    auto page = Parse(Rpc(dropbox, FakeDropbox::kListFolder, {{"path", ""}}));
    std::vector<std::size_t> sizes;
    while (true) {
        sizes.push_back(page["entries"].size());
        for (const auto& entry : page["entries"]) names.push_back(entry["name"]);
        if (!page["has_more"].get<bool>()) break;
        page = Parse(Rpc(dropbox, FakeDropbox::kListFolderContinue, {{"cursor", page["cursor"]}}));
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2}));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "sub"}));

    // The last page's cursor then works as a change feed. The next continue returns only the
    // deletion of c, tagged deleted, and leaves out the new file under /sub.
    dropbox.MarkDeleted("/c");
    dropbox.PutFile("/sub/other", "y");  // below the listed folder: not in a flat listing
    const auto changes = Parse(Rpc(dropbox, FakeDropbox::kListFolderContinue, {{"cursor", page["cursor"]}}));
    ASSERT_EQ(changes["entries"].size(), 1u) << changes.dump();
    EXPECT_EQ(changes["entries"][0][".tag"], "deleted");
    EXPECT_EQ(changes["entries"][0]["name"], "c");

    // After ResetCursors, an earlier cursor gets an error tagged reset, while a cursor the fake
    // never issued is a plain 400.
    dropbox.ResetCursors();
    EXPECT_EQ(Parse(Rpc(dropbox, FakeDropbox::kListFolderContinue, {{"cursor", changes["cursor"]}}))["error"][".tag"],
              "reset");
    EXPECT_EQ(Rpc(dropbox, FakeDropbox::kListFolderContinue, {{"cursor", "made-up"}}).status, 400);
}

TEST(DropboxFakeTest, UploadConflictsAndDeleteShapes) {
    FakeDropbox dropbox;
    dropbox.PutFile("/f", "old");
    const auto upload = [&](const std::string& bytes, const std::string& arg) {
        return Post(dropbox.ContentUrl(), FakeDropbox::kUpload, bytes, "application/octet-stream", arg);
    };
    // In add mode, different bytes at an existing path (matched case-insensitively, /F against /f)
    // are a 409. The error nests path, then reason conflict, then conflict tag file, next to an
    // upload_session_id field.
    const TReply conflict = upload("new", R"({"path":"/F","mode":"add"})");
    ASSERT_EQ(conflict.status, 409);
    const auto error = Parse(conflict)["error"];
    EXPECT_EQ(error[".tag"], "path");
    EXPECT_EQ(error["reason"][".tag"], "conflict");
    EXPECT_EQ(error["reason"]["conflict"][".tag"], "file");
    EXPECT_TRUE(error.contains("upload_session_id"));

    // Identical contents are no conflict unless strict_conflict asks for one.
    EXPECT_EQ(Parse(upload("old", R"({"path":"/f","mode":"add"})"))["rev"], FakeDropbox::RevText(1));
    EXPECT_EQ(upload("old", R"({"path":"/f","mode":"add","strict_conflict":true})").status, 409);
    // autorename stores the new bytes as "f (1)". The following overwrite of /f reports RevText(3)
    // although /f had revision 1 before, so revision numbers are not counted per path.
    EXPECT_EQ(Parse(upload("new", R"({"path":"/f","mode":"add","autorename":true})"))["name"], "f (1)");
    const auto overwritten = Parse(upload("newer", R"({"path":"/f","mode":"overwrite"})"));
    EXPECT_EQ(overwritten["rev"], FakeDropbox::RevText(3));
    // 5 is the length of "newer", and content_hash must equal the fake's own hash of those bytes.
    EXPECT_EQ(overwritten["size"], 5);
    EXPECT_EQ(overwritten["content_hash"], FakeDropbox::ContentHash("newer"));

    // SetUserMessage adds a user_message to the delete_v2 error but not to the error of the older
    // delete route.
    dropbox.SetUserMessage("Please try again.");
    const auto missing = Parse(Rpc(dropbox, FakeDropbox::kDeleteV2, {{"path", "/none"}}));
    EXPECT_EQ(missing["error"]["path_lookup"][".tag"], "not_found");
    EXPECT_EQ(missing["user_message"]["text"], "Please try again.");
    EXPECT_FALSE(Parse(Rpc(dropbox, FakeDropbox::kDelete, {{"path", "/none"}})).contains("user_message"));

    // delete_v2 wraps the removed entry under metadata, whereas the older delete returns the entry
    // at top level. After both calls the store is empty.
    EXPECT_EQ(Parse(Rpc(dropbox, FakeDropbox::kDeleteV2, {{"path", "/f"}}))["metadata"]["rev"],
              FakeDropbox::RevText(3));
    EXPECT_EQ(Parse(Rpc(dropbox, FakeDropbox::kDelete, {{"path", "/f (1)"}}))["name"], "f (1)");
    EXPECT_EQ(dropbox.List(), std::vector<std::string>{});
}

// The writes on condition of a revision, against a change that the request hook makes just
// before the fake handles the request, as another client's write would land.
TEST(DropboxFakeTest, RevisionConditionsMeetTheWriteTheHookMakesFirst) {
    FakeDropbox dropbox;
    // The revision PutFile returns; it becomes stale once the hook writes again.
    const std::string seen = dropbox.PutFile("/f", "seen").rev;
    // The upload mode is the tagged form {".tag":"update","update":rev}, built by string
    // concatenation around the given revision.
    const auto update = [&](const std::string& rev) {
        return Post(dropbox.ContentUrl(), FakeDropbox::kUpload, "mine", "application/octet-stream",
                    R"({"path":"/f","mode":{".tag":"update","update":")" + rev + R"("}})");
    };
    // The hook writes other bytes to /f just before the fake handles the upload, so the revision
    // the update names no longer matches.
    dropbox.SetBeforeHandle([&](const qv::test::FakeDropboxRequest& request) {
        if (request.path == FakeDropbox::kUpload) dropbox.PutFile("/f", "theirs");
    });
    const TReply refused = update(seen);
    // Cleared at once so the later update is not overwritten by the hook again.
    dropbox.SetBeforeHandle(nullptr);
    ASSERT_EQ(refused.status, 409);
    EXPECT_EQ(Parse(refused)["error_summary"].get<std::string>().rfind("path/conflict/file/", 0), 0u);
    // The refused write leaves the hook's bytes in place.
    EXPECT_EQ(dropbox.FileBytes("/f"), "theirs");

    const std::string current = dropbox.Rev("/f");
    const TReply written = update(current);
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(dropbox.FileBytes("/f"), "mine");

    // The successful update made a new revision, so its predecessor is now stale for delete_v2.
    // That delete is refused with a path_write conflict and the file stays; the current revision
    // then deletes it.
    const TReply stale = Rpc(dropbox, FakeDropbox::kDeleteV2, {{"path", "/f"}, {"parent_rev", current}});
    ASSERT_EQ(stale.status, 409);
    EXPECT_EQ(Parse(stale)["error"]["path_write"]["conflict"][".tag"], "file");
    EXPECT_TRUE(dropbox.Exists("/f"));
    EXPECT_EQ(Rpc(dropbox, FakeDropbox::kDeleteV2, {{"path", "/f"}, {"parent_rev", dropbox.Rev("/f")}}).status, 200);
    EXPECT_FALSE(dropbox.Exists("/f"));
}

TEST(DropboxFakeTest, FaultsHitTheirRouteForTheirCount) {
    FakeDropbox dropbox;
    dropbox.PutFile("/f", "0123456789");
    const auto download = [&] {
        return Post(dropbox.ContentUrl(), FakeDropbox::kDownload, "", "", R"({"path":"/f"})");
    };

    // ShortFile(4) gives a 200 with only four bytes of the body, while the metadata header still
    // reports size 10.
    dropbox.SetFault(FakeDropbox::kDownload, FakeDropboxFault::ShortFile(4));
    const TReply shortFile = download();
    EXPECT_EQ(shortFile.status, 200);
    EXPECT_EQ(shortFile.body, "0123");
    EXPECT_EQ(nlohmann::json::parse(shortFile.apiResult)["size"], 10);

    // CutBody(4) makes the client report a transport error instead of a reply.
    dropbox.SetFault(FakeDropbox::kDownload, FakeDropboxFault::CutBody(4));
    EXPECT_NE(download().error, httplib::Error::Success);

    // CloseAfter lets the upload take effect but drops the connection before the answer, so the
    // client sees an error although the file exists.
    dropbox.SetFault(FakeDropbox::kUpload, FakeDropboxFault::CloseAfter());
    EXPECT_NE(Post(dropbox.ContentUrl(), FakeDropbox::kUpload, "new", "application/octet-stream",
                   R"({"path":"/g","mode":"add"})")
                  .error,
              httplib::Error::Success);
    EXPECT_EQ(dropbox.FileBytes("/g").value_or(""), "new");  // done, but the answer was lost

    // A kAnyRoute fault with count 2 takes the next two requests whatever their route, here one
    // download and one metadata call. The third request succeeds.
    dropbox.SetFault(FakeDropbox::kAnyRoute, FakeDropboxFault::Close(), 2);
    EXPECT_NE(download().error, httplib::Error::Success);
    EXPECT_NE(Rpc(dropbox, FakeDropbox::kGetMetadata, {{"path", "/f"}}).error, httplib::Error::Success);
    EXPECT_EQ(download().status, 200);

    // A count of -1 keeps the fault for every download until ClearFaults.
    dropbox.SetFault(FakeDropbox::kDownload, FakeDropboxFault::Status(503, "busy"), -1);
    EXPECT_EQ(download().status, 503);
    EXPECT_EQ(download().body, "busy");
    dropbox.ClearFaults();
    EXPECT_EQ(download().body, "0123456789");
    // Seven downloads count the failed ones too: short, cut, closed, the 200, two 503s and the
    // last 200. The third is the one closed by the kAnyRoute fault.
    EXPECT_EQ(dropbox.Count(FakeDropbox::kDownload), 7u);
    EXPECT_EQ(dropbox.RequestsTo(FakeDropbox::kDownload)[2].status, 0);  // closed without an answer
}

}  // namespace
}  // namespace qv
