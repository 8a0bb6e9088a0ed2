/*
 * Runs an in-process HTTP or HTTPS server that imitates the Drive v3 files and upload endpoints
 * over an in-memory tree of TGoogleFile records, for tests. Every request goes through Dispatch,
 * which logs it, picks at most one queued fault, checks the bearer token and then hands it to
 * Handle under m_mutex. Handle's route methods read and change m_files and answer with JSON cut
 * down by the fields selection. Tests seed and inspect the same tree directly with AddFile,
 * PutFile, FindId, Paths and similar methods, each of which takes m_mutex too. Time is simulated
 * through m_nowMs and Stamp, and resumable uploads keep their state in m_sessions between the POST
 * that opens them and the PUTs that fill them.
 */
#include "tests/support/FakeGoogleDrive.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "tests/support/TestCertificates.h"

namespace qv::test {

// State of one resumable upload, kept in m_sessions under its upload id from the opening request
// until the PUT that completes it.
struct FakeGoogleDrive::TSession {
    std::string fileId;  // "" for a new file
    // Metadata from the opening request; it is checked at once but applied only when the bytes are
    // complete.
    TJson metadata;
    std::string mediaType;
    // The fields parameter of the opening request, replayed on the final PUT when that PUT carries
    // none; hasFields tells an absent parameter from an empty one.
    std::string fields;
    bool hasFields = false;
    // X-Upload-Content-Length when it was sent; a completed upload of another size drops the
    // session with a 400.
    std::optional<std::int64_t> declaredLength;
    // Bytes received over the PUTs so far; its size is the offset the next Content-Range must
    // start at.
    std::string received;
};

// Gives a printable route name for test messages; "?" covers any value outside the enumeration.
const char* RouteName(TGoogleRoute route) {
    switch (route) {
        case TGoogleRoute::Any: return "Any";
        case TGoogleRoute::List: return "List";
        case TGoogleRoute::Create: return "Create";
        case TGoogleRoute::Get: return "Get";
        case TGoogleRoute::Media: return "Media";
        case TGoogleRoute::Patch: return "Patch";
        case TGoogleRoute::Delete: return "Delete";
        case TGoogleRoute::UploadMultipart: return "UploadMultipart";
        case TGoogleRoute::UploadResumable: return "UploadResumable";
        case TGoogleRoute::UploadMedia: return "UploadMedia";
        case TGoogleRoute::UploadPut: return "UploadPut";
        case TGoogleRoute::Other: return "Other";
    }
    return "?";
}

// Returns the first pair with this name, or an empty string when there is none, so an empty value
// and a missing parameter look alike here; HasParam tells them apart.
std::string TGoogleRequest::Param(const std::string& name) const {
    for (const auto& item : query)
        if (item.first == name) return item.second;
    return {};
}

bool TGoogleRequest::HasParam(const std::string& name) const {
    for (const auto& item : query)
        if (item.first == name) return true;
    return false;
}

// Builds the server, seeds the root folder and registers one catch-all handler for every method
// before handing the server to m_runner, so the root exists before any request can arrive.
FakeGoogleDrive::FakeGoogleDrive(TTls tls) : m_tls(tls) {
    if (tls == TTls::None) {
        m_server = std::make_unique<httplib::Server>();
    } else {
        // With TLS the server presents the good test certificate and key from TestCertificates.
        const auto& files = TestCertificates::Get().good;
        m_server = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
    }
    TGoogleFile root;
    root.id = "id-root";
    root.name = "My Drive";
    root.mimeType = kFolderMime;
    // The root takes a version like any item, and its times lie 86400000 ms before kStartMs.
    root.version = ++m_versionCounter;
    root.createdMs = root.modifiedMs = kStartMs - 86400000;
    m_rootId = root.id;
    m_files[root.id] = root;

    // Every method and path goes to Dispatch, so routing, unknown paths and 404 answers are
    // decided there and not by httplib's pattern matching.
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        Dispatch(request, response);
    };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Patch(".*", handler);
    m_server->Put(".*", handler);
    m_server->Delete(".*", handler);
    // Idle keep-alive connections hold the server's stop for this long.
    m_server->set_keep_alive_timeout(2);
    // m_runner keeps the server running for the lifetime of the fake; the destructor stops it
    // through m_runner.
    m_runner.emplace(*m_server, "fake Google Drive");
}

FakeGoogleDrive::~FakeGoogleDrive() {
    // Wake the handlers that wait out a delay first, so that the stop does not wait for them.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the lock so that a handler testing the wait predicate cannot miss it between
        // its test and its wait.
        m_stopping = true;
    }
    m_wake.notify_all();
    m_runner->Stop();
}

// Sets the token that Authorized accepts by plain comparison; an empty token matches nothing this
// way, leaving only the check.
void FakeGoogleDrive::SetAccessToken(std::string token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accessToken = std::move(token);
}

std::string FakeGoogleDrive::AccessToken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accessToken;
}

// Sets a predicate that Authorized calls with any bearer token that is not the accepted one.
void FakeGoogleDrive::SetTokenCheck(std::function<bool(const std::string&)> check) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenCheck = std::move(check);
}

std::int64_t FakeGoogleDrive::Now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nowMs;
}

// Sets the simulated clock; Stamp still never returns a value at or below the last stamp, so
// setting it back does not make new stamps go back.
void FakeGoogleDrive::SetNow(std::int64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nowMs = ms;
}

// Moves the simulated clock forward; nothing but these setters and Stamp changes it.
void FakeGoogleDrive::Advance(std::int64_t ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nowMs += ms;
}

// Formats milliseconds since the epoch as UTC RFC 3339 text with exactly three fraction digits.
std::string FakeGoogleDrive::Rfc3339(std::int64_t ms) {
    std::int64_t seconds = ms / 1000;
    std::int64_t millis = ms % 1000;
    // Division truncates toward zero, so negative times need a borrow: -1 ms gives seconds 0 and
    // millis -1, corrected to seconds -1 and millis 999, the last millisecond before the epoch.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[96];  // room for any int the format could print
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
    return text;
}

// Accepts only UTC text of the form YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z; numeric
// offsets are refused.
std::optional<std::int64_t> FakeGoogleDrive::ParseRfc3339(const std::string& text) {
    int year, month, day, hour, minute, second, used = 0;
    // %n records how many characters were read; demanding 19 rejects fields narrower than their
    // width, such as a one-digit month.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) !=
            6 ||
        used != 19)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (at < text.size() && text[at] == '.') {
        int digits = 0;
        // Any number of fraction digits is accepted but only the first three count, and the
        // padding loop below fills short fractions: .5 gives 500 ms and .123456 gives 123 ms.
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
            if (digits < 3) millis = millis * 10 + (text[at] - '0');
        if (digits == 0) return std::nullopt;
        for (; digits < 3; ++digits) millis *= 10;
    }
    // The Z must be the last character; the size test runs first so text[at] is never read past
    // the end.
    if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC; their ranges are not checked here.
    return static_cast<std::int64_t>(timegm(&tm)) * 1000 + millis;
}

// Seeds a folder under the resolved parent; NewItem throws std::invalid_argument when that parent
// does not exist, and a given createdMs sets both created and modified time instead of a fresh
// stamp.
std::string FakeGoogleDrive::AddFolder(const std::string& parentId, const std::string& name,
                                       std::optional<std::int64_t> createdMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return NewItem(Resolve(parentId), name, kFolderMime, {}, createdMs);
}

// Seeds a file the same way, with any content and mimeType, without the checks an API create
// applies.
std::string FakeGoogleDrive::AddFile(const std::string& parentId, const std::string& name, const std::string& content,
                                     std::optional<std::int64_t> createdMs, const std::string& mimeType) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return NewItem(Resolve(parentId), name, mimeType, content, createdMs);
}

// Walks the path from the root, reusing the oldest untrashed folder of each name and creating
// missing ones; an empty path or one of only slashes gives the root id.
std::string FakeGoogleDrive::MakeFolders(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string id = m_rootId;
    for (const auto& element : SplitElements(path)) {
        // Only folders match, so a file of the same name is passed over and a folder is created
        // beside it.
        const auto found = OldestChild(id, element, true);
        id = found ? *found : NewItem(id, element, kFolderMime, {}, std::nullopt);
    }
    return id;
}

// Writes content at a slash-separated path, creating missing folders; the oldest untrashed
// non-folder of that name is overwritten in place and keeps its id, otherwise a new octet-stream
// file is made.
std::string FakeGoogleDrive::PutFile(const std::string& path, const std::string& content) {
    std::vector<std::string> elements = SplitElements(path);
    if (elements.empty()) throw std::invalid_argument("PutFile needs a file name");
    const std::string name = elements.back();
    elements.pop_back();
    std::string folder;
    // Rejoins the parent elements with single slashes; empty elements were already dropped by
    // SplitElements.
    for (const auto& element : elements) folder += (folder.empty() ? "" : "/") + element;
    // MakeFolders takes m_mutex itself, so it must run before this method locks; locking first
    // would deadlock on the non-recursive std::mutex.
    const std::string parent = MakeFolders(folder);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto found = OldestChild(parent, name, false)) {
        TGoogleFile& file = m_files.at(*found);
        file.content = content;
        // Overwriting bumps version and modified time but not createdMs or sequence, so the file
        // keeps its place in creation order.
        file.version = ++m_versionCounter;
        file.modifiedMs = Stamp();
        return file.id;
    }
    return NewItem(parent, name, "application/octet-stream", content, std::nullopt);
}

