/*
 * Maps a drive of slash-separated paths onto the Google Drive v3 files service, where everything
 * is addressed by id. ResolveFolder walks the path's folder names from RootId under AppName, one
 * name query per folder, and keeps each id in m_folderCache; FirstListed and FirstFileId pick the
 * oldest match among same-named entries. Uploads go multipart or resumable by size, and every
 * answer's fields land in FileInfo through FillInfo. Creating a new file runs under a lock kept as
 * an appProperties key on a settings file. Connect must run first, since it finds or creates that
 * file and sets m_settingsFileId.
 */
#include "sync/wdGoogleDrive.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "net/HttpMessage.h"
#include "net/SSLUtils.h"
#include "sync/OAuth2.h"

namespace qv {

namespace {

using json = nlohmann::json;
// Bodies we build keep their members in the order written.
using ojson = nlohmann::ordered_json;

constexpr char kJsonType[] = "application/json; charset=UTF-8";
constexpr char kOctetType[] = "application/octet-stream";
// Prefix of the appProperties key on the settings file that holds one path's creation lock;
// LockKey joins it to the path.
constexpr char kLockPrefix[] = "lock.";
/// Children come 1000 to a page, the most the service gives.
constexpr char kChildrenPageSize[] = "1000";

// A lock younger than this is another installation's creation under way; an older one was left
// behind by one that stopped.
constexpr double kLockStaleMs = 3 * 60 * 1000;
// Pause between two reads of a lock that another installation holds while it is still young.
constexpr std::uint32_t kLockPoll = 2000;
// How long LockFile waits, measured as the difference of two TickCount readings, before it raises
// sUnableToLock: for a young lock held by someone else, or for its own write that keeps
// disappearing.
constexpr std::uint32_t kLockWaitLimit = 30000;

/// Compact, every non-ASCII character as \u escape. A name that is no valid UTF-8 gets U+FFFD
/// where it breaks rather than a library exception in the middle of a sync.
std::string Dump(const ojson& value) {
    // Indent -1 gives compact text, true turns on ensure_ascii, and the replace handler replaces
    // invalid UTF-8 instead of throwing.
    return value.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

void WriteText(TStream& stream, std::string_view text) {
    stream.WriteBuffer(text.data(), text.size());
}

/// The revision text of a "version": the string as sent, a number in decimal.
std::string DecimalText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    // A float counts only when it is whole and inside the int64 range, so the cast cannot
    // overflow. For example 12.0 gives "12" while 1.5 or NaN gives "", the same as a missing
    // version.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::floor(d) && d > -9.2e18 && d < 9.2e18)
            return std::to_string(static_cast<std::int64_t>(d));
    }
    return {};
}

bool IsRateLimit(int status, const std::string& reason) {
    // 429 always counts as a rate limit. A 403 counts only with one of the listed reasons, since
    // the service also uses 403 to refuse a withdrawn grant.
    if (status == 429) return true;
    return status == 403 && (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded" ||
                             reason == "RATE_LIMIT_EXCEEDED");
}

/// "scheme://host[:port]" of an address.
std::string_view Origin(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return url;
    const std::size_t path = url.find_first_of("/?#", scheme + 3);
    return path == std::string_view::npos ? url : url.substr(0, path);
}

std::string LockKey(const std::string& path) {
    // For "a/b.txt" this gives "lock.a/b.txt". The dots are why ReadLockValue looks the key up by
    // its literal name.
    return kLockPrefix + path;
}

// The page items go last, after the query text the service has always been sent.
std::string PageItems(const std::string& pageToken) {
    // The first page passes an empty token and adds nothing to the query.
    return pageToken.empty() ? std::string() : "&pageToken=" + EncodeUrlElement(pageToken);
}

/// The metadata of a new file with "name" before "parents", as the service documents it.
ojson OrderedMetadata(const nlohmann::json& metadata) {
    // For an existing file UploadMetadata gives an empty object, so the result stays {} and only
    // the content is replaced.
    ojson out = ojson::object();
    for (const char* key : {"name", "parents"})
        if (metadata.contains(key)) out[key] = metadata[key];
    return out;
}

}  // namespace

TGoogleDrive::TGoogleDrive(const TCloudEndpoints& endpoints) : TWebDriveOAuth2(endpoints, endpoints.Google) {
    // Only the OAuth2 path names are set here; Connect sets the scope and the token check.
    OAuth().AuthorizePath = "auth";
    OAuth().TokenPath = "token";
}

