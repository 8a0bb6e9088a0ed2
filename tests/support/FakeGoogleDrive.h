#pragma once

// A fake of the Google Drive API v3 for the tests of the Google Drive drive: one HTTP server on
// 127.0.0.1 (port 0, its own thread) that serves, at ApiUrl(), the calls a drive makes and
// answers them the way the service documents them:
//
//   GET    /drive/v3/files                  list by query (q, orderBy, fields, spaces, pageSize,
//                                           pageToken), pages with nextPageToken
//   POST   /drive/v3/files                  create from JSON metadata (folders)
//   GET    /drive/v3/files/<id>             metadata (fields); with alt=media the content
//   PATCH  /drive/v3/files/<id>             metadata update (appProperties merged, null removes)
//   DELETE /drive/v3/files/<id>             permanent removal with descendants, 204
//   POST   /upload/drive/v3/files           uploadType=multipart | resumable | media
//   PATCH  /upload/drive/v3/files/<id>      the same for an existing file
//   PUT    /upload/drive/v3/files[/<id>]?uploadType=resumable&upload_id=...   session bytes
//
// The files live in memory: a tree below a root folder whose id RootId() has the alias "root".
// Several items of one name may share a folder. Ids ("id-1", "id-2", ...), versions (one counter
// for the whole drive) and times (a settable clock in Unix milliseconds; every stamp is later than
// the one before, the clock moves on by a millisecond when it has to) are deterministic.
//
// Every request is logged (Log(), Requests(route), Count(route)); faults are queued per route
// (AddFault and its shorthands) and taken by the next requests of that route.
//
//     qv::test::FakeGoogleDrive google;
//     qv::TCloudEndpoints endpoints;
//     endpoints.Google.ApiUrl = google.ApiUrl();               // before the drive is made
//     google.SetTokenCheck([&](const std::string& token) { return oauth.IsIssuedAccessToken(token); });
//     const std::string db = google.PutFile("Quorvane/pass.qvd", "bytes");
//     google.FailNext(qv::test::TGoogleRoute::Media, 403, "userRateLimitExceeded");
//     ...
//     EXPECT_EQ(google.ReadFile("Quorvane/pass.qvd"), "new bytes");
//     EXPECT_EQ(google.Count(qv::test::TGoogleRoute::UploadMultipart), 1u);

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json_fwd.hpp>

#include "tests/support/HttplibRunner.h"

namespace qv::test {

/// The calls of the fake, for the request log and the fault switches.
enum class TGoogleRoute {
    Any,              ///< matches every route (faults only)
    List,             ///< GET /drive/v3/files
    Create,           ///< POST /drive/v3/files
    Get,              ///< GET /drive/v3/files/<id>
    Media,            ///< GET /drive/v3/files/<id>?alt=media
    Patch,            ///< PATCH /drive/v3/files/<id>
    Delete,           ///< DELETE /drive/v3/files/<id>
    UploadMultipart,  ///< POST|PATCH /upload/drive/v3/files[/<id>]?uploadType=multipart
    UploadResumable,  ///< POST|PATCH /upload/drive/v3/files[/<id>]?uploadType=resumable
    UploadMedia,      ///< POST|PATCH /upload/drive/v3/files[/<id>]?uploadType=media
    UploadPut,        ///< PUT to a resumable session URI
    Other             ///< anything else (answered 400 or 404)
};

const char* RouteName(TGoogleRoute route);

/// One request as the fake received it.
struct TGoogleRequest {
    TGoogleRoute route = TGoogleRoute::Other;
    /// The method, after an X-HTTP-Method-Override.
    std::string method;
    /// The decoded path without the query.
    std::string path;
    /// The query as sent (after "?").
    std::string rawQuery;
    /// The query's items, percent- and "+"-decoded, in the order sent (empty items skipped).
    std::vector<std::pair<std::string, std::string>> query;
    std::string authorization;
    std::string contentType;
    std::string contentRange;
    /// X-Upload-Content-Type and X-Upload-Content-Length (resumable uploads).
    std::string uploadContentType;
    std::string uploadContentLength;
    std::string body;
    /// The status answered; 0 when the connection was closed without an answer.
    int status = 0;