// Follows the path from the root, taking at each step the oldest untrashed child of that name,
// file or folder; any missing element gives an empty string, and an empty path gives the root id.
std::string FakeGoogleDrive::FindId(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string id = m_rootId;
    for (const auto& element : SplitElements(path)) {
        const auto found = OldestChild(id, element, std::nullopt);
        if (!found) return {};
        id = *found;
    }
    return id;
}

// Lists every untrashed child of that name under the resolved parent, oldest first, exposing the
// duplicates that FindId hides behind the oldest.
std::vector<std::string> FakeGoogleDrive::FindIds(const std::string& parentId, const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<const TGoogleFile*> found;
    const std::string parent = Resolve(parentId);
    for (const auto& entry : m_files)
        if (entry.second.parent == parent && entry.second.name == name && !IsTrashed(entry.second))
            found.push_back(&entry.second);
    std::sort(found.begin(), found.end(), OlderFirst);
    std::vector<std::string> ids;
    for (const auto* file : found) ids.push_back(file->id);
    return ids;
}

// Returns nullopt only when the path does not resolve; a folder path still yields its content.
std::optional<std::string> FakeGoogleDrive::ReadFile(const std::string& path) const {
    const std::string id = FindId(path);
    if (id.empty()) return std::nullopt;
    return Content(id);
}

// Lookups by id ignore trash state, so a trashed item's content is still returned.
std::optional<std::string> FakeGoogleDrive::Content(const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_files.find(Resolve(id));
    if (it == m_files.end()) return std::nullopt;
    return it->second.content;
}

std::optional<TGoogleFile> FakeGoogleDrive::File(const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_files.find(Resolve(id));
    if (it == m_files.end()) return std::nullopt;
    return it->second;
}

// Copies every item except the root, trashed ones included, in creation order by sequence.
std::vector<TGoogleFile> FakeGoogleDrive::Files() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TGoogleFile> out;
    for (const auto& entry : m_files)
        if (entry.first != m_rootId) out.push_back(entry.second);
    std::sort(out.begin(), out.end(),
              [](const TGoogleFile& a, const TGoogleFile& b) { return a.sequence < b.sequence; });
    return out;
}

// Builds one path per untrashed item, relative to the root and ordered by creation sequence, with
// folders ending in a slash: file b in folder a gives a/b, and the folder itself gives a/.
std::vector<std::string> FakeGoogleDrive::Paths() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<const TGoogleFile*> items;
    for (const auto& entry : m_files)
        if (entry.first != m_rootId && !IsTrashed(entry.second)) items.push_back(&entry.second);
    std::sort(items.begin(), items.end(),
              [](const TGoogleFile* a, const TGoogleFile* b) { return a->sequence < b->sequence; });
    std::vector<std::string> out;
    for (const auto* item : items) {
        std::string path = item->name + (item->IsFolder() ? "/" : "");
        // Climbs parent links, prepending names, until it reaches the root or a parent missing
        // from m_files.
        for (auto it = m_files.find(item->parent); it != m_files.end() && it->first != m_rootId;
             it = m_files.find(it->second.parent))
            path = it->second.name + "/" + path;
        out.push_back(path);
    }
    return out;
}

// Flags only this item; its descendants count as trashed through IsTrashed walking up the parents.
// The version bumps but modifiedMs stays.
void FakeGoogleDrive::SetTrashed(const std::string& id, bool trashed) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TGoogleFile& file = Existing(id);
    file.explicitlyTrashed = trashed;
    file.version = ++m_versionCounter;
}

// Deletes the item and its whole subtree at once, bypassing the trash; an unknown id throws
// std::invalid_argument.
void FakeGoogleDrive::Remove(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    RemoveTree(Existing(id).id);
}

// Changes content as an outside edit would, with a new version and a fresh stamp for modifiedMs.
void FakeGoogleDrive::SetContent(const std::string& id, const std::string& content) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TGoogleFile& file = Existing(id);
    file.content = content;
    file.version = ++m_versionCounter;
    file.modifiedMs = Stamp();
}

// A nullopt value erases the key. Unlike writes through the API, this neither enters
// m_propertyHistory nor checks the size and count limits.
void FakeGoogleDrive::SetAppProperty(const std::string& id, const std::string& key, std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TGoogleFile& file = Existing(id);
    if (value)
        file.appProperties[key] = *value;
    else
        file.appProperties.erase(key);
    file.version = ++m_versionCounter;
}

std::map<std::string, std::string> FakeGoogleDrive::AppProperties(const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_files.find(Resolve(id));
    return it == m_files.end() ? std::map<std::string, std::string>() : it->second.appProperties;
}

// Every value written to this key by accepted create and update requests, in order, with nullopt
// for deletions; see RecordPropertyWrites.
std::vector<std::optional<std::string>> FakeGoogleDrive::AppPropertyHistory(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_propertyHistory.find(key);
    return it == m_propertyHistory.end() ? std::vector<std::optional<std::string>>() : it->second;
}

// Counts sessions opened by UploadResumable and not yet completed or dropped.
std::size_t FakeGoogleDrive::OpenUploadSessions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

// Copies the request log in arrival order; Record fills in each status once the request is
// answered, and a Close fault records 0.
std::vector<TGoogleRequest> FakeGoogleDrive::Log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TGoogleRequest> out;
    for (const auto& entry : m_log) out.push_back(entry.second);
    return out;
}

void FakeGoogleDrive::ClearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

// Filters a snapshot taken by Log, so the lock is held only inside Log.
std::vector<TGoogleRequest> FakeGoogleDrive::Requests(TGoogleRoute route) const {
    std::vector<TGoogleRequest> out;
    for (auto& request : Log())
        if (route == TGoogleRoute::Any || request.route == route) out.push_back(std::move(request));
    return out;
}

// Queues a fault for a route; each request uses at most the first queued match. A positive times
// counts down and removes the fault at zero, a negative times keeps it for every request, and zero
// is skipped.
void FakeGoogleDrive::AddFault(TGoogleRoute route, TGoogleFault fault, int times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back({route, std::move(fault), times});
}

// Also resets the empty-page count, which acts like a fault on List.
void FakeGoogleDrive::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
    m_emptyPages = 0;
}

// The queued answer carries the status and the body ErrorBodyFor builds for reason; the drive is
// not touched while it plays.
void FakeGoogleDrive::FailNext(TGoogleRoute route, int status, const std::string& reason, int times) {
    TGoogleFault fault;
    fault.kind = TGoogleFault::TKind::Status;
    fault.status = status;
    fault.body = ErrorBodyFor(status, reason);
    AddFault(route, std::move(fault), times);
}

// Only delayMs is set; Dispatch waits that long, or until the destructor wakes it, before going
// on.
void FakeGoogleDrive::DelayNext(TGoogleRoute route, int delayMs, int times) {
    TGoogleFault fault;
    fault.delayMs = delayMs;
    AddFault(route, std::move(fault), times);
}

// The answer announces its full length but sends only keepBytes, so the client receives fewer
// bytes than announced.
void FakeGoogleDrive::CutNext(TGoogleRoute route, std::size_t keepBytes, int times) {
    TGoogleFault fault;
    fault.kind = TGoogleFault::TKind::CutShort;
    fault.keepBytes = keepBytes;
    AddFault(route, std::move(fault), times);
}

// The answer is well formed but its body is cut to keepBytes, with a length that matches the cut
// body.
void FakeGoogleDrive::ShortenNext(TGoogleRoute route, std::size_t keepBytes, int times) {
    TGoogleFault fault;
    fault.kind = TGoogleFault::TKind::ShortBody;
    fault.keepBytes = keepBytes;
    AddFault(route, std::move(fault), times);
}

// The client's connection is shut down before any answer is written.
void FakeGoogleDrive::CloseNext(TGoogleRoute route, int times) {
    TGoogleFault fault;
    fault.kind = TGoogleFault::TKind::Close;
    AddFault(route, std::move(fault), times);
}

// The next count List requests that still have items left answer with no files but with a
// nextPageToken for the same offset.
void FakeGoogleDrive::SetEmptyPages(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_emptyPages = count;
}

// Builds the error JSON: code, message, an errors array with one item of domain, reason and
// message, and an optional status; location and locationType appear only when a location is given,
// locationType falling back to parameter.
std::string FakeGoogleDrive::ErrorBody(int code, const std::string& reason, const std::string& message,
                                       const std::string& domain, const std::string& location,
                                       const std::string& locationType, const std::string& status,
                                       const std::string& itemMessage) {
    TJson item;
    // The item message may differ from the top-level one, as in the authentication error.
    item["message"] = itemMessage.empty() ? message : itemMessage;
    item["domain"] = domain;
    item["reason"] = reason;
    if (!location.empty()) {
        item["location"] = location;
        item["locationType"] = locationType.empty() ? "parameter" : locationType;
    }
    TJson error;
    error["code"] = code;
    error["message"] = message;
    error["errors"] = TJson::array({item});
    if (!status.empty()) error["status"] = status;
    TJson body;
    body["error"] = error;
    return body.dump();
}