// --- addresses -------------------------------------------------------------------------------

std::string TGoogleDrive::FilesUrl() const {
    return Service().ApiUrl + "/drive/v3/files";
}

std::string TGoogleDrive::UploadUrl(const std::string& id) const {
    std::string url = Service().ApiUrl + "/upload/drive/v3/files";
    // With an id the address is the one used to PATCH that file's content; without one it is the
    // POST address that creates a file.
    if (!id.empty()) url += "/" + EncodeUrlElement(id);
    return url;
}

std::string TGoogleDrive::QueryLiteral(std::string_view text) {
    // Backslash and quote get a backslash in front, so O'Brien becomes 'O\'Brien' and the name
    // cannot end the literal early.
    std::string literal = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') literal += '\\';
        literal += c;
    }
    literal += '\'';
    return literal;
}

std::string TGoogleDrive::FileQueryUrl(const std::string& name, const std::string& folderId,
                                       const std::string& pageToken) const {
    const std::string q =
        "name=" + QueryLiteral(name) + " and " + QueryLiteral(folderId) + " in parents and trashed=false";
    // Ordering by createdTime puts the oldest file of a name first, and that first file is the one
    // FirstFileId returns.
    return FilesUrl() + "?q=" + EncodeUrlElement(q) + "&orderBy=createdTime&spaces=" + SpacesParam +
           PageItems(pageToken);
}

std::string TGoogleDrive::FolderQueryUrl(const std::string& name, const std::string& parentId,
                                         const std::string& pageToken) const {
    const std::string q = "name=" + QueryLiteral(name) + " and " + QueryLiteral(parentId) +
                          " in parents and trashed=false and mimeType=" + QueryLiteral(kFolderMimeType);
    // A fields selection hides nextPageToken unless it names it.
    return FilesUrl() + "?q=" + EncodeUrlElement(q) +
           "&orderBy=createdTime&fields=nextPageToken,files(id)&spaces=" + SpacesParam + PageItems(pageToken);
}

std::string TGoogleDrive::ChildrenQueryUrl(const std::string& folderId, const std::string& pageToken) const {
    const std::string q = QueryLiteral(folderId) + " in parents and trashed=false";
    // Each child's fields are named through kFileFields so FillInfo gets the same members for
    // children as for a single file.
    return FilesUrl() + "?q=" + EncodeUrlElement(q) + "&orderBy=name&fields=nextPageToken,files(" +
           EncodeUrlElement(kFileFields) + ")&spaces=" + SpacesParam + "&pageSize=" + kChildrenPageSize +
           PageItems(pageToken);
}

// --- readers of the service's answers ----------------------------------------------------------

TDateTime TGoogleDrive::ParseRfc3339(std::string_view text) {
    TDateTime time = 0;
    // Text that is not ISO-formatted leaves the time at 0.
    TryIsoToDateTime(text, time);
    return time;
}

void TGoogleDrive::FillInfo(const nlohmann::json& file, TWebFileInfo& info) {
    // Every field of info is assigned, even when the member is missing, so an info that is reused
    // keeps no value from an earlier file.
    info.Name = JsonString(file, "name");
    const json* version = JsonMember(file, "version");
    info.Revision = version != nullptr ? DecimalText(*version) : std::string();
    // Folders have no size.
    const json* size = JsonMember(file, "size");
    info.Size = 0;
    if (size != nullptr) ReadJsonInt64(*size, info.Size);
    info.Modified = ParseRfc3339(JsonString(file, "modifiedTime"));
    const json* trashed = JsonMember(file, "trashed");
    info.IsDeleted = trashed != nullptr && trashed->is_boolean() && trashed->get<bool>();
    // A folder is known only by its MIME type; the service has no separate flag for it.
    info.IsFolder = JsonString(file, "mimeType") == kFolderMimeType;
}

std::string TGoogleDrive::ErrorMessage(std::string_view body) {
    // Parsed without exceptions: a body that is not JSON gives a discarded value and, in the end,
    // "".
    const json parsed = json::parse(body, nullptr, false);
    const json* error = JsonMember(parsed, "error");
    return error != nullptr ? JsonString(*error, "message") : std::string();
}