    /// The first value of a query item; "" when it is absent.
    std::string Param(const std::string& name) const;
    bool HasParam(const std::string& name) const;
};

/// One file or folder of the fake drive.
struct TGoogleFile {
    std::string id;
    std::string name;
    std::string mimeType;
    /// The parent's id; "" for the root folder.
    std::string parent;
    std::string content;
    std::int64_t version = 0;
    std::int64_t createdMs = 0;
    std::int64_t modifiedMs = 0;
    /// Trashed itself (an item below a trashed folder is trashed without this flag).
    bool explicitlyTrashed = false;
    std::map<std::string, std::string> appProperties;
    /// Creation order, the tie-break of equal times.
    std::uint64_t sequence = 0;

    bool IsFolder() const { return mimeType == "application/vnd.google-apps.folder"; }
};

/// What the next requests of a route get in place of (or on top of) their normal answer.
struct TGoogleFault {
    enum class TKind {
        Pass,       ///< the normal answer (after the delay)
        Status,     ///< status, body, contentType and headers in place of the answer
        CutShort,   ///< the normal answer's head announces its whole body; keepBytes are sent,
                    ///< then the connection closes
        ShortBody,  ///< a complete answer holding only the first keepBytes of the normal body
        Close       ///< the connection closes before any byte of an answer
    };
    TKind kind = TKind::Pass;
    int status = 0;
    std::string body;
    std::string contentType = "application/json; charset=UTF-8";
    std::vector<std::pair<std::string, std::string>> headers;
    /// Waits this long before answering (any kind).
    int delayMs = 0;
    std::size_t keepBytes = 0;
};

class FakeGoogleDrive final {
public:
    using TJson = nlohmann::ordered_json;

    static constexpr char kFolderMime[] = "application/vnd.google-apps.folder";
    static constexpr char kJsonType[] = "application/json; charset=UTF-8";
    /// The drive's field list of file resources.
    static constexpr char kFileFields[] = "id,mimeType,name,version,size,modifiedTime,trashed";
    /// 2026-12-13T04:05:06.789Z
    static constexpr std::int64_t kStartMs = 1797134706789;

    /// Plain HTTP, or HTTPS with TestCertificates' good certificate (ApiUrl() then
    /// "https://localhost:port").
    enum class TTls { None, Trusted };

    explicit FakeGoogleDrive(TTls tls = TTls::None);

    ~FakeGoogleDrive();
    FakeGoogleDrive(const FakeGoogleDrive&) = delete;
    FakeGoogleDrive& operator=(const FakeGoogleDrive&) = delete;

    int Port() const { return m_runner->Port(); }
    /// "http://127.0.0.1:port" ("https://localhost:port" with TLS): the API endpoint (the drive
    /// appends "/drive/v3/..." and "/upload/drive/v3/...").
    std::string ApiUrl() const {
        return (m_tls == TTls::None ? "http://127.0.0.1:" : "https://localhost:") + std::to_string(Port());
    }
    /// The real id of the root folder; "root" is its alias in every call.
    std::string RootId() const { return m_rootId; }

    // --- authorisation

    /// The one access token the fake accepts (Authorization: Bearer <token>); "" accepts none.
    void SetAccessToken(std::string token);
    std::string AccessToken() const;
    /// Accept, besides AccessToken(), every token check answers true for (e.g. the tokens the
    /// fake OAuth2 service issued). Called on a server thread.
    void SetTokenCheck(std::function<bool(const std::string&)> check);

    // --- clock (Unix milliseconds)

    std::int64_t Now() const;
    void SetNow(std::int64_t ms);
    void Advance(std::int64_t ms);

    /// RFC 3339 in UTC with milliseconds, as the service writes times: "2026-12-13T04:05:06.789Z".
    static std::string Rfc3339(std::int64_t ms);
    /// Reads "YYYY-MM-DDTHH:MM:SS[.fff]Z"; nullopt for anything else.
    static std::optional<std::int64_t> ParseRfc3339(const std::string& text);

    // --- state