// Maps a reason to the message, domain and status used for it, and an unknown reason gets itself
// as message. authError always yields a 401 body whatever code is asked, and RESOURCE_EXHAUSTED is
// attached to rate-limit errors only when code is 429.
std::string FakeGoogleDrive::ErrorBodyFor(int code, const std::string& reason) {
    if (reason == "authError") return AuthErrorBody();
    if (reason == "userRateLimitExceeded")
        return ErrorBody(code, reason, "User Rate Limit Exceeded", "usageLimits", "", "",
                         code == 429 ? "RESOURCE_EXHAUSTED" : "");
    if (reason == "rateLimitExceeded")
        return ErrorBody(code, reason, "Rate Limit Exceeded", "usageLimits", "", "",
                         code == 429 ? "RESOURCE_EXHAUSTED" : "");
    if (reason == "insufficientPermissions")
        return ErrorBody(code, reason, "Insufficient Permission: Request had insufficient authentication scopes.",
                         "global", "", "", "PERMISSION_DENIED");
    if (reason == "forbidden")
        return ErrorBody(code, reason, "The user does not have sufficient permissions for this file.");
    if (reason == "storageQuotaExceeded")
        return ErrorBody(code, reason, "The user's Drive storage quota has been exceeded.", "usageLimits");
    if (reason == "invalid") return ErrorBody(code, reason, "Invalid Value");
    if (reason == "backendError") return ErrorBody(code, reason, "Backend Error");
    if (reason == "internalError") return ErrorBody(code, reason, "Internal Error");
    return ErrorBody(code, reason, reason);
}

std::string FakeGoogleDrive::AuthErrorBody() {
    return ErrorBody(401, "authError",
                     "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                     "cookie or other valid authentication credential. See "
                     "https://developers.google.com/identity/sign-in/web/devconsole-project.",
                     "global", "Authorization", "header", "UNAUTHENTICATED", "Invalid Credentials");
}

// The id is echoed as the client sent it, not resolved.
std::string FakeGoogleDrive::NotFoundBody(const std::string& id) {
    const std::string message = "File not found: " + id + ".";
    return ErrorBody(404, "notFound", message, "global", "fileId", "parameter");
}

// Compares byte by byte after ASCII lower-casing; the unsigned char cast keeps tolower defined for
// bytes above 127.
bool FakeGoogleDrive::StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Strips spaces and tabs only, not CR or LF; all-blank text gives an empty string.
std::string FakeGoogleDrive::Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits on slashes and drops empty elements, so leading, trailing and doubled slashes vanish:
// "/a//b/" gives a and b.
std::vector<std::string> FakeGoogleDrive::SplitElements(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Looping while start <= size lets the element after the last slash be taken; the npos break
    // ends the loop.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string element = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!element.empty()) out.push_back(element);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// -1 marks a character that is not a hex digit.
int FakeGoogleDrive::HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form-decodes one key or value: a plus becomes a space and %XX one byte; a truncated or non-hex
// escape such as "a%2" or "%zz" fails the whole query.
bool FakeGoogleDrive::DecodeQueryText(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // i + 2 >= size means fewer than two characters follow the percent sign.
            if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return false;
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return true;
}

// Splits on ampersands and the first equals sign and appends to items; a pair without "=" gets an
// empty value, empty pairs from "&&" are skipped, and repeated keys are all kept, Param then
// taking the first.
bool FakeGoogleDrive::ParseRawQuery(const std::string& raw, std::vector<std::pair<std::string, std::string>>& items) {
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto amp = raw.find('&', start);
        if (amp == std::string::npos) amp = raw.size();
        const std::string item = raw.substr(start, amp - start);
        if (!item.empty()) {
            const auto eq = item.find('=');
            std::string key, value;
            if (!DecodeQueryText(item.substr(0, eq), key)) return false;
            if (eq != std::string::npos && !DecodeQueryText(item.substr(eq + 1), value)) return false;
            items.emplace_back(std::move(key), std::move(value));
        }
        // amp is raw.size() for the last pair, so start moves past the end and the loop stops.
        start = amp + 1;
    }
    return true;
}

// Lower-case hex MD5 of the data, as md5Checksum carries it; an empty string when EVP_Digest
// fails.
std::string FakeGoogleDrive::Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High nibble first, then the low one.
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Orders by creation time, then by creation sequence, so items given the same createdMs still have
// a strict order.
bool FakeGoogleDrive::OlderFirst(const TGoogleFile* a, const TGoogleFile* b) {
    if (a->createdMs != b->createdMs) return a->createdMs < b->createdMs;
    return a->sequence < b->sequence;
}

// Lookup for the test-facing methods: an unknown id throws std::invalid_argument, whereas Found
// throws a 404 TError for request handlers.
TGoogleFile& FakeGoogleDrive::Existing(const std::string& id) {
    const auto it = m_files.find(Resolve(id));
    if (it == m_files.end()) throw std::invalid_argument("no item " + id + " in the fake Google Drive");
    return it->second;
}

// Returns the simulated time but forces each result above the previous one by moving m_nowMs up:
// two stamps with the clock at 5000 give 5000 and 5001 and leave the clock at 5001. The caller
// holds m_mutex.
std::int64_t FakeGoogleDrive::Stamp() {
    if (m_nowMs <= m_lastStampMs) m_nowMs = m_lastStampMs + 1;
    m_lastStampMs = m_nowMs;
    return m_nowMs;
}

// Creates an item directly, without metadata checks; the caller holds m_mutex and passes a parent
// id that must already be a key of m_files.
std::string FakeGoogleDrive::NewItem(const std::string& parent, const std::string& name, const std::string& mimeType,
                                     const std::string& content, std::optional<std::int64_t> createdMs) {
    if (m_files.find(parent) == m_files.end()) throw std::invalid_argument("no parent " + parent);
    TGoogleFile file;
    file.id = "id-" + std::to_string(++m_idCounter);
    file.name = name;
    file.mimeType = mimeType;
    file.parent = parent;
    file.content = content;
    file.version = ++m_versionCounter;
    // A given createdMs skips Stamp, so seeded times neither use nor move the clock.
    file.createdMs = file.modifiedMs = createdMs ? *createdMs : Stamp();
    file.sequence = ++m_sequence;
    m_files[file.id] = file;
    return file.id;
}

// An item counts as trashed when it or any ancestor is explicitly trashed; the walk ends at an
// item whose parent is not in m_files, such as the root, whose parent is never set.
bool FakeGoogleDrive::IsTrashed(const TGoogleFile& file) const {
    for (const TGoogleFile* item = &file;;) {
        if (item->explicitlyTrashed) return true;
        const auto parent = m_files.find(item->parent);
        if (parent == m_files.end()) return false;
        item = &parent->second;
    }
}

// Picks the oldest untrashed child of that name by OlderFirst; folder keeps only folders when
// true, only non-folders when false, and both when nullopt.
std::optional<std::string> FakeGoogleDrive::OldestChild(const std::string& parent, const std::string& name,
                                                        std::optional<bool> folder) const {
    const TGoogleFile* best = nullptr;
    for (const auto& entry : m_files) {
        const TGoogleFile& file = entry.second;
        if (file.parent != parent || file.name != name || IsTrashed(file)) continue;
        if (folder && file.IsFolder() != *folder) continue;
        if (!best || OlderFirst(&file, best)) best = &file;
    }
    if (!best) return std::nullopt;
    return best->id;
}

// Children are collected before recursing because erasing while iterating m_files would break the
// loop; the item itself goes after its subtree. The caller holds m_mutex.
void FakeGoogleDrive::RemoveTree(const std::string& id) {
    std::vector<std::string> children;
    for (const auto& entry : m_files)
        if (entry.second.parent == id) children.push_back(entry.first);
    for (const auto& child : children) RemoveTree(child);
    m_files.erase(id);
}

// Renders every field the fake keeps; the fields selection is applied afterwards by Project.
FakeGoogleDrive::TJson FakeGoogleDrive::FileJson(const TGoogleFile& file) const {
    TJson json;
    json["kind"] = "drive#file";
    json["id"] = file.id;
    json["name"] = file.name;
    json["mimeType"] = file.mimeType;
    // parents is left out only for an item with no parent, which is the root.
    if (!file.parent.empty()) json["parents"] = TJson::array({file.parent});
    if (!file.appProperties.empty()) {
        TJson properties = TJson::object();
        for (const auto& [key, value] : file.appProperties) properties[key] = value;
        json["appProperties"] = properties;
    }
    json["spaces"] = TJson::array({"drive"});
    // trashed includes trash inherited from ancestors, while explicitlyTrashed reports only this
    // item's own flag.
    json["trashed"] = IsTrashed(file);
    json["explicitlyTrashed"] = file.explicitlyTrashed;
    // int64 fields are JSON strings in the service's answers.
    json["version"] = std::to_string(file.version);
    json["createdTime"] = Rfc3339(file.createdMs);
    json["modifiedTime"] = Rfc3339(file.modifiedMs);
    // Folders carry no md5Checksum or size.
    if (!file.IsFolder()) {
        json["md5Checksum"] = Md5Hex(file.content);
        json["size"] = std::to_string(file.content.size());
    }
    return json;
}