std::string TGoogleDrive::ErrorReason(std::string_view body) {
    const json parsed = json::parse(body, nullptr, false);
    const json* error = JsonMember(parsed, "error");
    if (error == nullptr) return {};
    // The classic list first, then the reasons of the newer "details" form.
    for (const char* list : {"errors", "details"}) {
        const json* items = JsonMember(*error, list);
        if (items == nullptr || !items->is_array()) continue;
        for (const json& item : *items) {
            std::string reason = JsonString(item, "reason");
            if (!reason.empty()) return reason;
        }
    }
    return {};
}

std::string TGoogleDrive::FirstFileId(const nlohmann::json& page) {
    const json* files = JsonMember(page, "files");
    if (files == nullptr || !files->is_array()) return {};
    for (const json& file : *files) {
        // Items without an id are passed over; because listings come oldest first, the id returned
        // belongs to the oldest usable entry.
        std::string id = JsonString(file, "id");
        if (!id.empty()) return id;
    }
    return {};
}

std::string TGoogleDrive::NextPageToken(const nlohmann::json& page) {
    return JsonString(page, "nextPageToken");
}

void TGoogleDrive::ReadLockValue(const nlohmann::json& metadata, const std::string& path, std::string& value,
                                 std::string& owner, TDateTime& time) {
    // All three outputs are reset first, so a missing property or lock shows as empty value, empty
    // owner and time 0.
    value.clear();
    owner.clear();
    time = 0;
    const json* properties = JsonMember(metadata, "appProperties");
    if (properties == nullptr) return;
    // Looked up by its literal name: the key holds dots that are no nesting.
    value = JsonString(*properties, LockKey(path));
    if (value.empty()) return;
    // LockFile writes the value as owner|time: "X|2.5" gives owner "X" and time 2.5. A value
    // without a bar is taken whole as the owner and keeps time 0, which LockFile then counts as an
    // old lock.
    const std::size_t bar = value.find('|');
    owner = value.substr(0, bar);
    if (bar == std::string::npos) return;
    double parsed = 0;
    if (TryStrToFloat(std::string_view(value).substr(bar + 1), parsed, TFormatSettings{})) time = parsed;
}

// --- requests --------------------------------------------------------------------------------

nlohmann::json TGoogleDrive::ResponseJson() {
    // Never throws: an answer that is not JSON becomes a discarded value, which the readers treat
    // as having no members.
    return json::parse(ResponseText(), nullptr, false);
}

std::string TGoogleDrive::ResponseDetail(const std::string& body) {
    return ErrorMessage(body);
}

bool TGoogleDrive::CheckToken() {
    if (OAuth().AccessToken().empty()) return false;
    if (CheckTokenUrl.empty()) return true;

    // 401 and 429 come back to this method instead of raising at once. Connect adds 403, so a
    // refused grant can drop the tokens below.
    std::string allowed = "401,429";
    if (!CheckTokenAllowedCodes.empty()) allowed += "," + CheckTokenAllowedCodes;
    // The check asks for the application folder: its answer saves that lookup later.
    const bool asksForAppFolder =
        AppName.find('/') == std::string::npos && CheckTokenUrl == FolderQueryUrl(AppName, RootId);
    int status = 0;
    try {
        BeginRequest();
        const bool ok = SendRequest(CheckTokenMethod, CheckTokenUrl);
        CheckResult(ok, allowed);
        status = Http().ResultCode();
        if (status == 200 && asksForAppFolder) {
            const std::string folderId = FirstFileId(ResponseJson());
            if (!folderId.empty()) m_folderCache[AppName] = folderId;
        }
        // The service says "slow down" with a 403 too: only its reason tells that from a
        // refused grant, and a refused grant is the one to drop the tokens for. Still limited
        // after the retries: the failure stands and the tokens stay for the next sync.
        if (status != 200 && IsRateLimited()) CheckResult(ok);
    } catch (...) {
        EndRequest();
        throw;
    }
    EndRequest();
    // A 401 drops only the access token, so the refresh token can still get a new one. Any other
    // refusal drops both, and the next sign-in needs the browser.
    if (status == 200) return true;
    OAuth().SetAccessToken("");
    if (status != 401) OAuth().SetRefreshToken("");
    return false;
}

bool TGoogleDrive::IsRateLimited() {
    const int status = Http().ResultCode();
    // The body's reason is parsed only for a 403; anything else is left to the base check.
    return TWebDrive::IsRateLimited() || (status == 403 && IsRateLimit(status, ErrorReason(ResponseText())));
}