    /// A folder below parentId ("root" or an id); createdMs given or the next stamp.
    std::string AddFolder(const std::string& parentId, const std::string& name,
                          std::optional<std::int64_t> createdMs = std::nullopt);
    /// A file below parentId; several of one name may exist. createdMs given (also its
    /// modification time) or the next stamp.
    std::string AddFile(const std::string& parentId, const std::string& name, const std::string& content,
                        std::optional<std::int64_t> createdMs = std::nullopt,
                        const std::string& mimeType = "application/octet-stream");
    /// Folders of path ("Quorvane/sub") below the root, made where missing (the oldest of a
    /// name is followed); the last one's id.
    std::string MakeFolders(const std::string& path);
    /// Writes content as path ("Quorvane/pass.qvd"): folders made where missing; the oldest file
    /// of the name gets a new version, or a file is created. Its id.
    std::string PutFile(const std::string& path, const std::string& content);
    /// The id at path below the root ("" is the root), following the oldest untrashed item of
    /// each name; "" when there is none.
    std::string FindId(const std::string& path) const;
    /// The untrashed items named name in parentId, oldest first.
    std::vector<std::string> FindIds(const std::string& parentId, const std::string& name) const;
    /// The content of the file at path (see FindId); nullopt when there is none.
    std::optional<std::string> ReadFile(const std::string& path) const;
    std::optional<std::string> Content(const std::string& id) const;
    /// A copy of the item; nullopt when it does not exist (deleted or never made).
    std::optional<TGoogleFile> File(const std::string& id) const;
    /// Every item but the root (trashed ones too), in creation order.
    std::vector<TGoogleFile> Files() const;
    /// The paths below the root of every untrashed item in creation order; folders end with "/"
    /// ("Quorvane/", "Quorvane/pass.qvd").
    std::vector<std::string> Paths() const;
    void SetTrashed(const std::string& id, bool trashed);
    /// Removes the item and everything below it, as DELETE does.
    void Remove(const std::string& id);
    /// New content: a new version and modification time.
    void SetContent(const std::string& id, const std::string& content);
    /// Sets (or with nullopt removes) one appProperties entry, e.g. another installation's lock.
    void SetAppProperty(const std::string& id, const std::string& key, std::optional<std::string> value);
    std::map<std::string, std::string> AppProperties(const std::string& id) const;
    /// Every appProperties value ever written through the API for key, in order (null writes as
    /// nullopt): shows a lock that was set and removed again.
    std::vector<std::optional<std::string>> AppPropertyHistory(const std::string& key) const;
    /// Open resumable upload sessions.
    std::size_t OpenUploadSessions() const;

    /// Runs on the server thread for every request, after it is logged and before it is
    /// handled, without the fake's lock: what it changes (another client's write, say) the
    /// request meets. An empty function removes it.
    void SetBeforeHandle(std::function<void(const TGoogleRequest& request)> hook);

    // --- request log

    std::vector<TGoogleRequest> Log() const;
    void ClearLog();
    std::vector<TGoogleRequest> Requests(TGoogleRoute route) const;
    std::size_t Count(TGoogleRoute route) const { return Requests(route).size(); }

    // --- faults

    /// The next times requests of route get fault (times < 0: every request from now on).
    /// Faults are taken in the order they were added; a request takes at most one.
    void AddFault(TGoogleRoute route, TGoogleFault fault, int times = 1);
    void ClearFaults();
    /// The service's error answer for reason (see ErrorBodyFor) with status.
    void FailNext(TGoogleRoute route, int status, const std::string& reason, int times = 1);
    void DelayNext(TGoogleRoute route, int delayMs, int times = 1);
    /// The head announces the whole body; keepBytes of it are sent, then the connection closes.
    void CutNext(TGoogleRoute route, std::size_t keepBytes, int times = 1);
    /// A well-formed answer with only keepBytes of the body (a download that holds fewer bytes
    /// than the file).
    void ShortenNext(TGoogleRoute route, std::size_t keepBytes, int times = 1);
    void CloseNext(TGoogleRoute route, int times = 1);
    /// The next count listings that would hold files answer an empty page with a nextPageToken
    /// that continues where they stood, as the service may.
    void SetEmptyPages(int count);