// Parses a fields selection such as files(id,name),nextPageToken into a tree of TSelection nodes,
// where a/b is shorthand for a(b) and a bare name or * selects the whole value. Each
// comma-separated entry walks its slash path, then takes an optional parenthesised sub-selection;
// a nested call stops at the closing parenthesis, which its caller consumes. Any syntax error
// returns false.
bool FakeGoogleDrive::ParseSelection(const std::string& text, std::size_t& at, TSelection& into, bool nested) {
    for (;;) {
        while (at < text.size() && text[at] == ' ') ++at;
        TSelection* node = &into;
        bool any = false;
        for (;;) {
            const std::size_t start = at;
            while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' ||
                                        text[at] == '.' || text[at] == '-' || text[at] == '*'))
                ++at;
            const std::string name = text.substr(start, at - start);
            if (name.empty()) return false;
            any = true;
            // A star marks the current node whole and may not be followed by a path or
            // parentheses; node becomes null so nothing below marks or extends it.
            if (name == "*") {
                if (at < text.size() && (text[at] == '/' || text[at] == '(')) return false;
                node->whole = true;
                node = nullptr;
                break;
            }
            // Repeated names reuse the same node, so files(id),files(name) merges into
            // files(id,name).
            node = &node->fields[name];
            if (at < text.size() && text[at] == '/') {
                ++at;
                continue;
            }
            break;
        }
        if (!any) return false;
        while (at < text.size() && text[at] == ' ') ++at;
        // A path without parentheses selects its last node whole: files/id marks id whole under
        // files.
        if (node && at < text.size() && text[at] == '(') {
            ++at;
            if (!ParseSelection(text, at, *node, true)) return false;
            if (at >= text.size() || text[at] != ')') return false;
            ++at;
        } else if (node) {
            node->whole = true;
        }
        while (at < text.size() && text[at] == ' ') ++at;
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        // Nested entries must stop at a closing parenthesis for the caller to consume, and the top
        // level must use up all text, so trailing characters fail.
        if (nested) return at < text.size() && text[at] == ')';
        return at == text.size();
    }
}

// Gives the schema under a selected name and whether that name may be selected: a list answer
// allows kind, nextPageToken, incompleteSearch and files, a file allows the names in fileLeaves
// and the two free maps, a free map allows any key, and a leaf allows nothing.
bool FakeGoogleDrive::ChildSchema(TSchema schema, const std::string& name, TSchema& child) {
    static const std::set<std::string> fileLeaves = {
        "kind", "id", "name", "mimeType", "parents", "spaces", "trashed", "explicitlyTrashed", "version", "createdTime",
        "modifiedTime", "md5Checksum", "size",
        // Fields of the resource that the fake does not keep: selectable, never answered.
        "description", "starred", "viewedByMe", "viewedByMeTime", "modifiedByMe", "modifiedByMeTime", "headRevisionId",
        "originalFilename", "fullFileExtension", "fileExtension", "quotaBytesUsed", "webContentLink", "webViewLink",
        "iconLink", "thumbnailLink", "hasThumbnail", "ownedByMe", "owners", "lastModifyingUser", "capabilities",
        "shared", "driveId", "resourceKey", "sha1Checksum", "sha256Checksum", "folderColorRgb", "isAppAuthorized",
        "copyRequiresWriterPermission", "writersCanShare", "permissions", "permissionIds", "trashedTime",
        "trashingUser"};
    switch (schema) {
        case TSchema::List:
            if (name == "files") {
                child = TSchema::File;
                return true;
            }
            child = TSchema::Leaf;
            return name == "kind" || name == "nextPageToken" || name == "incompleteSearch";
        case TSchema::File:
            if (name == "appProperties" || name == "properties") {
                child = TSchema::FreeMap;
                return true;
            }
            child = TSchema::Leaf;
            return fileLeaves.count(name) != 0;
        case TSchema::FreeMap:
            child = TSchema::Leaf;
            return true;
        case TSchema::Leaf:
            return false;
    }
    return false;
}

// Checks every selected name against the schema and leaves the first bad one in bad; a
// sub-selection is walked only when it is not whole, and parentheses under a leaf such as id(x)
// fail.
bool FakeGoogleDrive::ValidateSelection(const TSelection& selection, TSchema schema, std::string& bad) {
    for (const auto& [name, sub] : selection.fields) {
        TSchema child;
        if (!ChildSchema(schema, name, child)) {
            bad = name;
            return false;
        }
        if (!sub.whole && !sub.fields.empty()) {
            if (child == TSchema::Leaf) {
                bad = name;
                return false;
            }
            if (!ValidateSelection(sub, child, bad)) return false;
        }
    }
    return true;
}

// Keeps only the selected keys of objects, recursing into sub-selections and applying the same
// selection to each array element, so files(id) keeps the id of every file. Scalars and whole
// selections pass through, and selected keys the value lacks are simply absent.
FakeGoogleDrive::TJson FakeGoogleDrive::Project(const TJson& value, const TSelection& selection) {
    if (selection.whole) return value;
    if (value.is_array()) {
        TJson out = TJson::array();
        for (const auto& element : value) out.push_back(Project(element, selection));
        return out;
    }
    if (!value.is_object()) return value;
    TJson out = TJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto sub = selection.fields.find(it.key());
        if (sub != selection.fields.end()) out[it.key()] = Project(it.value(), sub->second);
    }
    return out;
}

// Uses the request's fields parameter, or fallback when it is absent, and throws a 400
// invalidParameter otherwise; a given but empty parameter fails too. On a syntax error the message
// names the whole text, on a schema error just the bad name.
FakeGoogleDrive::TSelection FakeGoogleDrive::Selection(const TGoogleRequest& request, TSchema schema,
                                                       const std::string& fallback) {
    const bool given = request.HasParam("fields");
    const std::string text = given ? request.Param("fields") : fallback;
    TSelection selection;
    std::size_t at = 0;
    std::string bad = text;
    if (!text.empty() && ParseSelection(text, at, selection, false) && ValidateSelection(selection, schema, bad))
        return selection;
    const std::string message = "Invalid field selection " + bad;
    throw TError{400, ErrorBody(400, "invalidParameter", message, "global", "fields", "parameter")};
}

// Runs the selection check only for its exception, before the handler changes anything, so a bad
// selection leaves the drive untouched.
void FakeGoogleDrive::CheckFileFields(const TGoogleRequest& request) {
    Selection(request, TSchema::File, DefaultFileFields());
}

// Accepts only the q shapes the fake can evaluate: an optional name = 'x' and, then 'parent' in
// parents and trashed = false, then and mimeType = 'y', which is allowed only after a name clause.
// Any other shape, clause order or operator returns false, which List answers with 400.
bool FakeGoogleDrive::ParseQ(const std::string& q, TQuery& out) {
    struct TToken {
        char kind;  // 'w' word, 's' string literal, 'o' operator
        std::string text;
    };
    std::vector<TToken> tokens;
    for (std::size_t i = 0; i < q.size();) {
        const char c = q[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '\'') {
            std::string literal;
            bool closed = false;
            for (++i; i < q.size(); ++i) {
                // Inside a literal only an escaped quote and an escaped backslash are allowed; any
                // other backslash fails the query.
                if (q[i] == '\\') {
                    if (i + 1 >= q.size() || (q[i + 1] != '\'' && q[i + 1] != '\\')) return false;
                    literal += q[++i];
                } else if (q[i] == '\'') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    literal += q[i];
                }
            }
            if (!closed) return false;
            tokens.push_back({'s', literal});
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            const std::size_t start = i;
            while (i < q.size() && (std::isalnum(static_cast<unsigned char>(q[i])) || q[i] == '_')) ++i;
            tokens.push_back({'w', q.substr(start, i - start)});
        } else if (c == '=') {
            tokens.push_back({'o', "="});
            ++i;
        } else if ((c == '!' || c == '<' || c == '>') && i + 1 < q.size() && q[i + 1] == '=') {
            tokens.push_back({'o', q.substr(i, 2)});
            i += 2;
        } else {
            return false;
        }
    }
    std::size_t at = 0;
    // Consumes the next token when its kind matches and, if text is given, its text too; value
    // receives the token text.
    const auto take = [&](char kind, const char* text, std::string* value = nullptr) {
        if (at >= tokens.size() || tokens[at].kind != kind) return false;
        if (text && tokens[at].text != text) return false;
        if (value) *value = tokens[at].text;
        ++at;
        return true;
    };
    out = TQuery{};
    // A leading word can only start the name clause.
    if (at < tokens.size() && tokens[at].kind == 'w') {
        std::string name;
        if (!take('w', "name") || !take('o', "=") || !take('s', nullptr, &name) || !take('w', "and")) return false;
        out.name = name;
    }
    if (!take('s', nullptr, &out.parent) || !take('w', "in") || !take('w', "parents") || !take('w', "and") ||
        !take('w', "trashed") || !take('o', "=") || !take('w', "false"))
        return false;
    if (at == tokens.size()) return true;
    std::string mimeType;
    // The mimeType clause needs the name clause before it and must end the query.
    if (!out.name || !take('w', "and") || !take('w', "mimeType") || !take('o', "=") || !take('s', nullptr, &mimeType) ||
        at != tokens.size())
        return false;
    out.mimeType = mimeType;
    return true;
}

