/*
 * Runs an in-process imitation of the Dropbox HTTP API on two local servers, an api host and a
 * content host, whose handlers both lead into Serve. Serve logs each request and applies any fault
 * a test queued for its route. Otherwise it passes the request to Handle, which checks method,
 * bearer token, Content-Type and arguments before dispatching to Rpc, Upload or Download. Files
 * and folders live in m_entries keyed by lowercased path; deletions leave tombstones, and each
 * creation, write or deletion is appended to a journal that listing cursors later report as
 * changes. One mutex guards all of this, and test-side helpers such as PutFile take the same lock,
 * so tests can seed and inspect the store while the servers run.
 */
#include "tests/support/FakeDropbox.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace qv::test {

// Builds a fault that answers with the given status, body and Content-Type in place of the real
// handler, so the request changes no stored state.
FakeDropboxFault FakeDropboxFault::Status(int status, std::string body, std::string contentType) {
    FakeDropboxFault fault;
    fault.kind = TKind::Status;
    fault.status = status;
    fault.body = std::move(body);
    fault.contentType = std::move(contentType);
    return fault;
}

// Only the delay is set; Serve sleeps that long before acting on the request, whatever the fault's
// kind.
FakeDropboxFault FakeDropboxFault::Delay(int milliseconds) {
    FakeDropboxFault fault;
    fault.delayMilliseconds = milliseconds;
    return fault;
}

// Builds a 429 answer in the service's JSON error shape. A negative retryAfterSeconds puts 1 in
// the body's retry_after and adds no Retry-After header: RateLimit(-1) gives retry_after 1 and no
// header, while RateLimit(5) gives 5 in both places.
FakeDropboxFault FakeDropboxFault::RateLimit(int retryAfterSeconds) {
    const int seconds = retryAfterSeconds < 0 ? 1 : retryAfterSeconds;
    FakeDropboxFault fault = Status(429,
                                    R"({"error_summary": "too_many_requests/..", "error": {"reason": {".tag": )"
                                    R"("too_many_requests"}, "retry_after": )" +
                                        std::to_string(seconds) + "}}",
                                    "application/json");
    if (retryAfterSeconds >= 0) fault.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return fault;
}

// keep is how many body bytes Serve sends before the connection drops, while the full length is
// still announced.
FakeDropboxFault FakeDropboxFault::CutBody(std::size_t keep) {
    FakeDropboxFault fault = Of(TKind::CutBody);
    fault.keep = keep;
    return fault;
}

// keep is the length Serve cuts the body to, and the announced length matches the shortened body,
// so the answer arrives complete but too short.
FakeDropboxFault FakeDropboxFault::ShortFile(std::size_t keep) {
    FakeDropboxFault fault = Of(TKind::ShortFile);
    fault.keep = keep;
    return fault;
}

// Shared by the factories whose fault carries a kind and, at most, a keep value.
FakeDropboxFault FakeDropboxFault::Of(TKind kind) {
    FakeDropboxFault fault;
    fault.kind = kind;
    return fault;
}

// The service clock starts at a fixed instant parsed here, so server_modified times and default
// client_modified values are the same on every run until a test moves them.
FakeDropbox::FakeDropbox(TOptions options) : m_options(std::move(options)) {
    m_accessToken = m_options.accessToken;
    m_now = *ParseIsoTime("2026-12-13T04:05:06Z");
    m_api.Start(*this, "api", m_options.tls);
    m_content.Start(*this, "content", m_options.tls);
}

// Stops the api host, then the content host; a host whose runner was never created is left alone.
FakeDropbox::~FakeDropbox() {
    m_api.Stop();
    m_content.Stop();
}

std::string FakeDropbox::AccessToken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accessToken;
}

// Setting a token also clears the expired flag, so a refreshed token is served again without a
// separate SetTokenExpired(false).
void FakeDropbox::SetAccessToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_accessToken = token;
    m_tokenExpired = false;
}

// A validator replaces the comparison against the stored token; Handle calls it without the lock
// held.
void FakeDropbox::SetTokenValidator(std::function<bool(const std::string&)> validator) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_validator = std::move(validator);
}

// While the flag is set, any known token, matched or validated, is refused with a 401
// expired_access_token instead of being served.
void FakeDropbox::SetTokenExpired(bool expired) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenExpired = expired;
}

std::int64_t FakeDropbox::NowMs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void FakeDropbox::SetNowMs(std::int64_t unixMilliseconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now = unixMilliseconds;
}

void FakeDropbox::AdvanceMs(std::int64_t milliseconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += milliseconds;
}

// Zero is raised to one, so every page that has entries left takes at least one of them and
// continuation listings cannot stall on empty pages with has_more true.
void FakeDropbox::SetPageSize(std::size_t entries) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pageSize = std::max<std::size_t>(entries, 1);
}

// count says how many route errors carry user_message: a positive count drops by one per error
// until it reaches zero, a negative count never runs out, and zero turns the message off.
void FakeDropbox::SetUserMessage(const std::string& text, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userMessage = text;
    m_userMessageCount = count;
}

// Bumping the generation makes every cursor handed out so far answer a continuation call with a
// reset error, while new listings get cursors of the new generation.
void FakeDropbox::ResetCursors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_cursorGeneration;
}

// Faults queue in order. count is how many matching requests a fault serves before it is removed,
// and a count of zero or below keeps it forever (see TakeFault).
void FakeDropbox::SetFault(const std::string& route, FakeDropboxFault fault, int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back({route, std::move(fault), count});
}

void FakeDropbox::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// Returns a copy taken under the lock, so callers can read it while the servers keep logging.
std::vector<FakeDropboxRequest> FakeDropbox::Log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

void FakeDropbox::ClearLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

// Filters by exact path only, so requests to both hosts and by every method are included; the
// query string is not part of path.
std::vector<FakeDropboxRequest> FakeDropbox::RequestsTo(const std::string& route) const {
    std::vector<FakeDropboxRequest> out;
    for (auto& request : Log())
        if (request.path == route) out.push_back(request);
    return out;
}

// Seeds a file directly, without the HTTP checks. Missing parent folders are made. A live file at
// the path is overwritten in place, keeping its id and getting a new rev, and a deleted entry is
// replaced by a fresh one with a new id. A path that does not start with '/', or that passes under
// a live file, throws.
FakeDropbox::TEntry FakeDropbox::PutFile(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = Lower(path);
    if (!CreateParents(key, path)) throw std::logic_error("FakeDropbox::PutFile: no such place: " + path);
    TEntry* entry = Live(key);
    if (entry && entry->folder) throw std::logic_error("FakeDropbox::PutFile: a folder is there: " + path);
    if (!entry) entry = &NewEntry(key, path, false);
    WriteFile(*entry, bytes, m_now);
    return *entry;
}

