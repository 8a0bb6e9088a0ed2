#include "sync/WebDrive.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "net/BlockSocket.h"
#include "net/SSLUtils.h"
#include "net/synautil2.h"
#include "sync/RetryAfter.h"

namespace qv {

namespace {

constexpr int kTimeoutUnconnected = 60000;
constexpr int kTimeoutConnected = 20000;
constexpr std::uint32_t kProgressInterval = 100;
constexpr int kDownloadAttempts = 3;
constexpr std::uint32_t kRetryDelay = 200;
// Room above the size that the metadata gave, for a file that grew a little since.
constexpr std::int64_t kDownloadMargin = 1 << 20;
constexpr std::uint32_t kAuthPollInterval = 100;
// A rate-limit wait checks for a cancel this often.
constexpr std::uint32_t kRetryWaitStep = 100;
constexpr int kAuthWaitMinutes = 10;
// Lets the browser finish showing the answer page before the listener goes.
constexpr std::uint32_t kAfterAuthDelay = 1000;

std::string LastPathElement(const std::string& path) {
    std::string dir;
    std::string name;
    SplitPath(path, dir, name);
    return name;
}

/// Lines ended by LF, CRLF or CR; a final line break starts no further line.
void SplitLines(std::string_view text, std::vector<std::string>& lines) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            ++i;
            continue;
        }
        lines.emplace_back(text.substr(start, i - start));
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    if (start < text.size()) lines.emplace_back(text.substr(start));
}

}  // namespace

// =============================================================================================
// JSON readers

const nlohmann::json* JsonMember(const nlohmann::json& value, const std::string& name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

std::string JsonString(const nlohmann::json& value, const std::string& name) {
    const nlohmann::json* member = JsonMember(value, name);
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

bool ReadJsonInt64(const nlohmann::json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 itself does not fit; every double below it that is whole does.
        if (!std::isfinite(number) || number != std::floor(number) || number >= 9223372036854775808.0 ||
            number < -9223372036854775808.0)
            return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    if (value.is_string()) {
        const std::string_view text = Trimmed(value.get_ref<const std::string&>());
        std::int64_t number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
        out = number;
        return true;
    }
    return false;
}

// --- TWebFileInfo ----------------------------------------------------------------------------

TDateTime TWebFileInfo::ModifiedLocal() const {
    return UtcToLocal(Modified);
}

void TWebFileInfo::Clear() {
    Name.clear();
    Size = 0;
    Revision.clear();
    Modified = 0;
    IsDeleted = false;
    IsFolder = false;
    m_children.clear();
}

TWebFileInfo* TWebFileInfo::Children(int index) const {
    if (index < 0 || index >= ChildCount()) return nullptr;
    return m_children[static_cast<std::size_t>(index)].get();
}

TWebFileInfo& TWebFileInfo::AddChild() {
    m_children.push_back(std::make_unique<TWebFileInfo>());
    return *m_children.back();
}

void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        name = path;
        return;
    }
    dir = path.substr(0, slash);
    name = path.substr(slash + 1);
}

// --- TWebDrive -------------------------------------------------------------------------------

TWebDrive::TWebDrive(const TCloudEndpoints& endpoints) : m_endpoints(endpoints) {
    CheckSSL();
    m_fileInfo = std::make_unique<TWebFileInfo>();
    m_http = std::make_unique<THTTPSend>();
}

TWebDrive::~TWebDrive() = default;

std::string TWebDrive::Id() const {
    return AsciiLowerCase(DisplayName());
}

void TWebDrive::Connect() {
    SetConnected(true);
}

void TWebDrive::Disconnect() {
    SetConnected(false);
}

void TWebDrive::BeginRequest() {
    m_http->Clear();
    m_http->Sock().OnStatus = nullptr;
    m_http->Sock().WaitSlice = 0;
    m_transferProgress = false;
    if (OnRequestWait) WatchSocket();
    TSslLayer& ssl = m_http->Sock().SSL();
    ssl.VerifyCert = true;
    if (!m_endpoints.CABundle.empty()) ssl.CABundle = m_endpoints.CABundle;
    // A first request may have to wake a sleeping connection or a slow proxy; once connected the
    // service has shown that it answers.
    m_http->Timeout = Connected() ? kTimeoutConnected : kTimeoutUnconnected;
    m_http->Deadline = RequestDeadline;
    m_http->StallLimit = 0;
    m_http->MaxBodySize = MaxAnswerSize;
    m_http->CutBodyAtLimit = false;
    m_http->OnHeaders = nullptr;
    m_bytesDone = 0;
    m_resultCodeSet = false;
    m_resultCode = 0;
}