// Maps method and path to a route and puts the file id from /drive/v3/files/{id} or
// /upload/drive/v3/files/{id} into id; an id containing a slash makes the route Other.
TGoogleRoute FakeGoogleDrive::Classify(const std::string& method, const std::string& path,
                                       const TGoogleRequest& request, std::string& id) {
    static const std::string files = "/drive/v3/files";
    static const std::string uploads = "/upload/drive/v3/files";
    const auto idAfter = [&](const std::string& prefix) {
        // The path must be longer than prefix plus slash, so a trailing slash alone yields no id.
        if (path.size() <= prefix.size() + 1 || path.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
        id = path.substr(prefix.size() + 1);
        return id.find('/') == std::string::npos;
    };
    if (path == files) {
        if (method == "GET") return TGoogleRoute::List;
        if (method == "POST") return TGoogleRoute::Create;
        return TGoogleRoute::Other;
    }
    if (idAfter(files)) {
        // alt=media on GET downloads content; any other alt value gets metadata.
        if (method == "GET") return request.Param("alt") == "media" ? TGoogleRoute::Media : TGoogleRoute::Get;
        if (method == "PATCH") return TGoogleRoute::Patch;
        if (method == "DELETE") return TGoogleRoute::Delete;
        return TGoogleRoute::Other;
    }
    // idAfter may have filled id from a path it then refused; clearing keeps that value away from
    // the upload routes.
    id.clear();
    if (path == uploads || idAfter(uploads)) {
        // Every PUT on an upload path is a resumable chunk; UploadPut checks the session itself.
        if (method == "PUT") return TGoogleRoute::UploadPut;
        // Uploads create with POST on the collection and update with PATCH on an id; an unknown
        // uploadType falls through to Other, which Handle answers with a 400.
        if ((method == "POST" && id.empty()) || (method == "PATCH" && !id.empty())) {
            const std::string type = request.Param("uploadType");
            if (type == "multipart") return TGoogleRoute::UploadMultipart;
            if (type == "resumable") return TGoogleRoute::UploadResumable;
            if (type == "media") return TGoogleRoute::UploadMedia;
        }
    }
    return TGoogleRoute::Other;
}

// Copies the token settings under the lock and runs the check outside it, so a check callback can
// call back into the fake without deadlocking.
bool FakeGoogleDrive::Authorized(const TGoogleRequest& request) {
    std::function<bool(const std::string&)> check;
    std::string accepted;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        check = m_tokenCheck;
        accepted = m_accessToken;
    }
    // The scheme matches case-insensitively, and the token is what follows "Bearer " with spaces
    // and tabs trimmed.
    if (!StartsWithNoCase(request.authorization, "Bearer ")) return false;
    const std::string token = Trim(request.authorization.substr(7));
    if (token.empty()) return false;
    // The exact accepted token wins first; otherwise the check decides, and with neither set every
    // request is refused.
    if (!accepted.empty() && token == accepted) return true;
    return check && check(token);
}

// The hook runs in Dispatch outside the lock, after the request is logged and its fault chosen but
// before any delay.
void FakeGoogleDrive::SetBeforeHandle(std::function<void(const TGoogleRequest& request)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeHandle = std::move(hook);
}

// Turns the httplib request into a TGoogleRequest, logs it, takes at most one fault, then either
// plays the fault or handles the request, and finally records the status. Handlers run under
// m_mutex; the hook, the delay and the token check run outside it.
void FakeGoogleDrive::Dispatch(const httplib::Request& httpRequest, httplib::Response& response) {
    TGoogleRequest request;
    request.method = httpRequest.method;
    const std::string methodOverride = httpRequest.get_header_value("X-HTTP-Method-Override");
    // A POST with X-HTTP-Method-Override is routed and logged as that method.
    if (request.method == "POST" && !methodOverride.empty()) request.method = methodOverride;
    request.path = httpRequest.path;
    const auto mark = httpRequest.target.find('?');
    // The raw query comes from the target so the fake decodes it itself; a query that fails to
    // decode is answered with 400 below, after any fault.
    if (mark != std::string::npos) request.rawQuery = httpRequest.target.substr(mark + 1);
    const bool queryOk = ParseRawQuery(request.rawQuery, request.query);
    request.authorization = httpRequest.get_header_value("Authorization");
    request.contentType = httpRequest.get_header_value("Content-Type");
    request.contentRange = httpRequest.get_header_value("Content-Range");
    request.uploadContentType = httpRequest.get_header_value("X-Upload-Content-Type");
    request.uploadContentLength = httpRequest.get_header_value("X-Upload-Content-Length");
    request.body = httpRequest.body;
    std::string id;
    // id receives the file id from the path, or stays empty.
    request.route = Classify(request.method, request.path, request, id);

    std::uint64_t serial = 0;
    std::optional<TGoogleFault> fault;
    std::function<void(const TGoogleRequest&)> before;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The serial ties this log entry to the status Record writes later, since other requests
        // may append to the log meanwhile.
        serial = ++m_serial;
        m_log.emplace_back(serial, request);
        // The first queued fault for this route or Any that has uses left wins; later ones wait
        // their turn.
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            if (it->times == 0 || (it->route != TGoogleRoute::Any && it->route != request.route)) continue;
            fault = it->fault;
            if (it->times > 0 && --it->times == 0) m_faults.erase(it);
            break;
        }
        before = m_beforeHandle;
    }
    if (before) before(request);
    // The wait ends early once m_stopping is set, so a long delay cannot hold up the destructor.
    if (fault && fault->delayMs > 0) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(fault->delayMs), [this] { return m_stopping; });
    }
    const auto kind = fault ? fault->kind : TGoogleFault::TKind::Pass;
    if (kind == TGoogleFault::TKind::Close) {
        // ShutdownConnection is given this server's port and the client's port; the log records 0
        // because no answer is sent.
        ShutdownConnection(Port(), httpRequest.remote_port);
        Record(serial, 0);
        response.status = 500;
        return;
    }
    // A status fault replaces the handler entirely, so the drive does not change.
    if (kind == TGoogleFault::TKind::Status) {
        response.status = fault->status;
        for (const auto& [name, value] : fault->headers) response.set_header(name, value);
        if (!fault->body.empty()) response.set_content(fault->body, fault->contentType);
        Record(serial, response.status);
        return;
    }

    try {
        if (!queryOk)
            throw TError{400, ErrorBody(400, "badRequest", "Your client has issued a malformed or illegal request.")};
        // Resumable PUTs skip the bearer check; UploadPut only requires a known upload_id.
        if (request.route == TGoogleRoute::UploadPut) {
            std::lock_guard<std::mutex> lock(m_mutex);
            UploadPut(request, id, response);
        } else if (!Authorized(request)) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
            response.set_content(AuthErrorBody(), kJsonType);
        } else {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Handle runs under the lock, so each request reads and changes the drive as one step.
            Handle(request, id, response);
        }
    } catch (const TError& error) {
        response.status = error.status;
        response.body.clear();
        response.set_content(error.body, kJsonType);
    }

    // Truncation faults act on the real answer after handling, so the drive changes as usual and
    // only the bytes sent are cut.
    if (kind == TGoogleFault::TKind::CutShort || kind == TGoogleFault::TKind::ShortBody) {
        const std::string body = std::move(response.body);
        std::string type = response.get_header_value("Content-Type");
        if (type.empty()) type = "application/octet-stream";
        response.body.clear();
        // The Content-Type header is removed before set_content or set_content_provider sets it
        // again, so the answer does not carry it twice.
        response.headers.erase("Content-Type");
        const std::size_t keep = std::min(fault->keepBytes, body.size());
        if (kind == TGoogleFault::TKind::ShortBody) {
            response.set_content(body.substr(0, keep), type);
        } else {
            // A body sent whole would not be short: announce one byte more then.
            const std::size_t announced = keep < body.size() ? body.size() : body.size() + 1;
            // A 10-byte body with keepBytes 4 announces 10 and sends 4; with keepBytes 10 or more
            // it announces 11 and sends all 10.
            response.set_content_provider(announced, type,
                                          [body, keep](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // Returning false once offset reaches keep stops the
                                              // provider with the announced length unsent.
                                              if (offset >= keep) return false;
                                              sink.write(body.data() + offset, keep - offset);
                                              return true;
                                          });
        }
    }
    // Records the final status, a truncated answer's included.
    Record(serial, response.status);
}

// Searches from the newest entry; an entry removed by ClearLog meanwhile is simply not found and
// nothing is written.
void FakeGoogleDrive::Record(std::uint64_t serial, int status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_log.rbegin(); it != m_log.rend(); ++it)
        if (it->first == serial) {
            it->second.status = status;
            break;
        }
}

// Calls the route's method; routes without one fall to the end, where a POST or PATCH on an upload
// path gets the uploadType errors and everything else an HTML 404. Runs under m_mutex.
void FakeGoogleDrive::Handle(const TGoogleRequest& request, const std::string& id, httplib::Response& response) {
    switch (request.route) {
        case TGoogleRoute::List:
            return List(request, response);
        case TGoogleRoute::Create:
            return Create(request, response);
        case TGoogleRoute::Get:
            return Get(request, id, response);
        case TGoogleRoute::Media:
            return Media(id, response);
        case TGoogleRoute::Patch:
            return Patch(request, id, response);
        case TGoogleRoute::Delete:
            return Delete(id, response);
        case TGoogleRoute::UploadMultipart:
            return UploadMultipart(request, id, response);
        case TGoogleRoute::UploadResumable:
            return UploadResumable(request, id, response);
        case TGoogleRoute::UploadMedia:
            return UploadMedia(request, id, response);
        case TGoogleRoute::UploadPut:
        case TGoogleRoute::Any:
        case TGoogleRoute::Other:
            break;
    }
    // rfind at position 0 tests for a prefix.
    const bool upload = request.path.rfind("/upload/", 0) == 0;
    if (upload && (request.method == "POST" || request.method == "PATCH")) {
        if (!request.HasParam("uploadType"))
            throw TError{400, ErrorBody(400, "badRequest",
                                        "Upload requests must include an uploadType URL parameter and a URL path "
                                        "beginning with /upload/")};
        throw TError{400, ErrorBody(400, "invalid", "Invalid Value", "global", "uploadType", "parameter")};
    }
    response.status = 404;
    response.set_content("<p>The requested URL <code>" + request.path + "</code> was not found on this server.</p>",
                         "text/html; charset=UTF-8");
}