// An existing live folder is returned unchanged, with no journal record; otherwise a folder is
// created and journaled like any other entry.
FakeDropbox::TEntry FakeDropbox::PutFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = Lower(path);
    if (!CreateParents(key, path)) throw std::logic_error("FakeDropbox::PutFolder: no such place: " + path);
    if (TEntry* entry = Live(key)) {
        if (!entry->folder) throw std::logic_error("FakeDropbox::PutFolder: a file is there: " + path);
        return *entry;
    }
    return NewEntry(key, path, true);
}

// Looks up by lowercased path and, unlike Live, also returns tombstones, so tests can see that a
// deletion was recorded.
std::optional<FakeDropbox::TEntry> FakeDropbox::Entry(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_entries.find(Lower(path));
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

// True only for an entry that is present and not a tombstone.
bool FakeDropbox::Exists(const std::string& path) const {
    const auto entry = Entry(path);
    return entry && !entry->deleted;
}

// Folders, tombstones and unknown paths all give nullopt; only live files have bytes.
std::optional<std::string> FakeDropbox::FileBytes(const std::string& path) const {
    const auto entry = Entry(path);
    if (!entry || entry->deleted || entry->folder) return std::nullopt;
    return entry->bytes;
}

// An empty string stands for no live entry at the path.
std::string FakeDropbox::Rev(const std::string& path) const {
    const auto entry = Entry(path);
    return entry && !entry->deleted ? entry->rev : std::string();
}

// Display paths of live entries only, in the map's iteration order.
std::vector<std::string> FakeDropbox::List() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [key, entry] : m_entries)
        if (!entry.deleted) out.push_back(entry.pathDisplay);
    return out;
}

// Every entry, tombstones included.
std::vector<FakeDropbox::TEntry> FakeDropbox::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<TEntry> out;
    for (const auto& [key, entry] : m_entries) out.push_back(entry);
    return out;
}

// Returns false when nothing live is at the path, including an entry already deleted. Otherwise
// the entry and everything below it become tombstones, as a delete call would make them.
bool FakeDropbox::MarkDeleted(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TEntry* entry = Live(Lower(path));
    if (!entry) return false;
    DeleteTree(*entry);
    return true;
}

// Unlike MarkDeleted, this erases the entries, tombstones included, so Entry and metadata lookups
// with include_deleted no longer find them. Each entry is journaled before erasure, so a continued
// listing still reports it as a deleted entry built from the journal's display path.
void FakeDropbox::Forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = Lower(path);
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->first == key || IsBelow(it->first, key)) {
            Journal(it->second);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

// Gives "a" followed by at least eight hex digits of n; for example 26 gives "a0000001a". That is
// nine characters, the length the rev: pattern text in CheckPathText asks for.
std::string FakeDropbox::RevText(std::uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "a%08llx", static_cast<unsigned long long>(n));
    return text;
}

// Rounds toward negative infinity so that times before the epoch land on the right second: -1 ms
// gives second -1 rather than 0. Milliseconds are dropped from the text.
std::string FakeDropbox::IsoTime(std::int64_t unixMilliseconds) {
    std::time_t seconds = static_cast<std::time_t>(unixMilliseconds / 1000 - (unixMilliseconds % 1000 < 0 ? 1 : 0));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Accepts only the exact 20-character UTC form ending in 'Z'; %n must reach the end, so trailing
// text or a missing field fails. The range checks are loose (day up to 31 in any month, second up
// to 60), and timegm normalizes whatever slips through, so day 31 of a 30-day month becomes the
// first day of the next month.
std::optional<std::int64_t> FakeDropbox::ParseIsoTime(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char zone = 0;
    int used = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day, &hour, &minute, &second, &zone,
                    &used) != 7 ||
        used != 20 || zone != 'Z' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&parts)) * 1000;
}

// Splits the bytes into 4 MiB blocks and hashes each with SHA-256. The raw digests are joined and
// hashed again, and the result is written as lowercase hex. Empty input has no blocks, so the
// result is the SHA-256 of the empty string.
std::string FakeDropbox::ContentHash(const std::string& bytes) {
    constexpr std::size_t kBlock = 4 * 1024 * 1024;
    std::string digests;
    for (std::size_t at = 0; at < bytes.size(); at += kBlock)
        digests += Sha256(bytes.substr(at, std::min(kBlock, bytes.size() - at)));
    const std::string digest = Sha256(digests);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return hex;
}

// Serializes like dump(-1) but with ", " and ": " separators, and object members in stored order.
// With ascii true every non-ASCII character is escaped, which keeps the text usable in an HTTP
// header. Invalid UTF-8 is replaced rather than throwing.
std::string FakeDropbox::Dump(const nlohmann::ordered_json& value, bool ascii) {
    if (value.is_object()) {
        std::string text = "{";
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (text.size() > 1) text += ", ";
            text += nlohmann::ordered_json(it.key()).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
            text += ": ";
            text += Dump(it.value(), ascii);
        }
        return text + "}";
    }
    if (value.is_array()) {
        std::string text = "[";
        for (const auto& item : value) {
            if (text.size() > 1) text += ", ";
            text += Dump(item, ascii);
        }
        return text + "]";
    }
    return value.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
}

// In TLS mode the server uses the test certificate pair. The handler captures owner by reference
// and name as a raw pointer, so both must outlive the server; the constructor passes string
// literals.
void FakeDropbox::THostServer::Start(FakeDropbox& owner, const char* name, TTls tls) {
    m_tls = tls;
    if (tls == TTls::None) {
        m_server = std::make_unique<httplib::Server>();
    } else {
        const auto& files = TestCertificates::Get().good;
        m_server = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
    }
    const auto handler = [&owner, name](const httplib::Request& request, httplib::Response& response) {
        owner.Serve(name, request, response);
    };
    // Every method on every path reaches Serve: the service's own refusals, not
    // httplib's, answer the wrong ones.
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Patch(".*", handler);
    m_server->Delete(".*", handler);
    m_server->Options(".*", handler);
    m_runner.emplace(*m_server, "fake Dropbox service");
}

void FakeDropbox::THostServer::Stop() {
    if (m_runner) m_runner->Stop();
}

// Plain HTTP addresses the loopback IP and TLS uses the localhost name. The port comes from the
// runner, so Start must have run first.
std::string FakeDropbox::THostServer::Origin() const {
    return (m_tls == TTls::None ? "http://127.0.0.1:" : "https://localhost:") + std::to_string(m_runner->Port());
}