    // --- the service's error bodies

    /// {"error":{"code","message","errors":[{"message","domain","reason"[,"location","locationType"]}]
    /// [,"status"]}}; the list item's message is itemMessage when given, else message.
    static std::string ErrorBody(int code, const std::string& reason, const std::string& message,
                                 const std::string& domain = "global", const std::string& location = "",
                                 const std::string& locationType = "", const std::string& status = "",
                                 const std::string& itemMessage = "");
    /// The service's texts for the reasons it uses ("authError", "userRateLimitExceeded",
    /// "rateLimitExceeded", "insufficientPermissions", "forbidden", "storageQuotaExceeded",
    /// "invalid", "backendError", "internalError"); another reason gets itself as message.
    static std::string ErrorBodyFor(int code, const std::string& reason);
    static std::string AuthErrorBody();
    static std::string NotFoundBody(const std::string& id);

private:
    struct TQueuedFault {
        TGoogleRoute route;
        TGoogleFault fault;
        int times;
    };
    /// A fields selection: whole, or the named members with their own selections.
    struct TSelection {
        bool whole = false;
        std::map<std::string, TSelection> fields;
    };
    enum class TSchema { List, File, FreeMap, Leaf };
    /// A parsed q: [name='..' and] '..' in parents and trashed=false [and mimeType='..'].
    struct TQuery {
        std::optional<std::string> name;
        std::string parent;
        std::optional<std::string> mimeType;
    };
    struct TPageToken {
        std::string key;
        std::size_t offset = 0;
    };
    /// A resumable upload session. Defined in the .cpp: its metadata member needs the whole JSON
    /// type, which the header only forward-declares.
    struct TSession;
    /// An error answer, carried out of a handler.
    struct TError {
        int status;
        std::string body;
    };

    // --- small helpers

    static bool StartsWithNoCase(const std::string& text, const std::string& prefix);
    static std::string Trim(const std::string& text);
    static std::vector<std::string> SplitElements(const std::string& path);
    static int HexValue(char c);
    /// Form decoding of one query item: "%xx" and "+" as a space; a bad "%" fails.
    static bool DecodeQueryText(const std::string& text, std::string& out);
    static bool ParseRawQuery(const std::string& raw, std::vector<std::pair<std::string, std::string>>& items);
    static std::string Md5Hex(const std::string& data);
    static bool OlderFirst(const TGoogleFile* a, const TGoogleFile* b);

    // --- state helpers (m_mutex held)

    std::string Resolve(const std::string& id) const { return id == "root" ? m_rootId : id; }
    TGoogleFile& Existing(const std::string& id);
    /// A time later than every stamp before; the clock moves on when it stands still.
    std::int64_t Stamp();
    std::string NewItem(const std::string& parent, const std::string& name, const std::string& mimeType,
                        const std::string& content, std::optional<std::int64_t> createdMs);
    bool IsTrashed(const TGoogleFile& file) const;
    /// The oldest untrashed child of that name; folder: true only folders, false only files.
    std::optional<std::string> OldestChild(const std::string& parent, const std::string& name,
                                           std::optional<bool> folder) const;
    void RemoveTree(const std::string& id);
    TJson FileJson(const TGoogleFile& file) const;

    // --- fields selections

    static bool ParseSelection(const std::string& text, std::size_t& at, TSelection& into, bool nested);
    static bool ChildSchema(TSchema schema, const std::string& name, TSchema& child);
    static bool ValidateSelection(const TSelection& selection, TSchema schema, std::string& bad);
    static TJson Project(const TJson& value, const TSelection& selection);
    /// The selection of a "fields" parameter, or the default one; a TError for a bad one.
    static TSelection Selection(const TGoogleRequest& request, TSchema schema, const std::string& fallback);
    static const char* DefaultFileFields() { return "kind,id,name,mimeType"; }
    /// A call that changes state refuses a bad "fields" before it changes anything.
    static void CheckFileFields(const TGoogleRequest& request);

    // --- q

    /// The q forms the drive sends; false for anything else.
    static bool ParseQ(const std::string& q, TQuery& out);