// Dumping with the replace handler turns invalid UTF-8 in names or properties into replacement
// characters instead of throwing.
void FakeGoogleDrive::Reply(httplib::Response& response, const TJson& json) {
    response.status = 200;
    response.set_content(json.dump(-1, ' ', false, TJson::error_handler_t::replace), kJsonType);
}

// Handler-side lookup that ignores trash state; an unknown id throws a 404 TError naming the id as
// sent.
TGoogleFile& FakeGoogleDrive::Found(const std::string& id) {
    const auto it = m_files.find(Resolve(id));
    if (it == m_files.end()) throw TError{404, NotFoundBody(id)};
    return it->second;
}

// Renders the whole file, then keeps only the selected fields, DefaultFileFields when the request
// gives none.
void FakeGoogleDrive::ReplyFile(const TGoogleRequest& request, const TGoogleFile& file,
                                httplib::Response& response) const {
    const TSelection selection = Selection(request, TSchema::File, DefaultFileFields());
    Reply(response, Project(FileJson(file), selection));
}

// Answers files.list: checks spaces, pageSize, orderBy, fields and q, collects the matches, sorts
// them and returns one page, storing a token for the next.
void FakeGoogleDrive::List(const TGoogleRequest& request, httplib::Response& response) {
    if (request.HasParam("spaces") && request.Param("spaces") != "drive")
        throw TError{400, ErrorBody(400, "invalid", "Invalid Value", "global", "spaces", "parameter")};
    std::size_t pageSize = 100;
    if (request.HasParam("pageSize")) {
        const std::string text = request.Param("pageSize");
        long value = 0;
        // At most eight digits keeps stol from overflowing before the range 1 to 1000 is checked,
        // so pageSize=0 or 1001 gives 400.
        const bool digits = !text.empty() && text.size() < 9 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) value = std::stol(text);
        if (!digits || value < 1 || value > 1000)
            throw TError{400, ErrorBody(400, "invalid", "Invalid Value", "global", "pageSize", "parameter")};
        pageSize = static_cast<std::size_t>(value);
    }
    const std::string orderBy = request.Param("orderBy");
    if (request.HasParam("orderBy") && orderBy != "createdTime" && orderBy != "name")
        throw TError{400, ErrorBody(400, "invalid", "Invalid Value", "global", "orderBy", "parameter")};
    const TSelection selection =
        Selection(request, TSchema::List, "kind,nextPageToken,incompleteSearch,files(kind,id,name,mimeType)");

    // Without q every non-root item is listed, trashed ones and the contents of every folder
    // included.
    std::optional<TQuery> query;
    if (request.HasParam("q")) {
        TQuery parsed;
        if (!ParseQ(request.Param("q"), parsed))
            throw TError{400, ErrorBody(400, "invalid", "Invalid Value", "global", "q", "parameter")};
        // The parent named in q must exist, or the answer is a 404 naming it.
        if (m_files.find(Resolve(parsed.parent)) == m_files.end()) throw TError{404, NotFoundBody(parsed.parent)};
        query = parsed;
    }
    std::vector<const TGoogleFile*> matches;
    for (const auto& entry : m_files) {
        const TGoogleFile& file = entry.second;
        if (file.id == m_rootId) continue;
        if (query) {
            // q always implies trashed = false, so trashed items are dropped only when q is given.
            if (file.parent != Resolve(query->parent) || IsTrashed(file)) continue;
            if (query->name && file.name != *query->name) continue;
            if (query->mimeType && file.mimeType != *query->mimeType) continue;
        }
        matches.push_back(&file);
    }
    if (orderBy == "createdTime") {
        std::sort(matches.begin(), matches.end(), OlderFirst);
    } else if (orderBy == "name") {
        std::sort(matches.begin(), matches.end(), [](const TGoogleFile* a, const TGoogleFile* b) {
            // Equal names fall back to creation order.
            return a->name != b->name ? a->name < b->name : OlderFirst(a, b);
        });
    } else {
        // The service promises no order without orderBy; most recently modified first makes
        // a caller that forgot to ask for one show.
        std::sort(matches.begin(), matches.end(), [](const TGoogleFile* a, const TGoogleFile* b) {
            if (a->modifiedMs != b->modifiedMs) return a->modifiedMs > b->modifiedMs;
            return a->sequence > b->sequence;
        });
    }

    // A page token is bound to the q text and orderBy it was issued with; using it with others
    // gives 400. Tokens are never removed, so an old one can be used again.
    const std::string key = request.Param("q") + '\n' + orderBy;
    std::size_t offset = 0;
    if (request.HasParam("pageToken")) {
        const auto token = m_pageTokens.find(request.Param("pageToken"));
        if (token == m_pageTokens.end() || token->second.key != key)
            throw TError{400, ErrorBody(400, "invalid", "Invalid Value", "global", "pageToken", "parameter")};
        offset = token->second.offset;
    }
    // Example: 250 matches with pageSize 100 give pages 0 to 99, 100 to 199 and 200 to 249, the
    // first two issuing tokens that store 100 and 200.
    std::size_t end = std::min(matches.size(), offset + pageSize);
    // An empty page is forced only while items remain, so its token points back at the same offset
    // and the items are not lost.
    if (m_emptyPages > 0 && offset < matches.size()) {
        --m_emptyPages;
        end = offset;
    }
    TJson files = TJson::array();
    for (std::size_t i = offset; i < end; ++i) files.push_back(FileJson(*matches[i]));
    TJson json;
    json["kind"] = "drive#fileList";
    // A token is issued only when items remain after this page.
    if (end < matches.size()) {
        const std::string token = "page-" + std::to_string(++m_pageCounter);
        m_pageTokens[token] = {key, end};
        json["nextPageToken"] = token;
    }
    json["incompleteSearch"] = false;
    json["files"] = files;
    Reply(response, Project(json, selection));
}

void FakeGoogleDrive::Get(const TGoogleRequest& request, const std::string& id, httplib::Response& response) {
    ReplyFile(request, Found(id), response);
}

// Sends the stored bytes with the item's mimeType as Content-Type; folders get 403
// fileNotDownloadable.
void FakeGoogleDrive::Media(const std::string& id, httplib::Response& response) {
    const TGoogleFile& file = Found(id);
    if (file.IsFolder())
        throw TError{403, ErrorBody(403, "fileNotDownloadable",
                                    "Only files with binary content can be downloaded. Use Export with Docs "
                                    "Editors files.",
                                    "global", "alt", "parameter")};
    response.status = 200;
    response.set_content(file.content, file.mimeType);
}

// Deletes the item and its subtree for good, trashed or not; the root is refused with 403, and the
// 204 answer has no body.
void FakeGoogleDrive::Delete(const std::string& id, httplib::Response& response) {
    const TGoogleFile& file = Found(id);
    if (file.id == m_rootId) throw TError{403, ErrorBodyFor(403, "forbidden")};
    RemoveTree(file.id);
    response.status = 204;
}

// An empty body means no metadata; otherwise it must be labelled application/json and parse to an
// object, else 400 badContent or parseError.
FakeGoogleDrive::TJson FakeGoogleDrive::MetadataBody(const std::string& body, const std::string& contentType) {
    if (body.empty()) return TJson::object();
    if (!StartsWithNoCase(contentType, "application/json"))
        throw TError{400, ErrorBody(400, "badContent", "Unsupported content with type: " + contentType)};
    // With exceptions off, parse returns a discarded value on bad JSON instead of throwing.
    TJson json = TJson::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) throw TError{400, ErrorBody(400, "parseError", "Parse Error")};
    return json;
}

// locationType other marks the body field, not a URL parameter, as the location.
FakeGoogleDrive::TError FakeGoogleDrive::InvalidField(const std::string& field) {
    return TError{400, ErrorBody(400, "invalid", "Invalid Value", "global", field, "other")};
}

FakeGoogleDrive::TError FakeGoogleDrive::NotWritable(const std::string& message) {
    return TError{403, ErrorBody(403, "fieldNotWritable", message)};
}

// Appends each appProperties entry of accepted metadata to its key's history, null as nullopt;
// ApplyMetadata has already refused values that are neither string nor null, so get<std::string>
// does not throw, and rejected writes never get here.
void FakeGoogleDrive::RecordPropertyWrites(const TJson& metadata) {
    if (!metadata.contains("appProperties") || !metadata["appProperties"].is_object()) return;
    for (auto it = metadata["appProperties"].begin(); it != metadata["appProperties"].end(); ++it)
        m_propertyHistory[it.key()].push_back(
            it.value().is_null() ? std::nullopt : std::optional<std::string>(it.value().get<std::string>()));
}