void TWebDrive::EndRequest() {
    m_http->Clear();
    m_http->Sock().OnStatus = nullptr;
    m_http->Sock().WaitSlice = 0;
}

void TWebDrive::BeginTransfer(bool withProgress) {
    BeginRequest();
    // A large file on a slow link takes long however well it goes: what ends a transfer is
    // standing still.
    m_http->Deadline = 0;
    m_http->StallLimit = TransferDeadline;
    if (m_downloading) {
        m_http->MaxBodySize = MaxDownloadSize;
        m_http->OnHeaders = [this](THTTPSend& http) {
            // An error answer's body is a message, not the file: no more of it is read than of
            // any answer, and its status stays to be reported.
            const int status = http.ResultCode();
            http.CutBodyAtLimit = status < 200 || status > 299;
            if (http.CutBodyAtLimit) {
                http.MaxBodySize = MaxAnswerSize;
                return;
            }
            const std::int64_t expected = ExpectedDownloadSize();
            if (expected >= 0) http.MaxBodySize = std::min(MaxDownloadSize, expected + expected / 4 + kDownloadMargin);
        };
    }
    if (withProgress) {
        m_transferProgress = true;
        // With OnRequestWait, BeginRequest has watched the socket already.
        if (!OnRequestWait) WatchSocket();
    }
}

void TWebDrive::WatchSocket() {
    m_http->Sock().OnStatus = [this](TTCPBlockSocket&, THookReason reason, const std::string& value) {
        SocketStatus(reason, value);
    };
    // A service that says nothing for a while must not hold the turns up either.
    if (OnRequestWait) m_http->Sock().WaitSlice = static_cast<int>(kProgressInterval);
}

void TWebDrive::SocketStatus(THookReason reason, const std::string& value) {
    if (m_transferProgress) TransferStatus(reason, value);
    if (!OnRequestWait) return;
    // A slice of a wait has lasted its time already; bytes may come much more often.
    const std::uint32_t now = Clock().TickCount();
    if (reason != THookReason::HR_Wait && now - m_lastWaitTick < kProgressInterval) return;
    m_lastWaitTick = now;
    OnRequestWait(*this);
}

void TWebDrive::TransferStatus(THookReason reason, const std::string& value) {
    std::int64_t total = 0;
    if (reason == THookReason::HR_ReadCount)
        total = m_http->DownloadSize();
    else if (reason == THookReason::HR_WriteCount)
        total = m_http->UploadSize();
    else
        return;
    // A download whose answer announced no size (its headers are in: the status is known) is
    // reported all the same, with total 0, so that a cancel can stop a body that never ends.
    const bool unsized = reason == THookReason::HR_ReadCount && m_downloading && m_http->ResultCode() != 0;
    if (total == 0 && !unsized) return;

    std::int64_t count = 0;
    const std::string_view text = Trimmed(value);
    std::from_chars(text.data(), text.data() + text.size(), count);
    m_bytesDone += std::max<std::int64_t>(count, 0);
    // The request head and the answer's framing are counted too: never report past the body.
    // Without a size (total 0) the report still comes, so that a cancel can stop an answer
    // that never ends.
    if (total > 0) m_bytesDone = std::min(m_bytesDone, total);

    if (!OnProgress) return;
    const std::uint32_t now = Clock().TickCount();
    if (now - m_lastProgressTick < kProgressInterval) return;
    m_lastProgressTick = now;
    OnProgress(*this, m_fileInfo->Name, m_bytesDone, total);
}

void TWebDrive::CheckResult(bool methodOk, const std::string& allowedCodes) {
    try {
        CheckHttpResult(*m_http, methodOk, allowedCodes);
    } catch (const Exception& e) {
        // Without a whole answer the body is what arrived before the failure (or still the
        // request's), not a message of the service.
        if (!methodOk) throw;
        const std::string detail = ResponseDetail(ResponseText());
        if (detail.empty()) throw;
        std::string message = e.what();
        message += '\n';
        message += ShownAnswerText(detail);
        throw Exception(message);
    }
}

std::string TWebDrive::ResponseDetail(const std::string& body) {
    return ErrorWithResponseBody ? body : std::string();
}

// --- rate limits --------------------------------------------------------------------------------