// Matches the request path exactly against a fixed table. Handle then refuses a route reached on
// the wrong host with the same 404 as an unknown route.
const FakeDropbox::TRoute* FakeDropbox::FindRoute(const std::string& path) {
    static const TRoute kRoutes[] = {
        {kGetCurrentAccount, THost::Api, TStyle::NoArg},
        {kGetMetadata, THost::Api, TStyle::Rpc},
        {kListFolder, THost::Api, TStyle::Rpc},
        {kListFolderContinue, THost::Api, TStyle::Rpc},
        {kDelete, THost::Api, TStyle::Rpc},
        {kDeleteV2, THost::Api, TStyle::Rpc},
        {kUpload, THost::Content, TStyle::Upload},
        {kDownload, THost::Content, TStyle::Download},
    };
    for (const auto& route : kRoutes)
        if (path == route.path) return &route;
    return nullptr;
}

// The hook runs in Serve after the request is logged and its fault is taken, outside the lock, so
// it may call back into FakeDropbox, for example to change the store before the request is
// handled.
void FakeDropbox::SetBeforeHandle(std::function<void(const FakeDropboxRequest& request)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeHandle = std::move(hook);
}

// Everything up to the hook happens under one lock, so the log index, the fault taken and the hook
// copy belong together; the hook, the delay and the handling run afterwards. Close drops the
// connection before Handle, so the request is logged but changes nothing. CloseAfter drops it
// after Handle, so the change is made but the client never gets the answer.
void FakeDropbox::Serve(const std::string& hostName, const httplib::Request& request, httplib::Response& response) {
    std::size_t logIndex = 0;
    std::optional<FakeDropboxFault> fault;
    std::function<void(const FakeDropboxRequest&)> before;
    FakeDropboxRequest logged;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        FakeDropboxRequest entry;
        entry.host = hostName;
        entry.method = request.method;
        entry.path = request.path;
        const auto mark = request.target.find('?');
        if (mark != std::string::npos) entry.query = request.target.substr(mark + 1);
        entry.authorization = request.get_header_value("Authorization");
        entry.contentType = request.get_header_value("Content-Type");
        entry.apiArg = request.get_header_value("Dropbox-API-Arg");
        entry.body = request.body;
        logIndex = m_log.size();
        m_log.push_back(entry);
        // The fault's count is consumed here under the lock, so two concurrent requests never both
        // take a one-shot fault.
        fault = TakeFault(request.path);
        before = m_beforeHandle;
        logged = std::move(entry);
    }
    if (before) before(logged);
    if (fault && fault->delayMilliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMilliseconds));

    const auto kind = fault ? fault->kind : FakeDropboxFault::TKind::None;
    TAnswer answer;
    if (kind == FakeDropboxFault::TKind::Close) {
        // Returning here means the end of Serve never runs, so this request's log entry never gets
        // a status.
        ShutdownConnection(request.local_port, request.remote_port);
        return;
    }
    if (kind == FakeDropboxFault::TKind::Status) {
        answer.status = fault->status;
        answer.contentType = fault->contentType;
        answer.body = fault->body;
        answer.headers = fault->headers;
    } else {
        // Handle takes m_mutex itself, which is why Serve calls it only after leaving its own
        // locked block.
        answer = Handle(hostName == "api" ? THost::Api : THost::Content, request);
    }
    if (kind == FakeDropboxFault::TKind::CloseAfter) {
        ShutdownConnection(request.local_port, request.remote_port);
        return;
    }

    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name.c_str(), value);
    if (kind == FakeDropboxFault::TKind::CutBody) {
        // The whole length is announced; the provider gives up after keep bytes, which
        // makes httplib close the connection.
        auto body = std::make_shared<std::string>(std::move(answer.body));
        // keep is capped at the body's size, so a keep at or above the size sends the whole body.
        const std::size_t keep = std::min(fault->keep, body->size());
        response.set_content_provider(body->size(), answer.contentType.c_str(),
                                      [body, keep](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // Returning false once offset reaches keep ends the
                                          // provider, with fewer bytes written than the announced
                                          // length.
                                          if (offset >= keep) return false;
                                          sink.write(body->data() + offset, std::min(length, keep - offset));
                                          return true;
                                      });
    } else {
        if (kind == FakeDropboxFault::TKind::ShortFile && answer.body.size() > fault->keep)
            answer.body.resize(fault->keep);
        // An answer with neither a type nor a body gets no content at all rather than an empty
        // text body.
        if (!answer.contentType.empty() || !answer.body.empty())
            response.set_content(answer.body, answer.contentType.c_str());
    }
    // A test may clear the log while the request is handled; the index check keeps the write in
    // range.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (logIndex < m_log.size()) m_log[logIndex].status = answer.status;
}

// Called with m_mutex held. Two passes: faults set for exactly this path win over those set for
// kAnyRoute, and within a pass the earliest queued fault is used. A count above zero is
// decremented and the fault erased when it reaches zero; faults with zero or negative counts are
// never erased.
std::optional<FakeDropboxFault> FakeDropbox::TakeFault(const std::string& path) {
    for (const bool own : {true, false}) {
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            if (own ? it->route != path : it->route != kAnyRoute) continue;
            FakeDropboxFault fault = it->fault;
            if (it->count > 0 && --it->count == 0) m_faults.erase(it);
            return fault;
        }
    }
    return std::nullopt;
}

// Drops the first three characters of the route path for the message and answers with a plain-text
// 400.
FakeDropbox::TAnswer FakeDropbox::BadRequest(const std::string& route, const std::string& text) {
    return Text(400, "Error in call to API function \"" + route.substr(3) + "\": " + text);
}

// error_summary is the tag chain followed by two, three or four dots in turn from a shared
// counter: successive calls end in "/..", "/..." and "/...." and then repeat. user_message is
// added according to SetUserMessage's count. The status is always 409.
FakeDropbox::TAnswer FakeDropbox::RouteError(const std::string& chain, TJson error) {
    TJson body;
    body["error_summary"] = chain + "/" + std::string(2 + m_summaryCount++ % 3, '.');
    body["error"] = std::move(error);
    if (m_userMessageCount != 0) {
        if (m_userMessageCount > 0) --m_userMessageCount;
        body["user_message"] = TJson{{"locale", "en"}, {"text", m_userMessage}};
    }
    return Json(body, 409);
}

// Builds {".tag": outer, outer: {".tag": tag}}; for example ("path", "not_found") nests not_found
// under path, with a summary of "path/not_found/" plus dots.
FakeDropbox::TAnswer FakeDropbox::LookupError(const std::string& outer, const std::string& tag) {
    TJson error;
    error[".tag"] = outer;
    error[outer] = TJson{{".tag", tag}};
    return RouteError(outer + "/" + tag, std::move(error));
}

