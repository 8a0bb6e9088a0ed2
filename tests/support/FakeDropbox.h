#pragma once

// A fake of the Dropbox API v2 for the tests of the Dropbox drive: the calls the drive makes,
// answered the way the service's API documentation describes them, so a drive that would fail
// against the service fails here too.
//
// Two plain-HTTP servers on 127.0.0.1 (port 0, each on its own thread), because the service has
// two hosts: ApiUrl() serves the metadata calls (JSON arguments in the body) and ContentUrl() the
// transfers (the JSON argument in the header Dropbox-API-Arg). A call sent to the wrong host is
// answered 404. Every call is a POST with "Authorization: Bearer <token>".
//
//     qv::test::FakeDropbox dropbox;
//     dropbox.PutFile("/Vault.dat", "bytes");
//     endpoints.Dropbox.ApiUrl = dropbox.ApiUrl();
//     endpoints.Dropbox.ContentUrl = dropbox.ContentUrl();
//     ... the drive's access token := dropbox.AccessToken() ...
//     dropbox.SetFault(qv::test::FakeDropbox::kDownload, qv::test::FakeDropboxFault::ShortFile(3));
//     EXPECT_EQ(dropbox.Count(qv::test::FakeDropbox::kDownload), 2u);
//
// The state is a map of entries keyed by the lower-cased path (Dropbox's path_lower) that keep
// the case they were created with (path_display). Deleted entries stay as "deleted" records
// until Forget(). Ids ("id:qvfake...") and revisions (RevText(n)) come from counters; times
// come from a clock the test sets (Unix milliseconds), so every answer is predictable.
//
// Every member may be called from any thread while the servers run.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include "tests/support/HttplibRunner.h"
#include "tests/support/TestCertificates.h"

namespace qv::test {

/// One request either host received, in arrival order.
struct FakeDropboxRequest {
    /// "api" or "content": the server that received it.
    std::string host;
    std::string method;
    /// The path without the query ("/2/files/upload").
    std::string path;
    /// The raw query after "?" ("" when none).
    std::string query;
    std::string authorization;
    std::string contentType;
    /// The raw value of the Dropbox-API-Arg header.
    std::string apiArg;
    std::string body;
    /// The status answered; 0 when the connection was closed without an answer (or the answer
    /// is still being made).
    int status = 0;
};

/// What a route does instead of (or on top of) its normal answer.
struct FakeDropboxFault {
    enum class TKind {
        /// Only the delay, then the normal answer.
        None,
        /// Answer status with body and content type; the state is not touched.
        Status,
        /// Close the connection before handling the request (the request is lost).
        Close,
        /// Handle the request (the state changes), then close without an answer.
        CloseAfter,
        /// Handle the request; the answer announces its full length (Content-Length) but only
        /// the first `keep` bytes are sent, then the connection closes.
        CutBody,
        /// Handle the request; the body is cut to its first `keep` bytes and framed as complete.
        /// For a download the Dropbox-API-Result metadata still gives the file's full size.
        ShortFile,
    };
    TKind kind = TKind::None;
    int status = 0;
    std::string body;
    std::string contentType;
    std::size_t keep = 0;
    /// Further headers of a Status answer.
    std::vector<std::pair<std::string, std::string>> headers;
    /// Waited on the server thread before anything else.
    int delayMilliseconds = 0;