// Checks and applies the writable fields to file. Read-only keys throw before anything changes,
// but a later invalid field throws after earlier ones were applied, so callers pass a copy or a
// fresh record.
void FakeGoogleDrive::ApplyMetadata(TGoogleFile& file, const TJson& metadata, bool creating) {
    static const std::set<std::string> readOnly = {
        "kind",           "version",        "size",      "md5Checksum",  "explicitlyTrashed", "spaces",
        "headRevisionId", "quotaBytesUsed", "ownedByMe", "capabilities", "webContentLink"};
    // Every key is screened first: read-only fields, and id, createdTime and parents on update,
    // give 403 fieldNotWritable. Keys not handled below are ignored.
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
        const std::string& key = it.key();
        if (readOnly.count(key) || (!creating && (key == "id" || key == "createdTime"))) throw NotWritable();
        if (key == "parents" && !creating)
            throw NotWritable(
                "The parents field is not directly writable in update requests. Use the addParents and "
                "removeParents parameters instead.");
    }
    if (metadata.contains("name")) {
        if (!metadata["name"].is_string()) throw InvalidField("name");
        file.name = metadata["name"].get<std::string>();
    }
    if (metadata.contains("mimeType")) {
        if (!metadata["mimeType"].is_string()) throw InvalidField("mimeType");
        file.mimeType = metadata["mimeType"].get<std::string>();
    }
    // At most one parent, which must be an existing folder found by id; an empty array leaves the
    // parent unchanged.
    if (metadata.contains("parents")) {
        const TJson& parents = metadata["parents"];
        if (!parents.is_array() || parents.size() > 1 || (parents.size() == 1 && !parents[0].is_string()))
            throw InvalidField("parents");
        if (parents.size() == 1) {
            const std::string parent = parents[0].get<std::string>();
            const TGoogleFile& folder = Found(parent);
            if (!folder.IsFolder()) throw InvalidField("parents");
            file.parent = folder.id;
        }
    }
    if (metadata.contains("trashed")) {
        if (!metadata["trashed"].is_boolean()) throw InvalidField("trashed");
        // trashed sets only the explicit flag; descendants follow through IsTrashed.
        file.explicitlyTrashed = metadata["trashed"].get<bool>();
    }
    // modifiedTime is taken as given, so a client can move it into the past or future.
    if (metadata.contains("modifiedTime")) {
        const auto ms = metadata["modifiedTime"].is_string() ? ParseRfc3339(metadata["modifiedTime"].get<std::string>())
                                                             : std::nullopt;
        if (!ms) throw InvalidField("modifiedTime");
        file.modifiedMs = *ms;
    }
    if (metadata.contains("appProperties")) {
        const TJson& properties = metadata["appProperties"];
        // null for the whole map leaves it unchanged; null for one key deletes that key.
        if (!properties.is_object() && !properties.is_null()) throw InvalidField("appProperties");
        // Changes go into a copy so an error leaves the properties as they were.
        std::map<std::string, std::string> merged = file.appProperties;
        if (properties.is_object()) {
            for (auto it = properties.begin(); it != properties.end(); ++it) {
                if (it.value().is_null()) {
                    merged.erase(it.key());
                    continue;
                }
                if (!it.value().is_string()) throw InvalidField("appProperties");
                const std::string value = it.value().get<std::string>();
                // The service's documented limit: 124 bytes for key and value together.
                if (it.key().empty() || it.key().size() + value.size() > 124)
                    throw TError{
                        400, ErrorBody(400, "invalid", "The property key and value together must not exceed 124 bytes.",
                                       "global", "appProperties", "other")};
                merged[it.key()] = value;
            }
        }
        // The limit counts the merged map: 29 kept plus 2 new gives 31 and fails, while deleting
        // one of the 29 in the same request makes 30 and passes.
        if (merged.size() > 30)
            throw TError{400, ErrorBody(400, "invalid", "An app may set at most 30 properties on a file.", "global",
                                        "appProperties", "other")};
        file.appProperties = std::move(merged);
    }
}

// Builds a new item from defaults, named Untitled under the root with the media type or
// octet-stream, applies the metadata and only then assigns id, version and times, so a failed
// check uses up no counter and stores nothing.
TGoogleFile& FakeGoogleDrive::CreateFile(const TJson& metadata, const std::optional<std::string>& content,
                                         const std::string& mediaType) {
    TGoogleFile file;
    file.name = "Untitled";
    file.mimeType = mediaType.empty() ? "application/octet-stream" : mediaType;
    file.parent = m_rootId;
    ApplyMetadata(file, metadata, true);
    if (content && file.IsFolder())
        throw TError{400, ErrorBody(400, "invalid", "A folder cannot have content.", "global", "mimeType", "other")};
    if (content) file.content = *content;
    file.id = "id-" + std::to_string(++m_idCounter);
    file.version = ++m_versionCounter;
    // createdMs always comes from the clock, while a modifiedTime from the metadata, already
    // applied, is kept.
    file.createdMs = Stamp();
    if (!metadata.contains("modifiedTime")) file.modifiedMs = file.createdMs;
    file.sequence = ++m_sequence;
    RecordPropertyWrites(metadata);
    // Returns the stored record, not the local one.
    return m_files[file.id] = file;
}

// Works on a copy and assigns it only when every check has passed, so a failed update changes
// nothing and uses no version. New content stamps modifiedMs unless the metadata sets it; metadata
// alone leaves it.
void FakeGoogleDrive::UpdateFile(TGoogleFile& file, const TJson& metadata, const std::optional<std::string>& content) {
    TGoogleFile changed = file;
    ApplyMetadata(changed, metadata, false);
    if (content) {
        if (changed.IsFolder())
            throw TError{400,
                         ErrorBody(400, "invalid", "A folder cannot have content.", "global", "mimeType", "other")};
        changed.content = *content;
        if (!metadata.contains("modifiedTime")) changed.modifiedMs = Stamp();
    }
    changed.version = ++m_versionCounter;
    file = std::move(changed);
    RecordPropertyWrites(metadata);
}

// Metadata-only create on the non-upload URL; uploads sent here get 400 wrongUrlForUpload pointing
// at the upload URL with their uploadType, or multipart for a multipart body.
void FakeGoogleDrive::Create(const TGoogleRequest& request, httplib::Response& response) {
    if (request.HasParam("uploadType") || StartsWithNoCase(request.contentType, "multipart/"))
        throw TError{400, ErrorBody(400, "wrongUrlForUpload",
                                    "Uploads must be sent to the upload URL. Re-send this request to " + ApiUrl() +
                                        "/upload/drive/v3/files?uploadType=" +
                                        (request.HasParam("uploadType") ? request.Param("uploadType")
                                                                        : std::string("multipart")))};
    CheckFileFields(request);
    const TJson metadata = MetadataBody(request.body, request.contentType);
    ReplyFile(request, CreateFile(metadata, std::nullopt, ""), response);
}

// Metadata-only update; the file is looked up before fields are checked, so an unknown id gives
// 404 even with a bad selection.
void FakeGoogleDrive::Patch(const TGoogleRequest& request, const std::string& id, httplib::Response& response) {
    if (request.HasParam("uploadType") || StartsWithNoCase(request.contentType, "multipart/"))
        throw TError{400, ErrorBody(400, "wrongUrlForUpload",
                                    "Uploads must be sent to the upload URL. Re-send this request to " + ApiUrl() +
                                        "/upload/drive/v3/files/" + id + "?uploadType=multipart")};
    TGoogleFile& file = Found(id);
    CheckFileFields(request);
    UpdateFile(file, MetadataBody(request.body, request.contentType), std::nullopt);
    ReplyFile(request, file, response);
}