// The reason sits under error.reason, with detail nested under the reason when given. Each call
// issues a fresh upload_session_id from its own counter; for example ("conflict", "file") gives
// the summary "path/conflict/file/" plus dots.
FakeDropbox::TAnswer FakeDropbox::UploadError(const std::string& reason, const std::string& detail) {
    TJson inner;
    inner[".tag"] = reason;
    if (!detail.empty()) inner[reason] = TJson{{".tag", detail}};
    TJson error;
    error[".tag"] = "path";
    error["reason"] = std::move(inner);
    error["upload_session_id"] = "pid_upload_session:qvfake" + std::to_string(++m_sessionCount);
    return RouteError("path/" + reason + (detail.empty() ? "" : "/" + detail), std::move(error));
}

// Checks equal length first, then compares byte by byte through LowerChar.
bool FakeDropbox::SameTextAscii(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerChar(x) == LowerChar(y); });
}

// Lowercases byte by byte through LowerChar. After a 0xC3 byte, the next byte, if it lies from
// 0x80 to 0x9E and is not 0x97, is raised by 0x20 and then skipped. Keys and lookups both pass
// through here, so stored paths match case-insensitively in that range too.
std::string FakeDropbox::Lower(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        text[i] = LowerChar(text[i]);
        if (static_cast<unsigned char>(text[i]) == 0xC3 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) text[i + 1] = static_cast<char>(next + 0x20);
            ++i;
        }
    }
    return text;
}

// Strips spaces and tabs only; an all-blank string becomes empty.
std::string FakeDropbox::Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Checks run in a fixed order, each with its own answer: a known route on this host (404), POST
// (400), an Authorization header in the "Bearer " form (400), a token that is known and not
// expired (401), then Content-Type and arguments by the route's style. The lock taken after the
// token check is held for the rest of the request, so every handler below runs under m_mutex.
FakeDropbox::TAnswer FakeDropbox::Handle(THost host, const httplib::Request& request) {
    const TRoute* route = FindRoute(request.path);
    if (!route || route->host != host)
        return Text(
            404, "Unknown API function: \"" + (request.path.size() > 3 ? request.path.substr(3) : request.path) + "\"");
    const std::string name = route->path;
    if (request.method != "POST") return BadRequest(name, "Expected a POST request, got " + request.method + ".");

    // The bearer token.
    const std::string authorization = Trim(request.get_header_value("Authorization"));
    // The header must be present; a present but blank or short value falls to the next check
    // instead.
    if (!request.has_header("Authorization"))
        return BadRequest(name, "Must provide HTTP header \"Authorization\" or URL parameter \"authorization\".");
    // At least eight characters are needed, so "Bearer " with nothing after it is refused; the
    // scheme is compared case-insensitively.
    if (authorization.size() < 8 || !SameTextAscii(authorization.substr(0, 7), "Bearer "))
        return BadRequest(name,
                          "Invalid authorization value in HTTP header \"Authorization\".  Expecting \"Bearer "
                          "<oauth2-access-token>\".");
    const std::string token = Trim(authorization.substr(7));
    std::function<bool(const std::string&)> validator;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        validator = m_validator;
    }
    // The validator and AccessToken are both used before the lock below is taken, because
    // AccessToken locks m_mutex itself and the validator runs unlocked.
    const bool known = validator ? validator(token) : token == AccessToken();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!known || m_tokenExpired) {
        // A known token with the expired flag set gets expired_access_token; an unknown token gets
        // invalid_access_token whether or not the flag is set.
        const std::string tag = known ? "expired_access_token" : "invalid_access_token";
        TJson body;
        body["error_summary"] = tag + "/" + std::string(2 + m_summaryCount++ % 3, '.');
        body["error"] = TJson{{".tag", tag}};
        return Json(body, 401);
    }

    const std::string contentType = Trim(request.get_header_value("Content-Type"));
    // The refusal quotes the trimmed header and lists each allowed type, separated by commas.
    const auto badType = [&](std::initializer_list<const char*> allowed) {
        std::string text = "Bad HTTP \"Content-Type\" header: \"" + contentType + "\".  Expecting one of ";
        bool first = true;
        for (const char* type : allowed) {
            text += std::string(first ? "" : ", ") + "\"" + type + "\"";
            first = false;
        }
        return BadRequest(name, text + ".");
    };
    // A match must cover the whole trimmed string and ignores case, so extra or different
    // parameters, such as another charset, do not match.
    const auto isType = [&](std::initializer_list<const char*> allowed) {
        return std::any_of(allowed.begin(), allowed.end(),
                           [&](const char* type) { return SameTextAscii(contentType, type); });
    };
    const std::initializer_list<const char*> kJsonTypes = {"application/json", "application/json; charset=utf-8",
                                                           "text/plain; charset=dropbox-cors-hack"};

    switch (route->style) {
        case TStyle::NoArg: {
            // No parameters: no body and no Content-Type, or the JSON null.
            if (contentType.empty() && request.body.empty()) return GetCurrentAccount();
            // Otherwise the body must come with a JSON type and decode to null; an empty body with
            // a JSON type fails to parse and is refused.
            if (!isType(kJsonTypes)) return badType(kJsonTypes);
            nlohmann::json arg;
            if (!ParseJson(request.body, arg)) return BadRequest(name, "request body: could not decode input as JSON");
            if (!arg.is_null()) return BadRequest(name, "request body: expected null, got " + TypeName(arg));
            return GetCurrentAccount();
        }
        case TStyle::Rpc: {
            if (!isType(kJsonTypes)) return badType(kJsonTypes);
            nlohmann::json arg;
            if (!ParseJson(request.body, arg)) return BadRequest(name, "request body: could not decode input as JSON");
            // The "request body: " prefix places argument errors, because Rpc's checks build their
            // messages from it.
            return Rpc(name, "request body: ", arg);
        }
        case TStyle::Upload: {
            const std::initializer_list<const char*> kUploadTypes = {"application/octet-stream",
                                                                     "text/plain; charset=dropbox-cors-hack"};
            if (!isType(kUploadTypes)) return badType(kUploadTypes);
            nlohmann::json arg;
            // HeaderArg fills arg or returns the refusal to send back.
            if (auto refusal = HeaderArg(name, request, arg)) return *refusal;
            return Upload(name, arg, request.body);
        }
        case TStyle::Download: {
            // The value is trimmed, so a header holding only spaces counts as empty.
            if (!contentType.empty())
                return BadRequest(name, "You provided a non-empty HTTP \"Content-Type\" header (\"" + contentType +
                                            "\").  This API function requires that the header be missing or empty.");
            nlohmann::json arg;
            if (auto refusal = HeaderArg(name, request, arg)) return *refusal;
            return Download(name, arg);
        }
    }
    return Text(500, "unreachable");
}