    static FakeDropboxFault Status(int status, std::string body = "",
                                   std::string contentType = "text/plain; charset=utf-8");
    /// The service's 429: {"error_summary": "too_many_requests/..", "error": {"reason": {".tag":
    /// "too_many_requests"}, "retry_after": s}}, with "Retry-After: s" when retryAfterSeconds
    /// is not negative.
    static FakeDropboxFault RateLimit(int retryAfterSeconds = -1);
    static FakeDropboxFault Delay(int milliseconds);
    static FakeDropboxFault Close() { return Of(TKind::Close); }
    static FakeDropboxFault CloseAfter() { return Of(TKind::CloseAfter); }
    static FakeDropboxFault CutBody(std::size_t keep);
    static FakeDropboxFault ShortFile(std::size_t keep);

private:
    static FakeDropboxFault Of(TKind kind);
};

class FakeDropbox final {
public:
    // The routes; the first five live on the API host, the last two on the content host.
    static constexpr char kGetCurrentAccount[] = "/2/users/get_current_account";
    static constexpr char kGetMetadata[] = "/2/files/get_metadata";
    static constexpr char kListFolder[] = "/2/files/list_folder";
    static constexpr char kListFolderContinue[] = "/2/files/list_folder/continue";
    static constexpr char kDelete[] = "/2/files/delete";
    static constexpr char kDeleteV2[] = "/2/files/delete_v2";
    static constexpr char kUpload[] = "/2/files/upload";
    static constexpr char kDownload[] = "/2/files/download";
    /// SetFault's route for "whatever route comes next".
    static constexpr char kAnyRoute[] = "*";

    enum class TTls { None, Trusted };

    struct TOptions {
        std::string accessToken = "DBX-AT-secret-1";
        /// HTTPS with TestCertificates' good certificate ("https://localhost:port").
        TTls tls = TTls::None;
    };

    /// One entry of the state, as the test sees it.
    struct TEntry {
        std::string pathDisplay;
        std::string pathLower;
        bool folder = false;
        bool deleted = false;
        std::string id;
        /// Files only.
        std::string rev;
        std::string bytes;
        std::int64_t clientModified = 0;
        std::int64_t serverModified = 0;
    };

    FakeDropbox() : FakeDropbox(TOptions{}) {}
    explicit FakeDropbox(TOptions options);
    ~FakeDropbox();
    FakeDropbox(const FakeDropbox&) = delete;
    FakeDropbox& operator=(const FakeDropbox&) = delete;

    /// Base addresses, without a trailing "/": the drive appends "/2/...".
    std::string ApiUrl() const { return m_api.Origin(); }
    std::string ContentUrl() const { return m_content.Origin(); }

    // --- tokens

    std::string AccessToken() const;
    void SetAccessToken(const std::string& token);
    /// Decides instead of the single access token (e.g. FakeOAuthServer::IsIssuedAccessToken);
    /// called without the fake's lock. An empty function goes back to the single token.
    void SetTokenValidator(std::function<bool(const std::string&)> validator);
    /// Every bearer token is answered 401 expired_access_token until SetAccessToken or
    /// SetTokenExpired(false).
    void SetTokenExpired(bool expired = true);

    // --- clock, paging, switches

    std::int64_t NowMs() const;
    void SetNowMs(std::int64_t unixMilliseconds);
    void AdvanceMs(std::int64_t milliseconds);
    /// Entries per list_folder page when the call asks for no smaller "limit" (default 2000).
    void SetPageSize(std::size_t entries);
    /// The next count 409 answers (every one with count < 0) carry a top-level
    /// "user_message": {"locale": "en", "text": text}.
    void SetUserMessage(const std::string& text, int count = 1);
    /// Every cursor handed out so far answers 409 reset from now on.
    void ResetCursors();

    // --- faults

    /// The next count requests of route (kAnyRoute: of any route; count < 0: every one) meet
    /// fault. Faults of one route queue up in the order they were set; a route's own faults go
    /// before kAnyRoute's.
    void SetFault(const std::string& route, FakeDropboxFault fault, int count = 1);
    void ClearFaults();

    /// Runs on the server thread for every request, after it is logged and before it is
    /// handled, without the fake's lock: what it changes (another client's write, say) the
    /// request meets. An empty function removes it.
    void SetBeforeHandle(std::function<void(const FakeDropboxRequest& request)> hook);

    // --- the request log

    std::vector<FakeDropboxRequest> Log() const;
    void ClearLog();
    std::vector<FakeDropboxRequest> RequestsTo(const std::string& route) const;
    std::size_t Count(const std::string& route) const { return RequestsTo(route).size(); }

    // --- direct state access (paths as the API takes them: "/Folder/Name", any case)