nlohmann::json TGoogleDrive::FirstListed(const std::function<std::string(const std::string&)>& url,
                                         bool tolerate404) {
    std::string token;
    for (;;) {
        BeginRequest();
        const bool ok = SendRequest("GET", url(token));
        // A 404 reaches the next line only when tolerate404 allowed it; otherwise CheckResult
        // raises.
        CheckResult(ok, tolerate404 ? "404" : "");
        if (Http().ResultCode() == 404) {
            EndRequest();
            return nullptr;
        }
        json page = ResponseJson();
        EndRequest();
        // An empty page may come before the end of a listing.
        json* files = page.is_object() && page.contains("files") ? &page["files"] : nullptr;
        // The files array of the first non-empty page is returned. Null means no page had any
        // file, or the listing was not found.
        if (files != nullptr && files->is_array() && !files->empty()) return std::move(*files);
        std::string next = NextPageToken(page);
        if (next.empty()) return nullptr;
        // A page that hands back the token it was asked with would repeat forever, so it is raised
        // instead.
        if (next == token) throw Exception(res::googledrive::sEndlessListing);
        token = std::move(next);
    }
}

std::string TGoogleDrive::StripSlash(const std::string& path) {
    // Only one leading slash is removed.
    return path.starts_with('/') ? path.substr(1) : path;
}

std::string TGoogleDrive::ResolveFolder(const std::string& path, bool create) {
    std::string id = RootId;
    std::string sub;
    const std::string p = AppName + "/" + path;
    std::size_t start = 0;
    // The <= lets the last element after the final slash be read. For AppName "App" and path "a/b"
    // the elements are App, a and b, each looked up under the previous one's id starting from
    // RootId, and they are cached as "App", "App/a" and "App/a/b".
    while (start <= p.size()) {
        std::size_t slash = p.find('/', start);
        if (slash == std::string::npos) slash = p.size();
        const std::string element = p.substr(start, slash - start);
        start = slash + 1;
        // The application folder itself ("AppName/" + "") and doubled slashes name no folder.
        if (element.empty()) continue;
        sub += (sub.empty() ? "" : "/") + element;

        const auto cached = m_folderCache.find(sub);
        std::string found = cached != m_folderCache.end() ? cached->second : std::string();
        if (found.empty()) {
            const std::string parent = id;
            // Of several folders of one name the oldest is the one every installation uses.
            found = FirstFileId(
                json{{"files", FirstListed([&](const std::string& token) { return FolderQueryUrl(element, parent, token); },
                                           true)}});
            if (found.empty()) {
                // Without create the first missing folder ends the walk with "", and nothing is
                // cached for it.
                if (!create) return {};
                found = CreateFolder(element, parent);
            }
            m_folderCache[sub] = found;
        }
        id = found;
    }
    return id;
}

nlohmann::json TGoogleDrive::FindFiles(const std::string& path) {
    std::string dir;
    std::string name;
    SplitPath(path, dir, name);
    const std::string folderId = ResolveFolder(dir, false);
    if (folderId.empty()) return nullptr;
    // A path that names only a folder yields that folder's id in a one-element array, the same
    // shape a listing has.
    if (name.empty()) return json::array({json{{"id", folderId}}});
    return FirstListed([&](const std::string& token) { return FileQueryUrl(name, folderId, token); }, false);
}

std::string TGoogleDrive::GetFileId(const std::string& path) {
    // Wrapped as {"files": ...} so FirstFileId can read it; a null listing gives "".
    return FirstFileId(json{{"files", FindFiles(StripSlash(path))}});
}

nlohmann::json TGoogleDrive::GetMetadata(const std::string& id, const std::string& fields) {
    BeginRequest();
    const bool ok = SendRequest("GET", FilesUrl() + "/" + EncodeUrlElement(id) + "?fields=" + EncodeUrlElement(fields));
    CheckResult(ok);
    json metadata = ResponseJson();
    // An answer that is not a JSON object raises sEmptyMetadata.
    if (!metadata.is_object()) throw Exception(res::googledrive::sEmptyMetadata);
    EndRequest();
    return metadata;
}

void TGoogleDrive::PatchMetadata(const std::string& id, const nlohmann::json& metadata) {
    BeginRequest();
    // UnlockFile uses this to send a key with a null value, which it uses to clear the lock.
    const std::string text = Dump(ojson(metadata));
    Http().MimeType = kJsonType;
    const bool ok =
        SendRequest("PATCH", FilesUrl() + "/" + EncodeUrlElement(id), [&](TStream& body) { WriteText(body, text); });
    CheckResult(ok);
    EndRequest();
}