bool TWebDrive::SendRequest(const std::string& method, const std::string& url,
                            const std::function<void(TStream& body)>& writeBody) {
    // The answer replaces the request's headers: keep them for the next attempt.
    const std::vector<std::string> headers = m_http->Headers;
    const std::string mimeType = m_http->MimeType;
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            m_http->Clear();
            m_http->Headers = headers;
            m_http->MimeType = mimeType;
            m_bytesDone = 0;
        }
        if (writeBody) writeBody(m_http->Document());
        const bool ok = m_http->HTTPMethod(method, url);
        if (!ok || attempt >= RateLimitRetries || !IsRateLimited()) return ok;
        WaitBeforeRetry(RetryDelay(attempt));
    }
}

bool TWebDrive::IsRateLimited() {
    // RFC 9110 15.6.4: a 503 with Retry-After says when the service expects to be back.
    const int status = m_http->ResultCode();
    return status == 429 || (status == 503 && !GetResponseHeader("Retry-After").empty());
}

std::uint32_t TWebDrive::RetryDelay(int attempt) {
    std::uint64_t delay = std::uint64_t{RateLimitDelay} << std::min(attempt, 16);
    const std::string retryAfter = GetResponseHeader("Retry-After");
    if (!retryAfter.empty()) {
        // A date in Retry-After is on the service's clock, so it is measured from the answer's
        // own Date: ours may be off by any amount. Without a Date, our clock in UTC.
        const TDateTime local = Clock().Now();
        TDateTime now = local - (UtcToLocal(local) - local);
        TryHttpDateToDateTime(GetResponseHeader("Date"), now, now);
        std::uint64_t asked = 0;
        if (TryRetryAfterToMilliseconds(retryAfter, now, asked)) delay = asked;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, MaxRetryWait));
}

void TWebDrive::WaitBeforeRetry(std::uint32_t milliseconds) {
    // Until a deadline on the monotonic tick: a sleep under load, and the cancel check (which may
    // let a window process its events), take longer than asked, and counting the steps would
    // stretch the wait by all of that.
    const std::uint64_t deadline = Clock().TickCount64() + milliseconds;
    for (;;) {
        if (OnCheckCanceled) OnCheckCanceled(*this);
        const std::uint64_t now = Clock().TickCount64();
        if (now >= deadline) return;
        Clock().Sleep(static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, kRetryWaitStep)));
    }
}

bool TWebDrive::UploadStream(const std::string& path, TStream& stream) {
    m_fileInfo->Clear();
    BeginTransfer(true);
    stream.SetPosition(0);
    m_http->MimeType = "application/octet-stream";
    m_fileInfo->Name = LastPathElement(path);
    const std::int64_t size = stream.Size();
    m_fileInfo->Size = size;
    const bool result = DoUpload(path, stream);
    if (size != m_fileInfo->Size) throw Exception(Format(res::webdrive::sUploadSizeError, size, m_fileInfo->Size));
    return result;
}

std::int64_t TWebDrive::DownloadStream(const std::string& path, TStream& stream) {
    const std::int64_t start = stream.Position();
    int attempts = kDownloadAttempts;
    struct TDownloading {
        bool& flag;
        explicit TDownloading(bool& f) : flag(f) { flag = true; }
        ~TDownloading() { flag = false; }
    } downloading(m_downloading);
    for (;;) {
        // Counted per attempt: a later attempt that gets nothing (the file is gone, the request
        // is refused) must not be retried on the strength of an earlier short one.
        std::int64_t result = 0;
        try {
            m_fileInfo->Clear();
            BeginTransfer(true);
            m_fileInfo->Name = LastPathElement(path);
            result = DoDownload(path, stream);
            if (m_fileInfo->Size != result)
                throw Exception(Format(res::webdrive::sDownloadSizeError, result, m_fileInfo->Size));
            return result;
        } catch (...) {
            --attempts;
            // Only a transfer that broke off is worth repeating: bytes came but not all of them,
            // the connection ended or was cut inside the answer, or the TLS session failed.
            const bool brokeOff = m_http->Interrupted() || m_http->Sock().LastError() == kSockTlsError;
            const bool retry = attempts > 0 && (result >= 1 || brokeOff);
            if (!retry) throw;
        }
        // The next attempt writes from the same place; a longer stale tail must not survive.
        stream.SetSize(start);
        stream.SetPosition(start);
        Clock().Sleep(kRetryDelay);
    }
}