    /// Creates or replaces the file (parents are created as folders); a new revision, both
    /// times := now. Answers the entry.
    TEntry PutFile(const std::string& path, const std::string& bytes);
    TEntry PutFolder(const std::string& path);
    /// The live entry's record, or the deleted record; nullopt when the path never existed.
    std::optional<TEntry> Entry(const std::string& path) const;
    bool Exists(const std::string& path) const;
    /// The bytes of a live file; nullopt for a folder, a deleted or a missing path.
    std::optional<std::string> FileBytes(const std::string& path) const;
    /// The revision of a live file; "" otherwise.
    std::string Rev(const std::string& path) const;
    /// The path_display of every live entry (folders included), sorted by path_lower.
    std::vector<std::string> List() const;
    /// Every record, the deleted ones included, sorted by path_lower.
    std::vector<TEntry> Entries() const;
    /// Deletes the entry (a folder with everything in it) as the delete call does; false when
    /// nothing lives there.
    bool MarkDeleted(const std::string& path);
    /// Forgets the path and everything below it, as if it had never existed.
    void Forget(const std::string& path);

    // --- helpers for assertions

    /// The revision text of the n-th revision the fake hands out (1, 2, ...).
    static std::string RevText(std::uint64_t n);
    /// "2026-12-13T04:05:06Z" for a Unix time in milliseconds (the milliseconds are dropped).
    static std::string IsoTime(std::int64_t unixMilliseconds);
    static std::optional<std::int64_t> ParseIsoTime(const std::string& text);
    /// Dropbox's content_hash: SHA-256 over the SHA-256 digests of the 4 MiB blocks, in hex.
    static std::string ContentHash(const std::string& bytes);
    /// Dropbox's JSON layout (", " and ": " between members); ascii escapes every byte above
    /// 0x7E, as a header value needs.
    static std::string Dump(const nlohmann::ordered_json& value, bool ascii = false);

private:
    using TJson = nlohmann::ordered_json;

    enum class THost { Api, Content };
    /// How a route takes its argument, and what its path argument may be.
    enum class TStyle { NoArg, Rpc, Upload, Download };

    struct TAnswer {
        int status = 200;
        std::string contentType;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    struct TFaultEntry {
        std::string route;
        FakeDropboxFault fault;
        int count = 1;
    };
    struct TJournalEntry {
        std::string key;
        std::string display;
    };
    struct TCursor {
        std::string folderKey;
        bool recursive = false;
        std::size_t limit = 0;
        std::vector<TJson> pending;
        std::size_t next = 0;
        std::size_t journalSeen = 0;
        int generation = 0;
    };

    /// One of the two hosts: an httplib server on its own thread.
    class THostServer final {
    public:
        THostServer() = default;
        ~THostServer() { Stop(); }
        THostServer(const THostServer&) = delete;
        THostServer& operator=(const THostServer&) = delete;

        void Start(FakeDropbox& owner, const char* name, TTls tls);
        void Stop();
        std::string Origin() const;

    private:
        TTls m_tls = TTls::None;
        std::unique_ptr<httplib::Server> m_server;
        std::optional<HttplibRunner> m_runner;
    };

    // --- routing

    struct TRoute {
        const char* path;
        THost host;
        TStyle style;
    };
    static const TRoute* FindRoute(const std::string& path);

    void Serve(const std::string& hostName, const httplib::Request& request, httplib::Response& response);

    std::optional<FakeDropboxFault> TakeFault(const std::string& path);

    // --- answers

    static TAnswer Text(int status, const std::string& text) { return {status, "text/plain; charset=utf-8", text, {}}; }
    static TAnswer Json(const TJson& value, int status = 200) { return {status, "application/json", Dump(value), {}}; }
    /// A 400 in the service's words: "Error in call to API function "files/x": ...".
    static TAnswer BadRequest(const std::string& route, const std::string& text);

    /// A 409 route error; the summary joins the tags and ends with the dots the service pads
    /// it with (their number varies, so nobody parses the summary).
    TAnswer RouteError(const std::string& chain, TJson error);
    /// {".tag": outer, outer: {".tag": tag}}: the lookup failures of download, get_metadata,
    /// list_folder ("path") and delete ("path_lookup").
    TAnswer LookupError(const std::string& outer, const std::string& tag);
    TAnswer UploadError(const std::string& reason, const std::string& detail);