// Any parse error becomes false, including for an empty string.
bool FakeDropbox::ParseJson(const std::string& text, nlohmann::json& out) {
    try {
        out = nlohmann::json::parse(text);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// Gives JSON types the names used in the error texts; unsigned numbers count as integer, any other
// number as float.
std::string FakeDropbox::TypeName(const nlohmann::json& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number_integer() || value.is_number_unsigned()) return "integer";
    if (value.is_number()) return "float";
    if (value.is_string()) return "string";
    if (value.is_array()) return "list";
    return "object";
}

// Returns nullopt with arg filled on success. The header must be present, contain only bytes from
// 0x20 to 0x7E, parse as JSON and be an object. A byte outside that range is reported as the same
// decode failure as bad JSON.
std::optional<FakeDropbox::TAnswer> FakeDropbox::HeaderArg(const std::string& name, const httplib::Request& request,
                                                           nlohmann::json& arg) {
    if (!request.has_header("Dropbox-API-Arg"))
        return BadRequest(name, "Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
    const std::string value = request.get_header_value("Dropbox-API-Arg");
    const bool ascii = std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (!ascii || !ParseJson(value, arg))
        return BadRequest(name, "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
    if (!arg.is_object())
        return BadRequest(name, "HTTP header \"Dropbox-API-Arg\": expected object, got " + TypeName(arg));
    return std::nullopt;
}

// Returns the first problem as text, or nullopt. It checks that arg is an object, then that the
// required members are present in list order, then that each member of arg is known and of the
// right type. The codes are '*' any, 's' string, 'b' boolean, 'i' integer and 'a' list. For
// example {"path": 5} gives "path: expected string, got integer", and {"path": "/a", "x": 1} gives
// "unknown field 'x'".
std::optional<std::string> FakeDropbox::CheckMembers(const nlohmann::json& arg,
                                                     const std::vector<std::pair<const char*, char>>& known,
                                                     const std::vector<const char*>& required) {
    if (!arg.is_object()) return "expected object, got " + TypeName(arg);
    for (const char* member : required)
        if (!arg.contains(member)) return std::string("missing required field '") + member + "'";
    for (auto it = arg.begin(); it != arg.end(); ++it) {
        const auto found = std::find_if(known.begin(), known.end(), [&](const auto& k) { return it.key() == k.first; });
        if (found == known.end()) return "unknown field '" + it.key() + "'";
        const auto& value = it.value();
        const bool ok = found->second == '*' || (found->second == 's' && value.is_string()) ||
                        (found->second == 'b' && value.is_boolean()) ||
                        (found->second == 'i' && (value.is_number_integer() || value.is_number_unsigned())) ||
                        (found->second == 'a' && value.is_array());
        if (!ok) {
            // Any code other than s, b and i is named "list" here; '*' never fails, so it never
            // gets here.
            const char* wanted = found->second == 's'   ? "string"
                                 : found->second == 'b' ? "boolean"
                                 : found->second == 'i' ? "integer"
                                                        : "list";
            return it.key() + ": expected " + wanted + ", got " + TypeName(value);
        }
    }
    return std::nullopt;
}

// Only the prefix is checked: "/", "id:" and "ns:" pass for every use, and "rev:" only for
// Metadata and Lookup. Anything else gets a message quoting a pattern chosen by use, which is
// never matched. "/" is refused for all uses. The empty root passes for Listing, has its own
// refusal for Metadata, and otherwise falls through to the pattern message.
std::optional<std::string> FakeDropbox::CheckPathText(const std::string& path, TPathUse use) {
    if (path == "/") return "path: Specify the root folder as an empty string rather than as \"/\".";
    if (path.empty()) {
        if (use == TPathUse::Listing) return std::nullopt;
        if (use == TPathUse::Metadata) return "path: The root folder is unsupported.";
    }
    const bool revForm = use == TPathUse::Metadata || use == TPathUse::Lookup;
    if (path.rfind("/", 0) == 0 || path.rfind("id:", 0) == 0 || path.rfind("ns:", 0) == 0 ||
        (revForm && path.rfind("rev:", 0) == 0))
        return std::nullopt;
    const char* pattern = use == TPathUse::Listing ? "(/(.|[\\r\\n])*)?|id:.*|(ns:[0-9]+(/.*)?)"
                          : revForm                ? "(/(.|[\\r\\n])*|id:.*)|(rev:[0-9a-f]{9,})|(ns:[0-9]+(/.*)?)"
                                                   : "(/(.|[\\r\\n])*)|(ns:[0-9]+(/.*)?)|(id:.*)";
    return "path: '" + path + "' did not match pattern '" + pattern + "'";
}

// Returns either a lowercased key or a failure tag. Slash paths are not checked for existence
// here; "id:" finds a live entry by id and "rev:" a live file by rev. Anything else, including
// "ns:" paths, resolves to not_found. For example "/A/b/" gives malformed_path and "/A/b" gives
// the key "/a/b".
std::pair<std::string, std::string> FakeDropbox::Resolve(const std::string& path) const {
    if (path.empty()) return {"", ""};
    if (path[0] == '/') {
        if (path.back() == '/' || path.find("//") != std::string::npos) return {"", "malformed_path"};
        return {Lower(path), ""};
    }
    if (path.rfind("id:", 0) == 0 || path.rfind("rev:", 0) == 0) {
        const bool byId = path[0] == 'i';
        const std::string wanted = byId ? path : path.substr(4);
        for (const auto& [key, entry] : m_entries)
            if (!entry.deleted && (byId ? entry.id == wanted : !entry.folder && entry.rev == wanted)) return {key, ""};
    }
    return {"", "not_found"};
}

// Names other than the two listing routes and the metadata route are treated as the delete pair;
// Handle sends only Rpc-style routes here.
FakeDropbox::TAnswer FakeDropbox::Rpc(const std::string& name, const std::string& where, const nlohmann::json& arg) {
    if (name == kListFolderContinue) {
        if (auto bad = CheckMembers(arg, {{"cursor", 's'}}, {"cursor"})) return BadRequest(name, where + *bad);
        return ListFolderContinue(name, arg["cursor"].get<std::string>());
    }
    if (name == kListFolder) {
        if (auto bad = CheckMembers(arg,
                                    {{"path", 's'},
                                     {"recursive", 'b'},
                                     {"include_media_info", 'b'},
                                     {"include_deleted", 'b'},
                                     {"include_has_explicit_shared_members", 'b'},
                                     {"include_mounted_folders", 'b'},
                                     {"limit", 'i'},
                                     {"shared_link", '*'},
                                     {"include_property_groups", '*'},
                                     {"include_non_downloadable_files", 'b'}},
                                    {"path"}))
            return BadRequest(name, where + *bad);
        const std::int64_t limit = arg.value("limit", std::int64_t{0});
        // An absent limit reads as 0, which Page takes as no limit of the cursor's own; a given
        // limit must be 1 to 2000, so 0 gives "limit: 0 is less than 1".
        if (arg.contains("limit") && (limit < 1 || limit > 2000))
            return BadRequest(name, where + "limit: " + std::to_string(limit) +
                                        (limit < 1 ? " is less than 1" : " is greater than 2000"));
        const std::string path = arg["path"].get<std::string>();
        if (auto bad = CheckPathText(path, TPathUse::Listing)) return BadRequest(name, where + *bad);
        return ListFolder(path, arg.value("recursive", false), arg.value("include_deleted", false),
                          static_cast<std::size_t>(limit));
    }
    if (name == kGetMetadata) {
        if (auto bad = CheckMembers(arg,
                                    {{"path", 's'},
                                     {"include_media_info", 'b'},
                                     {"include_deleted", 'b'},
                                     {"include_has_explicit_shared_members", 'b'},
                                     {"include_property_groups", '*'}},
                                    {"path"}))
            return BadRequest(name, where + *bad);
        const std::string path = arg["path"].get<std::string>();
        if (auto bad = CheckPathText(path, TPathUse::Metadata)) return BadRequest(name, where + *bad);
        const auto [key, failure] = Resolve(path);
        if (!failure.empty()) return LookupError("path", failure);
        const auto it = m_entries.find(key);
        // include_deleted lets a tombstone at a slash path answer in its deleted form; id: and
        // rev: lookups only ever find live entries.
        if (it == m_entries.end() || (it->second.deleted && !arg.value("include_deleted", false)))
            return LookupError("path", "not_found");
        return Json(Metadata(it->second));
    }
    // delete and delete_v2
    if (auto bad = CheckMembers(arg, {{"path", 's'}, {"parent_rev", 's'}}, {"path"}))
        return BadRequest(name, where + *bad);
    const std::string path = arg["path"].get<std::string>();
    if (auto bad = CheckPathText(path, TPathUse::Write)) return BadRequest(name, where + *bad);
    const auto [key, failure] = Resolve(path);
    if (!failure.empty()) return LookupError("path_lookup", failure);
    TEntry* entry = Live(key);
    if (!entry) return LookupError("path_lookup", "not_found");
    // A parent_rev given for a folder always conflicts; for a file it must equal the current rev.
    if (arg.contains("parent_rev") && (entry->folder || entry->rev != arg["parent_rev"].get<std::string>())) {
        TJson error;
        error[".tag"] = "path_write";
        error["path_write"] = TJson{{".tag", "conflict"}, {"conflict", TJson{{".tag", "file"}}}};
        return RouteError("path_write/conflict/file", std::move(error));
    }
    // Taken before DeleteTree, so the answer shows the entry as it was, with its tag, id and rev,
    // not the deleted form.
    const TJson metadata = Metadata(*entry);
    DeleteTree(*entry);
    // kDelete answers with the metadata bare; the other name wraps it in a "metadata" member.
    if (name == kDelete) return Json(metadata);
    return Json(TJson{{"metadata", metadata}});
}

// A fixed account record, the same for every accepted token.
FakeDropbox::TAnswer FakeDropbox::GetCurrentAccount() const {
    TJson account;
    account["account_id"] = "dbid:AACqvfakeAccount0000000000000000000";
    account["name"] = TJson{{"given_name", "Quinn"},
                            {"surname", "Vane"},
                            {"familiar_name", "Quinn"},
                            {"display_name", "Quinn Vane"},
                            {"abbreviated_name", "QV"}};
    account["email"] = "quinn@example.invalid";
    account["email_verified"] = true;
    account["disabled"] = false;
    account["country"] = "US";
    account["locale"] = "en";
    account["referral_link"] = "https://db.tt/qvfake";
    account["is_paired"] = false;
    account["account_type"] = TJson{{".tag", "basic"}};
    account["root_info"] = TJson{{".tag", "user"}, {"root_namespace_id", "3235641"}, {"home_namespace_id", "3235641"}};
    return Json(account);
}

// Deleted entries carry only tag, name and paths; folders add an id; files add both times, rev,
// size, the downloadable flag and the content hash. name is the text after the last slash of the
// display path.
FakeDropbox::TJson FakeDropbox::Metadata(const TEntry& entry) const {
    TJson out;
    out[".tag"] = entry.deleted ? "deleted" : entry.folder ? "folder" : "file";
    out["name"] = entry.pathDisplay.substr(entry.pathDisplay.rfind('/') + 1);
    out["path_lower"] = entry.pathLower;
    out["path_display"] = entry.pathDisplay;
    if (entry.deleted) return out;
    out["id"] = entry.id;
    if (entry.folder) return out;
    out["client_modified"] = IsoTime(entry.clientModified);
    out["server_modified"] = IsoTime(entry.serverModified);
    out["rev"] = entry.rev;
    out["size"] = entry.bytes.size();
    out["is_downloadable"] = true;
    out["content_hash"] = ContentHash(entry.bytes);
    return out;
}

// True only for keys strictly inside folderKey: a slash must follow the prefix, with at least one
// more character after it. "/a/b" is below "/a" but "/ab" and "/a" are not; with the root key ""
// every key longer than one character that starts with '/' is below.
bool FakeDropbox::IsBelow(const std::string& key, const std::string& folderKey) {
    return key.size() > folderKey.size() + 1 && key.compare(0, folderKey.size(), folderKey) == 0 &&
           key[folderKey.size()] == '/';
}

// A non-recursive scope admits only direct children, with no slash after the one that ends
// folderKey: from the root, "/a" is in scope and "/a/b" is not.
bool FakeDropbox::InScope(const std::string& key, const std::string& folderKey, bool recursive) {
    return IsBelow(key, folderKey) && (recursive || key.find('/', folderKey.size() + 1) == std::string::npos);
}

// Resolves and checks the folder (the root needs no entry), then snapshots the metadata of each
// matching entry into the cursor along with the current journal length. Later changes are
// therefore reported by continuation calls rather than mixed into this listing. A limit of 0
// leaves only the page size in force.
FakeDropbox::TAnswer FakeDropbox::ListFolder(const std::string& path, bool recursive, bool includeDeleted,
                                             std::size_t limit) {
    const auto [key, failure] = Resolve(path);
    if (!failure.empty()) return LookupError("path", failure);
    if (!key.empty()) {
        const TEntry* folder = Live(key);
        if (!folder) return LookupError("path", "not_found");
        if (!folder->folder) return LookupError("path", "not_folder");
    }
    TCursor cursor;
    cursor.folderKey = key;
    cursor.recursive = recursive;
    cursor.limit = limit;
    cursor.generation = m_cursorGeneration;
    cursor.journalSeen = m_journal.size();
    for (const auto& [entryKey, entry] : m_entries)
        if (InScope(entryKey, key, recursive) && (!entry.deleted || includeDeleted))
            cursor.pending.push_back(Metadata(entry));
    return Page(std::move(cursor));
}

// The stored cursor is copied, not advanced, so replaying a cursor string returns the same page
// again. Once the snapshot is used up, each call builds its pending list from the journal records
// after journalSeen, and deleted entries are reported whatever include_deleted said.
FakeDropbox::TAnswer FakeDropbox::ListFolderContinue(const std::string& name, const std::string& cursorText) {
    const auto it = m_cursors.find(cursorText);
    if (it == m_cursors.end()) return BadRequest(name, "Invalid \"cursor\" parameter: " + cursorText);
    if (it->second.generation != m_cursorGeneration) return RouteError("reset", TJson{{".tag", "reset"}});
    TCursor cursor = it->second;
    if (cursor.next >= cursor.pending.size()) {
        // The first pages are done: what changed in the folder since the listing, deletions
        // as "deleted" entries whatever include_deleted said.
        cursor.pending.clear();
        cursor.next = 0;
        std::set<std::string> seen;
        for (std::size_t i = cursor.journalSeen; i < m_journal.size(); ++i) {
            const auto& change = m_journal[i];
            // Only the first journal record per key counts, but it shows the entry's current
            // state, so several writes to one file yield one entry with its latest metadata.
            if (!InScope(change.key, cursor.folderKey, cursor.recursive) || !seen.insert(change.key).second) continue;
            const auto entry = m_entries.find(change.key);
            // Entries still in the map, tombstones included, give their own metadata; only keys
            // erased by Forget need the deleted entry built below.
            if (entry != m_entries.end()) {
                cursor.pending.push_back(Metadata(entry->second));
            } else {
                TEntry gone;
                gone.pathDisplay = change.display;
                gone.pathLower = change.key;
                gone.deleted = true;
                cursor.pending.push_back(Metadata(gone));
            }
        }
        // Moved to the end of the journal, so the next exhausted continuation starts after these
        // changes; with no changes the page is empty and has_more is false.
        cursor.journalSeen = m_journal.size();
    }
    return Page(std::move(cursor));
}

// The page size is the smaller of the cursor's limit and m_pageSize. With 5 pending, limit 3 and
// page size 2, the pages hold 2, 2 and 1 entries with has_more true, true and false. Each page
// stores the advanced cursor under a new text and leaves earlier texts in place.
FakeDropbox::TAnswer FakeDropbox::Page(TCursor cursor) {
    const std::size_t size = cursor.limit > 0 ? std::min(cursor.limit, m_pageSize) : m_pageSize;
    TJson entries = TJson::array();
    while (cursor.next < cursor.pending.size() && entries.size() < size)
        entries.push_back(cursor.pending[cursor.next++]);
    const bool more = cursor.next < cursor.pending.size();
    const std::string text = "AAHqvfakecursor" + std::to_string(++m_cursorCount);
    m_cursors[text] = std::move(cursor);
    TJson body;
    body["entries"] = std::move(entries);
    body["cursor"] = text;
    body["has_more"] = more;
    return Json(body);
}

// A rev argument must equal the current rev; any other rev, including an earlier one, answers
// not_found, since writes replace the bytes. The metadata goes in the Dropbox-API-Result header as
// ASCII-escaped JSON made by Dump.
FakeDropbox::TAnswer FakeDropbox::Download(const std::string& name, const nlohmann::json& arg) {
    const std::string where = "HTTP header \"Dropbox-API-Arg\": ";
    if (auto bad = CheckMembers(arg, {{"path", 's'}, {"rev", 's'}}, {"path"})) return BadRequest(name, where + *bad);
    const std::string path = arg["path"].get<std::string>();
    if (auto bad = CheckPathText(path, TPathUse::Lookup)) return BadRequest(name, where + *bad);
    const auto [key, failure] = Resolve(path);
    if (!failure.empty()) return LookupError("path", failure);
    const TEntry* entry = Live(key);
    if (!entry) return LookupError("path", "not_found");
    if (entry->folder) return LookupError("path", "not_file");
    if (arg.contains("rev") && arg["rev"].get<std::string>() != entry->rev) return LookupError("path", "not_found");
    TAnswer answer{200, "application/octet-stream", entry->bytes, {}};
    answer.headers.emplace_back("Dropbox-API-Result", Dump(Metadata(*entry), true));
    return answer;
}

// Checks run in order: argument members, path text, mode, client_modified and content_hash, so a
// hash mismatch is refused before anything is stored. Then comes placement: only slash paths can
// be written, a live file among the parents or a live folder at the path conflicts, and an
// existing file conflicts unless the mode allows replacing it.
FakeDropbox::TAnswer FakeDropbox::Upload(const std::string& name, const nlohmann::json& arg, const std::string& bytes) {
    const std::string where = "HTTP header \"Dropbox-API-Arg\": ";
    if (auto bad = CheckMembers(arg,
                                {{"path", 's'},
                                 {"mode", '*'},
                                 {"autorename", 'b'},
                                 {"client_modified", 's'},
                                 {"mute", 'b'},
                                 {"property_groups", 'a'},
                                 {"strict_conflict", 'b'},
                                 {"content_hash", 's'}},
                                {"path"}))
        return BadRequest(name, where + *bad);
    const std::string path = arg["path"].get<std::string>();
    if (auto bad = CheckPathText(path, TPathUse::Write)) return BadRequest(name, where + *bad);

    // The write mode: "add" (the default), "overwrite" or {".tag": "update", "update": rev}.
    std::string mode = "add", updateRev;
    if (arg.contains("mode")) {
        const auto& value = arg["mode"];
        if (value.is_string()) {
            mode = value.get<std::string>();
        } else if (value.is_object() && value.contains(".tag") && value[".tag"].is_string()) {
            mode = value[".tag"].get<std::string>();
            if (mode == "update") {
                if (!value.contains("update") || !value["update"].is_string())
                    return BadRequest(name, where + "mode: missing required field 'update'");
                updateRev = value["update"].get<std::string>();
            }
        } else {
            return BadRequest(name, where + "mode: expected string or object, got " + TypeName(value));
        }
        // A string mode of "update" has no rev and fails here, as does an object tagged update
        // with an empty rev.
        if (mode != "add" && mode != "overwrite" && !(mode == "update" && !updateRev.empty()))
            return BadRequest(name, where + "mode: unknown tag '" + mode + "'");
    }
    // Without client_modified the file takes the service clock's current time for both timestamps.
    std::int64_t clientModified = m_now;
    if (arg.contains("client_modified")) {
        const auto parsed = ParseIsoTime(arg["client_modified"].get<std::string>());
        if (!parsed)
            return BadRequest(name, where + "client_modified: time data does not match format \"%Y-%m-%dT%H:%M:%SZ\"");
        clientModified = *parsed;
    }
    if (arg.contains("content_hash") && arg["content_hash"].get<std::string>() != ContentHash(bytes))
        return RouteError("content_hash_mismatch", TJson{{".tag", "content_hash_mismatch"}});
    const bool autorename = arg.value("autorename", false);
    const bool strict = arg.value("strict_conflict", false);

    // id: and ns: forms pass CheckPathText but cannot name a new file, so they fail here as
    // malformed_path.
    if (path.rfind("/", 0) != 0) return UploadError("malformed_path", "");
    const auto [key, failure] = Resolve(path);
    if (!failure.empty()) return UploadError(failure, "");
    if (!CanCreateParents(key)) return UploadError("conflict", "file");
    std::string targetKey = key, targetPath = path;
    TEntry* entry = Live(key);
    if (entry && entry->folder) return UploadError("conflict", "folder");
    // overwrite always replaces, and update replaces only when the given rev is current; add, or
    // update with a stale rev, meets the conflict rules. With no live entry every mode creates the
    // file, update included.
    if (entry && mode != "overwrite" && !(mode == "update" && entry->rev == updateRev)) {
        // Without strict_conflict the service treats identical contents as no conflict and
        // answers the file as it is.
        if (!strict && entry->bytes == bytes) return Json(Metadata(*entry));
        if (!autorename) return UploadError("conflict", "file");
        // An extension needs a dot after the last slash that is not the name's first character.
        // "/d/notes.txt" tries "/d/notes (1).txt", then "(2)", until a name with no live entry
        // turns up, while "/d/.env" becomes "/d/.env (1)".
        const auto dot = path.rfind('.');
        const bool hasExtension = dot != std::string::npos && dot > path.rfind('/') + 1;
        for (int n = 1;; ++n) {
            targetPath = hasExtension ? path.substr(0, dot) + " (" + std::to_string(n) + ")" + path.substr(dot)
                                      : path + " (" + std::to_string(n) + ")";
            targetKey = Lower(targetPath);
            if (!Live(targetKey)) break;
        }
        // The renamed file becomes a new entry, and the existing one is left untouched.
        entry = nullptr;
    }
    // The checks above have already passed, so this only creates missing or deleted parent
    // folders.
    CreateParents(targetKey, targetPath);
    if (!entry) entry = &NewEntry(targetKey, targetPath, false);
    WriteFile(*entry, bytes, clientModified);
    return Json(Metadata(*entry));
}

// Tombstones count as absent here, so callers treat a deleted path as free.
FakeDropbox::TEntry* FakeDropbox::Live(const std::string& key) {
    const auto it = m_entries.find(key);
    return it == m_entries.end() || it->second.deleted ? nullptr : &it->second;
}

const FakeDropbox::TEntry* FakeDropbox::Live(const std::string& key) const {
    const auto it = m_entries.find(key);
    return it == m_entries.end() || it->second.deleted ? nullptr : &it->second;
}

// Creates or replaces the entry at key with a fresh id, so a recreated path gets a new id. The
// display path keeps the live parent's display casing and takes this call's casing only for the
// last part: with "/Docs" live, "/docs/Note.txt" displays as "/Docs/Note.txt". Keys here always
// start with '/', so a slash is found, and a slash at 0 means there is no parent to ask.
FakeDropbox::TEntry& FakeDropbox::NewEntry(const std::string& key, const std::string& path, bool folder) {
    TEntry entry;
    entry.pathLower = key;
    // The parents show as the service has them; the name as this call wrote it.
    const auto slash = key.rfind('/');
    const TEntry* parent = slash > 0 ? Live(key.substr(0, slash)) : nullptr;
    entry.pathDisplay = (parent ? parent->pathDisplay : path.substr(0, slash)) + path.substr(slash);
    entry.folder = folder;
    char id[32];
    // Ids are "id:qvfake" followed by a 13-digit zero-padded counter.
    std::snprintf(id, sizeof id, "id:qvfake%013llu", static_cast<unsigned long long>(++m_idCount));
    entry.id = id;
    auto& slot = m_entries[key];
    slot = std::move(entry);
    Journal(slot);
    return slot;
}

// Every write, even of identical bytes, gets a new rev and server time and is journaled.
void FakeDropbox::WriteFile(TEntry& entry, const std::string& bytes, std::int64_t clientModified) {
    entry.bytes = bytes;
    entry.rev = RevText(++m_revCount);
    entry.serverModified = m_now;
    entry.clientModified = clientModified;
    Journal(entry);
}

// Walks each parent prefix of key, skipping the leading slash: "/a/b/c" checks "/a" and "/a/b".
// Missing or deleted parents are fine; only a live file blocks.
bool FakeDropbox::CanCreateParents(const std::string& key) const {
    for (auto slash = key.find('/', 1); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        const TEntry* parent = Live(key.substr(0, slash));
        if (parent && !parent->folder) return false;
    }
    return true;
}

// Refuses an empty key or one without a leading slash; otherwise makes each missing parent folder,
// taking its display casing from path. Deleted parents are recreated with new ids.
bool FakeDropbox::CreateParents(const std::string& key, const std::string& path) {
    if (key.empty() || key[0] != '/' || !CanCreateParents(key)) return false;
    for (auto slash = key.find('/', 1); slash != std::string::npos; slash = key.find('/', slash + 1))
        if (!Live(key.substr(0, slash))) NewEntry(key.substr(0, slash), path.substr(0, slash), true);
    return true;
}

// Marks the entry and everything below it deleted and journals each one; entries already deleted
// are skipped, so they are not journaled twice. Tombstones stay in the map, unlike with Forget.
void FakeDropbox::DeleteTree(TEntry& top) {
    const std::string key = top.pathLower;
    for (auto& [entryKey, entry] : m_entries) {
        if ((entryKey == key || IsBelow(entryKey, key)) && !entry.deleted) {
            entry.deleted = true;
            Journal(entry);
        }
    }
}

// Returns the raw digest bytes, not hex; a failing EVP_Digest throws.
std::string FakeDropbox::Sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace qv::test