std::string TGoogleDrive::CreateFolder(const std::string& name, const std::string& parentId) {
    ojson body;
    body["name"] = name;
    body["mimeType"] = kFolderMimeType;
    body["parents"] = ojson::array({parentId});
    BeginRequest();
    const std::string text = Dump(body);
    Http().MimeType = kJsonType;
    const bool ok = SendRequest("POST", FilesUrl(), [&](TStream& request) { WriteText(request, text); });
    CheckResult(ok);
    std::string id = JsonString(ResponseJson(), "id");
    EndRequest();
    // A folder answer without an id raises, so ResolveFolder never caches an empty id.
    if (id.empty()) throw Exception(res::googledrive::sEmptyFileId);
    return id;
}

std::string TGoogleDrive::CreateSettingsFile(const std::string& path) {
    TMemoryStream content;
    // A file with one byte of content, created with no id so that UploadMetadata supplies its name
    // and parent folder, creating missing folders on the way.
    WriteText(content, "\x01");
    std::string id = JsonString(UploadMultipart(path, content, ""), "id");
    if (id.empty()) throw Exception(res::googledrive::sEmptyFileId);
    return id;
}

std::string TGoogleDrive::NewBoundary() {
    // Random digits, not a clock-seeded generator: two installations starting in the same
    // millisecond must not share boundaries, and the content must not be able to guess one.
    InitSSLUtils();
    std::uint32_t random = 0;
    RandomBytes(&random, sizeof random);
    random = (random & 0x7FFFFFFFu) % 2147483647u;
    char text[48];
    // Eight hex digits of the random value, eight of the tick count, and a fixed tail: 32
    // characters, which fits the 48-byte buffer.
    std::snprintf(text, sizeof text, "%08X_%08X_drive_boundary", static_cast<unsigned>(random),
                  static_cast<unsigned>(Clock().TickCount()));
    return text;
}

nlohmann::json TGoogleDrive::UploadMetadata(const std::string& path, const std::string& id) {
    // With an id the file already exists, so no name or parents are sent and the file stays where
    // it is.
    if (!id.empty()) return json::object();
    std::string dir;
    std::string name;
    SplitPath(path, dir, name);
    const std::string parent = ResolveFolder(dir, true);
    return json{{"name", name}, {"parents", json::array({parent})}};
}

nlohmann::json TGoogleDrive::UploadMultipart(const std::string& path, TStream& stream, const std::string& id) {
    const ojson metadata = OrderedMetadata(UploadMetadata(path, id));
    const std::string boundary = NewBoundary();
    BeginTransfer(true);
    Http().MimeType = "multipart/related; boundary=" + boundary;
    // The stream's position at the call is kept, and the body writer returns to it, so the content
    // always starts there however often the body is written.
    const std::int64_t from = stream.Position();
    const bool ok = SendRequest(id.empty() ? "POST" : "PATCH",
                                UploadUrl(id) + "?uploadType=multipart&fields=" + EncodeUrlElement(kFileFields),
                                [&](TStream& body) {
                                    // The layout is a JSON part with the metadata, then an octet
                                    // part with the content, then the closing delimiter with its
                                    // two trailing hyphens.
                                    WriteText(body, "--" + boundary + "\r\nContent-Type: " + kJsonType + "\r\n\r\n" +
                                                        Dump(metadata) + "\r\n\r\n");
                                    WriteText(body, "--" + boundary + "\r\nContent-Type: " + kOctetType + "\r\n\r\n");
                                    stream.SetPosition(from);
                                    body.CopyFrom(stream, -1);
                                    WriteText(body, "\r\n--" + boundary + "--\r\n");
                                });
    CheckResult(ok);
    json answer = ResponseJson();
    EndRequest();
    return answer;
}