bool TWebDrive::GetFileInfo(const std::string& /*path*/) {
    m_fileInfo->Clear();
    BeginRequest();
    return false;
}

bool TWebDrive::DeleteFile(const std::string& /*path*/) {
    m_fileInfo->Clear();
    BeginRequest();
    return false;
}

bool TWebDrive::UploadFile(const std::string& path, const std::string& localFile) {
    // Linux has no share modes that keep other writers out; a plain read-only open it is.
    TFileStream file(localFile, TFileMode::fmOpenRead);
    return UploadStream(path, file);
}

bool TWebDrive::UploadBuffer(const std::string& path, const void* buffer, std::int64_t count) {
    TMemoryStream stream;
    if (buffer != nullptr && count > 0) stream.WriteBuffer(buffer, static_cast<std::size_t>(count));
    return UploadStream(path, stream);
}

bool TWebDrive::UploadStrings(const std::string& path, const std::vector<std::string>& strings) {
    TMemoryStream stream;
    for (const std::string& line : strings) {
        stream.WriteBuffer(line.data(), line.size());
        stream.WriteBuffer("\n", 1);
    }
    return UploadStream(path, stream);
}

std::int64_t TWebDrive::DownloadFile(const std::string& path, const std::string& localFile) {
    // A file that cannot be created was never ours to delete.
    auto file = std::make_unique<TFileStream>(localFile, TFileMode::fmCreate);
    std::int64_t result = 0;
    try {
        result = DownloadStream(path, *file);
        file.reset();
    } catch (...) {
        file.reset();
        ::unlink(localFile.c_str());
        throw;
    }
    // The content is what counts: a file system that keeps no times does not fail the download.
    if (m_fileInfo->Modified != 0) SetFileModificationTime(localFile, m_fileInfo->ModifiedLocal());
    return result;
}

int TWebDrive::DownloadStrings(const std::string& path, std::vector<std::string>& strings) {
    TMemoryStream stream;
    DownloadStream(path, stream);
    strings.clear();
    const std::int64_t size = stream.Size();
    if (size > 0) {
        SplitLines(std::string_view(reinterpret_cast<const char*>(stream.Memory()), static_cast<std::size_t>(size)),
                   strings);
        constexpr std::string_view kBom = "\xEF\xBB\xBF";
        if (!strings.empty() && strings.front().starts_with(kBom)) strings.front().erase(0, kBom.size());
    }
    return static_cast<int>(strings.size());
}

std::string TWebDrive::ResponseText() {
    TTempStream& body = m_http->Document();
    std::string text(static_cast<std::size_t>(body.Size()), '\0');
    body.SetPosition(0);
    body.ReadBuffer(text.data(), text.size());
    body.SetPosition(0);
    return text;
}

std::string TWebDrive::GetResponseHeader(const std::string& name) {
    for (const std::string& header : m_http->Headers) {
        const std::size_t colon = header.find(':');
        const std::string_view headerName = Trimmed(std::string_view(header).substr(0, colon));
        if (!SameTextAscii(headerName, name)) continue;
        if (colon == std::string::npos) return {};
        return std::string(Trimmed(std::string_view(header).substr(colon + 1)));
    }
    return {};
}

int TWebDrive::ResultCode() const {
    return m_resultCodeSet ? m_resultCode : m_http->ResultCode();
}

void TWebDrive::SetResultCode(int code) {
    m_resultCode = code;
    m_resultCodeSet = true;
}

TWebFileInfo& TWebDrive::AddChildInfo() {
    return m_fileInfo->AddChild();
}

void TWebDrive::WaitForAuthorization() {
    if (OnWaitAuthorization) {
        OnWaitAuthorization(*this);
        return;
    }
    const std::uint32_t started = Clock().TickCount();
    constexpr std::uint32_t kLimit = kAuthWaitMinutes * 60 * 1000;
    while (WaitingForAuthorization()) {
        if (OnCheckCanceled) OnCheckCanceled(*this);
        // A user who never answers the browser must not hold the sync thread for ever.
        if (Clock().TickCount() - started >= kLimit)
            throw Exception(Format(res::webdrive::sAuthTimedOut, kAuthWaitMinutes));
        Clock().Sleep(kAuthPollInterval);
    }
    Clock().Sleep(kAfterAuthDelay);
}

void TWebDrive::AuthorizationDone() {
    SetWaitingForAuthorization(false);
    if (OnAuthorized) OnAuthorized(*this);
}