// Returns the named parameter from after the first semicolon, trimmed and unquoted, or an empty
// string; the name matches case-insensitively but exactly, so boundaryX= does not match boundary.
std::string FakeGoogleDrive::ContentTypeParam(const std::string& contentType, const std::string& name) {
    std::size_t at = contentType.find(';');
    while (at != std::string::npos) {
        const std::size_t next = contentType.find(';', at + 1);
        const std::string item =
            Trim(contentType.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        const auto eq = item.find('=');
        if (eq != std::string::npos && StartsWithNoCase(item, name) && Trim(item.substr(0, eq)).size() == name.size()) {
            std::string value = Trim(item.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        at = next;
    }
    return {};
}

// Splits a multipart/related body at each CRLF plus "--boundary" into exactly two parts, JSON
// metadata then media; a part with no headers starts with a bare CRLF.
void FakeGoogleDrive::ParseMultipart(const TGoogleRequest& request, TJson& metadata, std::string& media,
                                     std::string& mediaType) {
    const TError malformed{400, ErrorBody(400, "badRequest", "Malformed multipart body.")};
    if (!StartsWithNoCase(request.contentType, "multipart/related"))
        throw TError{400, ErrorBody(400, "badRequest", "Invalid multipart request with 0 mime parts.")};
    const std::string boundary = ContentTypeParam(request.contentType, "boundary");
    // MIME limits a boundary to 70 characters.
    if (boundary.empty() || boundary.size() > 70) throw malformed;
    const std::string& body = request.body;
    const std::string delimiter = "--" + boundary;
    std::size_t at;
    // The first delimiter may open the body or follow a preamble ending in CRLF.
    if (body.compare(0, delimiter.size(), delimiter) == 0) {
        at = delimiter.size();
    } else {
        at = body.find("\r\n" + delimiter);
        if (at == std::string::npos) throw malformed;
        at += 2 + delimiter.size();
    }
    struct TPart {
        std::string headers;
        std::string body;
    };
    std::vector<TPart> parts;
    for (;;) {
        // A delimiter followed by two dashes closes the body, and anything after it is ignored.
        if (body.compare(at, 2, "--") == 0) break;  // the close delimiter
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
        if (body.compare(at, 2, "\r\n") != 0) throw malformed;
        at += 2;
        // A part ends at the next CRLF followed by the delimiter; that CRLF belongs to the
        // delimiter, not to the part's body.
        const std::size_t end = body.find("\r\n" + delimiter, at);
        if (end == std::string::npos) throw malformed;
        const std::string part = body.substr(at, end - at);
        TPart parsed;
        if (part.compare(0, 2, "\r\n") == 0) {
            parsed.body = part.substr(2);
        } else {
            const std::size_t blank = part.find("\r\n\r\n");
            if (blank == std::string::npos) throw malformed;
            // Headers keep their final CRLF so partType can split every line the same way.
            parsed.headers = part.substr(0, blank + 2);
            parsed.body = part.substr(blank + 4);
        }
        parts.push_back(std::move(parsed));
        // at now lies just after the delimiter, at either the closing dashes or the CRLF of the
        // next part.
        at = end + 2 + delimiter.size();
    }
    // Metadata, media and a close give two parts; a body with only metadata, or with three parts,
    // is malformed.
    if (parts.size() != 2) throw malformed;
    const auto partType = [](const std::string& headers) {
        std::size_t start = 0;
        while (start < headers.size()) {
            const std::size_t end = headers.find("\r\n", start);
            const std::string line = headers.substr(start, end - start);
            // 13 is the length of "Content-Type:".
            if (StartsWithNoCase(line, "Content-Type:")) return Trim(line.substr(13));
            if (end == std::string::npos) break;
            start = end + 2;
        }
        return std::string();
    };
    if (!StartsWithNoCase(partType(parts[0].headers), "application/json")) throw malformed;
    metadata = TJson::parse(parts[0].body, nullptr, false);
    if (metadata.is_discarded() || !metadata.is_object())
        throw TError{400, ErrorBody(400, "parseError", "Parse Error")};
    media = parts[1].body;
    // An untyped media part gives an empty type, which CreateFile turns into
    // application/octet-stream.
    mediaType = partType(parts[1].headers);
}

// Creates with POST or updates with PATCH; the id is checked first, then fields, then the body, so
// errors surface in that order.
void FakeGoogleDrive::UploadMultipart(const TGoogleRequest& request, const std::string& id,
                                      httplib::Response& response) {
    TGoogleFile* existing = id.empty() ? nullptr : &Found(id);
    CheckFileFields(request);
    TJson metadata;
    std::string media, mediaType;
    ParseMultipart(request, metadata, media, mediaType);
    if (existing) {
        UpdateFile(*existing, metadata, media);
        ReplyFile(request, *existing, response);
    } else {
        ReplyFile(request, CreateFile(metadata, media, mediaType), response);
    }
}

// The whole body is the content and no metadata is sent; a new file takes the trimmed Content-Type
// as mimeType and the name Untitled.
void FakeGoogleDrive::UploadMedia(const TGoogleRequest& request, const std::string& id, httplib::Response& response) {
    TGoogleFile* existing = id.empty() ? nullptr : &Found(id);
    CheckFileFields(request);
    if (existing) {
        UpdateFile(*existing, TJson::object(), request.body);
        ReplyFile(request, *existing, response);
    } else {
        ReplyFile(request, CreateFile(TJson::object(), request.body, Trim(request.contentType)), response);
    }
}

// Opens a session: checks the id, fields, metadata and declared length, stores a TSession and
// answers 200 with the session URL in Location; no content bytes are taken here.
void FakeGoogleDrive::UploadResumable(const TGoogleRequest& request, const std::string& id,
                                      httplib::Response& response) {
    // Found is called only for its 404.
    if (!id.empty()) Found(id);
    CheckFileFields(request);
    TSession session;
    // The resolved id is stored so UploadPut can compare it with the id in the PUT URL.
    session.fileId = id.empty() ? std::string() : Resolve(id);
    session.metadata = MetadataBody(request.body, request.contentType);
    // The metadata is checked now, as the service does, so it fails before any byte is sent.
    TGoogleFile probe = id.empty() ? TGoogleFile() : Found(id);
    // The probe is a throwaway copy; the real file stays untouched until the upload completes.
    ApplyMetadata(probe, session.metadata, id.empty());
    session.hasFields = request.HasParam("fields");
    session.fields = request.Param("fields");
    session.mediaType = Trim(request.uploadContentType);
    if (!request.uploadContentLength.empty()) {
        const std::string& text = request.uploadContentLength;
        // Up to 15 digits fits stoll without overflow; signs or spaces give 400.
        if (text.size() > 15 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw TError{400, ErrorBody(400, "badRequest", "Invalid X-Upload-Content-Length header.")};
        session.declaredLength = std::stoll(text);
    }
    const std::string sessionId = "upload-" + std::to_string(++m_sessionCounter);
    m_sessions[sessionId] = session;
    std::string location = ApiUrl() + "/upload/drive/v3/files";
    // The Location URL repeats the file id, and UploadPut requires the PUT to name that same id.
    if (!id.empty()) location += "/" + id;
    location += "?uploadType=resumable&upload_id=" + sessionId;
    response.status = 200;
    response.set_header("Location", location);
    response.set_header("X-GUploader-UploadID", sessionId);
}

// Takes one chunk of a resumable upload: without Content-Range the body is all the rest and
// completes the upload; with it the chunk must start at the bytes held so far. An incomplete
// upload gets 308 with a Range of what is held; a complete one is checked against the declared
// length and then creates or updates the file.
void FakeGoogleDrive::UploadPut(const TGoogleRequest& request, const std::string& id, httplib::Response& response) {
    const auto it = m_sessions.find(request.Param("upload_id"));
    // An unknown session, a missing uploadType=resumable or a PUT on another file id than the
    // session's gives a plain 404.
    if (request.Param("uploadType") != "resumable" || it == m_sessions.end() ||
        it->second.fileId != (id.empty() ? std::string() : Resolve(id))) {
        response.status = 404;
        response.set_content("Not Found", "text/plain; charset=utf-8");
        return;
    }
    TSession& session = it->second;
    bool complete = true;
    if (!request.contentRange.empty()) {
        // "bytes first-last/total", "bytes */total" (a status query) or ".../*" (more to come).
        std::string range = request.contentRange;
        if (!StartsWithNoCase(range, "bytes "))
            throw TError{400, ErrorBody(400, "badRequest", "Failed to parse Content-Range header.")};
        range = Trim(range.substr(6));
        const auto slash = range.find('/');
        if (slash == std::string::npos)
            throw TError{400, ErrorBody(400, "badRequest", "Failed to parse Content-Range header.")};
        const std::string span = range.substr(0, slash), total = range.substr(slash + 1);
        if (span != "*") {
            const auto dash = span.find('-');
            if (dash == std::string::npos)
                throw TError{400, ErrorBody(400, "badRequest", "Failed to parse Content-Range header.")};
            long long first = -1, last = -1;
            try {
                first = std::stoll(span.substr(0, dash));
                last = std::stoll(span.substr(dash + 1));
            } catch (...) {
                throw TError{400, ErrorBody(400, "badRequest", "Failed to parse Content-Range header.")};
            }
            // With 100 bytes held, "bytes 100-149/300" needs a 50-byte body and brings the total
            // to 150; a chunk restarting at 0 is refused.
            if (first != static_cast<long long>(session.received.size()) ||
                last - first + 1 != static_cast<long long>(request.body.size()))
                throw TError{400, ErrorBody(400, "badRequest", "Failed to parse Content-Range header.")};
            session.received += request.body;
        }
        // Completion needs a numeric total equal to what is held: "bytes 150-299/300" completes
        // after the example above, while a total of "*" never does.
        complete = total != "*" && total == std::to_string(session.received.size());
    } else {
        session.received += request.body;
    }
    if (!complete) {
        // Range is left out while nothing is held, since there is no last byte to name.
        response.status = 308;
        if (!session.received.empty())
            response.set_header("Range", "bytes=0-" + std::to_string(session.received.size() - 1));
        return;
    }
    // A length mismatch ends the session, so the client must start over.
    if (session.declaredLength && *session.declaredLength != static_cast<std::int64_t>(session.received.size())) {
        m_sessions.erase(it);
        throw TError{400, ErrorBody(400, "badRequest",
                                    "The upload holds another number of bytes than X-Upload-Content-Length "
                                    "announced.")};
    }
    TGoogleRequest answer = request;
    // The final answer uses the session's fields selection when the closing PUT gives none of its
    // own.
    if (!answer.HasParam("fields") && session.hasFields) answer.query.emplace_back("fields", session.fields);
    // The session is copied before it is erased, and it is erased even when the create or update
    // below fails.
    const TSession done = session;
    m_sessions.erase(it);
    if (!done.fileId.empty()) {
        TGoogleFile& file = Found(done.fileId);
        UpdateFile(file, done.metadata, done.received);
        ReplyFile(answer, file, response);
    } else {
        // The X-Upload-Content-Type of the opening request wins over the final PUT's Content-Type.
        const std::string mediaType = done.mediaType.empty() ? Trim(request.contentType) : done.mediaType;
        ReplyFile(answer, CreateFile(done.metadata, done.received, mediaType), response);
    }
}

}  // namespace qv::test