    static bool SameTextAscii(const std::string& a, const std::string& b);
    static char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    /// Dropbox folds case in full Unicode; ASCII and the Latin-1 capitals (UTF-8 C3 80..C3 9E
    /// but not the sign C3 97) cover the names tests use.
    static std::string Lower(std::string text);
    static std::string Trim(const std::string& text);

    TAnswer Handle(THost host, const httplib::Request& request);

    static bool ParseJson(const std::string& text, nlohmann::json& out);
    static std::string TypeName(const nlohmann::json& value);

    /// The Dropbox-API-Arg header: ASCII only (an HTTP header), \uXXXX escapes allowed.
    std::optional<TAnswer> HeaderArg(const std::string& name, const httplib::Request& request, nlohmann::json& arg);

    /// Checks the members of an argument object: only the known ones, each of its type.
    /// types: 's' string, 'b' boolean, 'i' integer, 'a' list, '*' anything.
    static std::optional<std::string> CheckMembers(const nlohmann::json& arg,
                                                   const std::vector<std::pair<const char*, char>>& known,
                                                   const std::vector<const char*>& required);

    enum class TPathUse { Listing, Metadata, Lookup, Write };

    /// The path argument's form; nullopt when it is acceptable.
    static std::optional<std::string> CheckPathText(const std::string& path, TPathUse use);

    /// The key of the path argument (lower-cased path; "" is the root), or the lookup error tag.
    std::pair<std::string, std::string> Resolve(const std::string& path) const;

    TAnswer Rpc(const std::string& name, const std::string& where, const nlohmann::json& arg);

    TAnswer GetCurrentAccount() const;

    TJson Metadata(const TEntry& entry) const;

    static bool IsBelow(const std::string& key, const std::string& folderKey);
    static bool InScope(const std::string& key, const std::string& folderKey, bool recursive);

    TAnswer ListFolder(const std::string& path, bool recursive, bool includeDeleted, std::size_t limit);

    TAnswer ListFolderContinue(const std::string& name, const std::string& cursorText);

    TAnswer Page(TCursor cursor);

    TAnswer Download(const std::string& name, const nlohmann::json& arg);

    TAnswer Upload(const std::string& name, const nlohmann::json& arg, const std::string& bytes);

    // --- state (m_mutex held)

    TEntry* Live(const std::string& key);
    const TEntry* Live(const std::string& key) const;
    void Journal(const TEntry& entry) { m_journal.push_back({entry.pathLower, entry.pathDisplay}); }

    TEntry& NewEntry(const std::string& key, const std::string& path, bool folder);
    void WriteFile(TEntry& entry, const std::string& bytes, std::int64_t clientModified);
    bool CanCreateParents(const std::string& key) const;
    bool CreateParents(const std::string& key, const std::string& path);
    void DeleteTree(TEntry& top);

    static std::string Sha256(const std::string& bytes);

    TOptions m_options;
    mutable std::mutex m_mutex;
    std::string m_accessToken;
    std::function<bool(const std::string&)> m_validator;
    bool m_tokenExpired = false;
    std::int64_t m_now = 0;
    std::size_t m_pageSize = 2000;
    std::string m_userMessage;
    int m_userMessageCount = 0;
    int m_cursorGeneration = 0;
    std::vector<TFaultEntry> m_faults;
    std::function<void(const FakeDropboxRequest&)> m_beforeHandle;
    std::vector<FakeDropboxRequest> m_log;
    std::map<std::string, TEntry> m_entries;
    std::vector<TJournalEntry> m_journal;
    std::map<std::string, TCursor> m_cursors;
    std::uint64_t m_idCount = 0;
    std::uint64_t m_revCount = 0;
    std::uint64_t m_cursorCount = 0;
    std::uint64_t m_sessionCount = 0;
    std::uint64_t m_summaryCount = 0;
    // Last, so that they are destroyed (and stopped) before the state they serve.
    THostServer m_api;
    THostServer m_content;
};

}  // namespace qv::test