nlohmann::json TGoogleDrive::UploadResumable(const std::string& path, TStream& stream, const std::string& id) {
    const ojson metadata = OrderedMetadata(UploadMetadata(path, id));
    const std::int64_t from = stream.Position();
    BeginRequest();
    const std::string text = Dump(metadata);
    Http().MimeType = kJsonType;
    Http().Headers.push_back(std::string("X-Upload-Content-Type: ") + kOctetType);
    // The first request only opens a session. It sends the metadata, and these headers announce
    // the type and length of the content the second request will send.
    Http().Headers.push_back("X-Upload-Content-Length: " + std::to_string(stream.Size()));
    bool ok = SendRequest(id.empty() ? "POST" : "PATCH",
                          UploadUrl(id) + "?uploadType=resumable&fields=" + EncodeUrlElement(kFileFields),
                          [&](TStream& body) { WriteText(body, text); });
    CheckResult(ok);
    // The answer's Location header is the session address, and the content is PUT to it.
    const std::string session = GetResponseHeader("Location");
    if (session.empty()) throw Exception(Format(res::googledrive::sNoUploadAddress, path));

    BeginTransfer(true);
    // The session address is its own credential; the token goes only where it came from.
    if (Origin(session) != Origin(Service().ApiUrl))
        std::erase_if(Http().Headers, [](const std::string& header) {
            // Header names are matched without regard to case. A header shorter than 14 characters
            // compares shorter text and does not match.
            return SameTextAscii(std::string_view(header).substr(0, 14), "Authorization:");
        });
    Http().MimeType = kOctetType;
    ok = SendRequest("PUT", session, [&](TStream& body) {
        stream.SetPosition(from);
        body.CopyFrom(stream, -1);
    });
    CheckResult(ok);
    json answer = ResponseJson();
    EndRequest();
    return answer;
}

void TGoogleDrive::SendContent(const std::string& path, TStream& stream, const std::string& id) {
    // Content larger than kMultipartLimit goes through the two-step resumable session; anything
    // else is sent in one multipart request.
    const json answer =
        stream.Size() > kMultipartLimit ? UploadResumable(path, stream, id) : UploadMultipart(path, stream, id);
    FillInfo(answer, FileInfo());
}

// --- creation locks ----------------------------------------------------------------------------

void TGoogleDrive::ReadLock(const std::string& path, std::string& value, std::string& owner, TDateTime& time) {
    // The settings file's whole appProperties are read each time, so every check sees the lock as
    // it currently is on the service.
    ReadLockValue(GetMetadata(m_settingsFileId, "appProperties"), path, value, owner, time);
}

void TGoogleDrive::LockFile(const std::string& path) {
    std::string mine;
    const std::uint32_t start = Clock().TickCount();
    try {
        for (;;) {
            std::string value;
            std::string owner;
            TDateTime time = 0;
            // Each loop first reads the lock. When there is none, or the lock is stale, or it is a
            // lock of this AppId, a new value is written and the next loop reads it back.
            ReadLock(path, value, owner, time);
            if (!value.empty()) {
                // Read back after our write: still ours, so no other writer came in between.
                if (value == mine) return;
                // Age in ms is the difference in days times kMSecsPerDay. A lock written 60000 ms
                // ago is young because 60000 < 179999.5, while one with time 0 counts as old.
                const bool young = (NowGmt() - time) * kMSecsPerDay < kLockStaleMs - 0.5;
                if (owner != AppId && young) {
                    if (Clock().TickCount() - start > kLockWaitLimit)
                        throw Exception(Format(res::googledrive::sUnableToLock, path));
                    Clock().Sleep(kLockPoll);
                    continue;
                }
            }
            // A value that keeps vanishing under us must not keep us writing for ever.
            if (!mine.empty() && Clock().TickCount() - start > kLockWaitLimit)
                throw Exception(Format(res::googledrive::sUnableToLock, path));
            mine = AppId + "|" + FloatToStrGeneral(NowGmt(), 15, TFormatSettings{});
            PatchMetadata(m_settingsFileId, json{{"appProperties", {{LockKey(path), mine}}}});
        }
    } catch (...) {
        // A write of ours may have landed before the failure (the read-back failed, say).
        if (!mine.empty()) TryUnlockFile(path);
        throw;
    }
}

void TGoogleDrive::UnlockFile(const std::string& path) {
    std::string value;
    std::string owner;
    TDateTime time = 0;
    ReadLock(path, value, owner, time);
    // A lock that is gone also raises here, since its owner reads as "".
    if (owner != AppId) throw Exception(Format(res::googledrive::sUnlockFailed, path, value));
    PatchMetadata(m_settingsFileId, json{{"appProperties", {{LockKey(path), nullptr}}}});
}