void TWebDrive::BeforeAuthorize() {
    if (OnBeforeAuthorize) OnBeforeAuthorize(*this);
}

// --- TWebDriveOAuth2 -------------------------------------------------------------------------

TWebDriveOAuth2::TWebDriveOAuth2(const TCloudEndpoints& endpoints, const TCloudServiceEndpoints& service)
    : TWebDrive(endpoints), m_service(service), m_oauth(std::make_unique<TOAuth2>()) {
    TOAuth2& oauth = *m_oauth;
    oauth.BaseUrl = service.OAuthUrl;
    oauth.TokenBaseUrl = service.TokenUrl;
    oauth.ClientId = service.ClientId;
    oauth.ClientSecret = SecureString(service.ClientSecret);
    oauth.RedirectPort = endpoints.RedirectPort;
    oauth.CABundle = endpoints.CABundle;
    oauth.OnComplete = [this](TOAuth2& sender) { OAuthComplete(sender); };
    oauth.OnOpenUrl = [this](TOAuth2& sender, const std::string& url) { return OAuthOpenUrl(sender, url); };
}

TWebDriveOAuth2::~TWebDriveOAuth2() {
    // The listener's threads call back into this drive: they must be gone while it is whole.
    m_oauth.reset();
}

void TWebDriveOAuth2::BeginRequest() {
    TWebDrive::BeginRequest();
    const SecureString& token = m_oauth->AccessToken();
    if (!token.empty()) {
        std::string header = "Authorization: Bearer ";
        header += token.View();
        Http().Headers.push_back(std::move(header));
    }
}

bool TWebDriveOAuth2::CheckToken() {
    if (m_oauth->AccessToken().empty()) return false;
    if (CheckTokenUrl.empty()) return true;

    int status = 0;
    try {
        BeginRequest();
        const bool ok = SendRequest(CheckTokenMethod, CheckTokenUrl);
        std::string allowed = "401";
        if (!CheckTokenAllowedCodes.empty()) {
            allowed += ',';
            allowed += CheckTokenAllowedCodes;
        }
        CheckResult(ok, allowed);
        status = Http().ResultCode();
    } catch (...) {
        EndRequest();
        throw;
    }
    EndRequest();
    if (status == 200) return true;
    // A 401 says only that the access token has expired; any other refusal means the grant
    // itself is no good any more.
    m_oauth->SetAccessToken("");
    if (status != 401) m_oauth->SetRefreshToken("");
    return false;
}

void TWebDriveOAuth2::Connect() {
    if (Connected()) return;
    if (m_oauth->ClientId.empty())
        throw Exception(
            Format(res::webdrive::sNoClientId, DisplayName(), m_service.ClientIdKey(), cloudsettings::kSection));

    // A renewal of the access token is one of this drive's requests: it gives the same turns.
    if (OnRequestWait)
        m_oauth->OnRefreshWait = [this](TOAuth2&) { OnRequestWait(*this); };
    else
        m_oauth->OnRefreshWait = nullptr;
    const auto connectWithTokens = [this] {
        if (!CheckToken() && !m_oauth->RefreshAccessToken()) return false;
        TWebDrive::Connect();
        return true;
    };
    if (connectWithTokens()) return;
    BeforeAuthorize();
    if (connectWithTokens()) return;

    SetWaitingForAuthorization(true);
    m_oauth->ServiceName = DisplayName();
    m_oauth->AppName = AppName;
    const auto finish = [this] {
        SetWaitingForAuthorization(false);
        m_oauth->StopServer();
    };
    bool authorizing = false;
    try {
        authorizing = m_oauth->Authorize();
        if (authorizing) WaitForAuthorization();
    } catch (...) {
        finish();
        throw;
    }
    // Stopped before its results are read: a wait that the user gave up may end while a late
    // redirect is still being handled.
    finish();
    if (authorizing && !m_oauth->Error().empty()) throw Exception(m_oauth->Error());
}

void TWebDriveOAuth2::OAuthComplete(TOAuth2& sender) {
    SetConnected(!sender.AccessToken().empty() && sender.Error().empty());
    AuthorizationDone();
}

bool TWebDriveOAuth2::OAuthOpenUrl(TOAuth2& /*sender*/, const std::string& url) {
    if (!OnOpenUrl) throw Exception(res::oauth2::sOnOpenUrlNotSet);
    return OnOpenUrl(*this, url);
}

}  // namespace qv