    // --- dispatch

    static TGoogleRoute Classify(const std::string& method, const std::string& path, const TGoogleRequest& request,
                                 std::string& id);

    bool Authorized(const TGoogleRequest& request);

    void Dispatch(const httplib::Request& httpRequest, httplib::Response& response);

    void Record(std::uint64_t serial, int status);

    // --- the calls (m_mutex held; a failure throws TError)

    void Handle(const TGoogleRequest& request, const std::string& id, httplib::Response& response);

    static void Reply(httplib::Response& response, const TJson& json);
    TGoogleFile& Found(const std::string& id);
    void ReplyFile(const TGoogleRequest& request, const TGoogleFile& file, httplib::Response& response) const;

    void List(const TGoogleRequest& request, httplib::Response& response);

    void Get(const TGoogleRequest& request, const std::string& id, httplib::Response& response);

    void Media(const std::string& id, httplib::Response& response);

    void Delete(const std::string& id, httplib::Response& response);

    /// The JSON object of a metadata body; a TError when the content type is not JSON or the
    /// body does not parse. An empty body is an empty object.
    static TJson MetadataBody(const std::string& body, const std::string& contentType);
    static TError InvalidField(const std::string& field);
    static TError NotWritable(
        const std::string& message = "The resource body includes fields which are not directly writable.");

    /// Notes the appProperties writes of metadata that took effect.
    void RecordPropertyWrites(const TJson& metadata);
    /// Applies the writable members of metadata to file (creating: parents allowed). Changes
    /// nothing but file.
    void ApplyMetadata(TGoogleFile& file, const TJson& metadata, bool creating);

    /// Creates a file from metadata (and content); the new item.
    TGoogleFile& CreateFile(const TJson& metadata, const std::optional<std::string>& content,
                            const std::string& mediaType);
    /// Updates file's metadata and, when given, content.
    void UpdateFile(TGoogleFile& file, const TJson& metadata, const std::optional<std::string>& content);

    void Create(const TGoogleRequest& request, httplib::Response& response);

    void Patch(const TGoogleRequest& request, const std::string& id, httplib::Response& response);

    static std::string ContentTypeParam(const std::string& contentType, const std::string& name);

    /// RFC 2046 multipart/related with exactly two parts: the JSON metadata, then the media.
    static void ParseMultipart(const TGoogleRequest& request, TJson& metadata, std::string& media,
                               std::string& mediaType);

    void UploadMultipart(const TGoogleRequest& request, const std::string& id, httplib::Response& response);

    void UploadMedia(const TGoogleRequest& request, const std::string& id, httplib::Response& response);

    void UploadResumable(const TGoogleRequest& request, const std::string& id, httplib::Response& response);

    void UploadPut(const TGoogleRequest& request, const std::string& id, httplib::Response& response);

    TTls m_tls;
    std::unique_ptr<httplib::Server> m_server;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::string m_accessToken = "ya29.fake-secret-access-token";
    std::function<bool(const std::string&)> m_tokenCheck;
    std::int64_t m_nowMs = kStartMs;
    std::int64_t m_lastStampMs = 0;
    std::string m_rootId;
    std::map<std::string, TGoogleFile> m_files;
    std::uint64_t m_idCounter = 0;
    std::int64_t m_versionCounter = 0;
    std::uint64_t m_sequence = 0;
    std::map<std::string, std::vector<std::optional<std::string>>> m_propertyHistory;
    std::map<std::string, TPageToken> m_pageTokens;
    std::uint64_t m_pageCounter = 0;
    int m_emptyPages = 0;
    std::map<std::string, TSession> m_sessions;
    std::uint64_t m_sessionCounter = 0;
    std::vector<TQueuedFault> m_faults;
    std::function<void(const TGoogleRequest&)> m_beforeHandle;
    std::uint64_t m_serial = 0;
    std::vector<std::pair<std::uint64_t, TGoogleRequest>> m_log;
    // Last, so that it stops the server before the state the handlers use is destroyed.
    std::optional<HttplibRunner> m_runner;
};

}  // namespace qv::test