bool TGoogleDrive::TryUnlockFile(const std::string& path) {
    // Two attempts; a failure in either is swallowed and leaves the lock to go stale.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            UnlockFile(path);
            return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

bool TGoogleDrive::WriteUnderLock(const std::string& path, const std::function<bool()>& write) {
    LockFile(path);
    bool written = false;
    try {
        // The order is lock, then write, then unlock; the result tells whether write actually
        // wrote.
        written = write();
    } catch (...) {
        // The write's failure is the one to report; a lock left behind goes stale.
        TryUnlockFile(path);
        throw;
    }
    try {
        UnlockFile(path);
    } catch (const Exception&) {
        // A failure here does not undo a write that took place: either it outlasted the lock and
        // another installation took the lock as stale, or the service failed twice and the lock
        // goes stale.
        if (!TryUnlockFile(path) && !written) throw;
    }
    return written;
}

// --- the drive's operations --------------------------------------------------------------------

void TGoogleDrive::Connect() {
    if (Connected()) return;
    if (AppName.empty()) throw Exception(res::googledrive::sAppNameNotSet);
    CheckTokenMethod = "GET";
    // Set before the base Connect so that its token check also finds the application folder for
    // CheckToken to cache.
    CheckTokenUrl = FolderQueryUrl(AppName, RootId);
    // 403 is how the service refuses a grant that was withdrawn.
    CheckTokenAllowedCodes = "403";
    OAuth().Scope = kScope;
    TWebDriveOAuth2::Connect();
    if (!Connected()) return;
    // The settings file holds every creation lock, so it must be found or created before any
    // LockFile runs.
    m_settingsFileId = GetFileId(kSettingsFileName);
    if (m_settingsFileId.empty()) m_settingsFileId = CreateSettingsFile(kSettingsFileName);
    EndRequest();
}

void TGoogleDrive::Disconnect() {
    TWebDriveOAuth2::Disconnect();
    // Cached ids from one connection are not kept for the next.
    m_folderCache.clear();
}

bool TGoogleDrive::DoUpload(const std::string& path, TStream& stream) {
    const std::string p = StripSlash(path);
    // m_checkedId is set only by UploadBufferIfRevision, after its version check; the file is then
    // written by id without looking up the path or checking Overwrite.
    if (!m_checkedId.empty()) {
        SendContent(p, stream, m_checkedId);
        EndRequest();
        return true;
    }
    std::string id = GetFileId(p);
    if (id.empty()) {
        // A creation that outlasted the lock, should another installation then have created a
        // second file of the name, is no harm: everybody reads the oldest.
        const bool created = WriteUnderLock(p, [&] {
            // Another installation may have created it while we waited for the lock.
            id = GetFileId(p);
            // The lambda has already stored the found id in id, so the code after the lock decides
            // by Overwrite whether to write over it.
            if (!id.empty()) return false;
            SendContent(p, stream, "");
            return true;
        });
        if (created) {
            EndRequest();
            return true;
        }
    }
    // An existing file is written only when Overwrite allows it; otherwise this returns false and
    // nothing is sent.
    const bool result = Overwrite;
    if (result) SendContent(p, stream, id);
    EndRequest();
    return result;
}

std::int64_t TGoogleDrive::DoDownload(const std::string& path, TStream& stream) {
    const std::string id = GetFileId(StripSlash(path));
    if (id.empty()) {
        // Set to 404 so the caller sees a missing file the same way as a 404 answer.
        SetResultCode(404);
        throw Exception(Format(res::googledrive::sFileNotExists, path));
    }
    BeginTransfer(true);
    const bool ok = SendRequest("GET", FilesUrl() + "/" + EncodeUrlElement(id) + "?alt=media");
    CheckResult(ok);
    TTempStream& body = Http().Document();
    const std::int64_t result = stream.CopyFrom(body, -1);
    // The downloaded body is emptied right after the copy; a second request then reads the
    // metadata for FileInfo.
    body.Clear();
    FillInfo(GetMetadata(id, kFileFields), FileInfo());
    EndRequest();
    return result;
}

bool TGoogleDrive::GetFileInfo(const std::string& path) {
    TWebDriveOAuth2::GetFileInfo(path);
    const std::string id = GetFileId(path);
    if (id.empty()) {
        EndRequest();
        return false;
    }
    json metadata;
    try {
        metadata = GetMetadata(id, kFileFields);
    } catch (const Exception&) {
        // The file was removed between the lookup and this read, which counts as not found.
        if (ResultCode() != 404) throw;
        EndRequest();
        return false;
    }
    FillInfo(metadata, FileInfo());
    if (FileInfo().IsFolder) {
        std::string token;
        for (;;) {
            BeginRequest();
            const bool ok = SendRequest("GET", ChildrenQueryUrl(id, token));
            CheckResult(ok, "404");
            // A folder removed during the listing gives false, like a missing file.
            if (Http().ResultCode() == 404) {
                EndRequest();
                return false;
            }
            const json page = ResponseJson();
            EndRequest();
            if (const json* files = JsonMember(page, "files"); files != nullptr && files->is_array())
                for (const json& file : *files)
                    if (file.is_object()) FillInfo(file, AddChildInfo());
            // A listing read in part would pass the missing files off as deleted.
            std::string next = NextPageToken(page);
            if (next.empty()) break;
            // The same token coming back again would make the listing repeat forever, so it is
            // raised.
            if (next == token) throw Exception(res::googledrive::sEndlessListing);
            token = std::move(next);
        }
    }
    EndRequest();
    return true;
}

bool TGoogleDrive::DeleteFile(const std::string& path) {
    TWebDriveOAuth2::DeleteFile(path);
    const std::string id = GetFileId(path);
    if (id.empty()) {
        EndRequest();
        return false;
    }
    // DeleteById calls EndRequest itself.
    return DeleteById(id);
}

bool TGoogleDrive::DeleteById(const std::string& id) {
    BeginRequest();
    const bool ok = SendRequest("DELETE", FilesUrl() + "/" + EncodeUrlElement(id));
    // A 404 counts as nothing to delete, and the result is false.
    CheckResult(ok, "404");
    const int status = Http().ResultCode();
    // A removed folder takes the folders below it along.
    for (auto it = m_folderCache.begin(); it != m_folderCache.end();) {
        if (it->second != id) {
            ++it;
            continue;
        }
        // Example: with the cache holding "App", "App/a" and "App/a/b", deleting the id of "App/a"
        // erases both "App/a" and "App/a/b". The scan starts over because erasing the keys below
        // can remove the entry that it pointed to.
        const std::string below = it->first + "/";
        it = m_folderCache.erase(it);
        for (auto sub = m_folderCache.lower_bound(below); sub != m_folderCache.end() && sub->first.starts_with(below);)
            sub = m_folderCache.erase(sub);
        it = m_folderCache.begin();
    }
    EndRequest();
    return status != 404;
}

// --- writes conditional on a version -----------------------------------------------------------

std::string TGoogleDrive::CurrentVersion(const std::string& id) {
    json metadata;
    try {
        metadata = GetMetadata(id, "version");
    } catch (const Exception&) {
        // A file that is gone gives "", which never equals the non-empty revision the callers
        // compare it with.
        if (ResultCode() != 404) throw;
        EndRequest();
        return {};
    }
    const json* version = JsonMember(metadata, "version");
    return version != nullptr ? DecimalText(*version) : std::string();
}

bool TGoogleDrive::UploadBufferIfRevision(const std::string& path, const void* buffer, std::int64_t count,
                                          const std::string& revision) {
    if (revision.empty()) return false;
    const std::string p = StripSlash(path);
    const bool written = WriteUnderLock(p, [&] {
        const std::string id = GetFileId(p);
        // The version is checked and the content written while this installation holds the path's
        // lock.
        if (id.empty() || CurrentVersion(id) != revision) return false;
        m_checkedId = id;
        // m_checkedId sends UploadBuffer's DoUpload straight to this id; it is cleared again
        // however the upload ends.
        const TFinally forget([this] { m_checkedId.clear(); });
        try {
            return UploadBuffer(path, buffer, count);
        } catch (const Exception&) {
            // Removed meanwhile: nothing was written.
            if (ResultCode() != 404) throw;
            return false;
        }
    });
    EndRequest();
    return written;
}

bool TGoogleDrive::DeleteFileIfRevision(const std::string& path, const std::string& revision) {
    if (revision.empty()) return false;
    TWebDriveOAuth2::DeleteFile(path);
    const std::string id = GetFileId(path);
    // A missing file or any other version deletes nothing and returns false.
    if (id.empty() || CurrentVersion(id) != revision) {
        EndRequest();
        return false;
    }
    return DeleteById(id);
}

}  // namespace qv
