#include "sync/OAuth2.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "base/Format.h"
#include "crypto/Base64Codec.h"
#include "crypto/CryptoSha256.h"
#include "net/HttpSend.h"
#include "net/HttpText.h"
#include "net/SSLUtils.h"
#include "net/synautil2.h"
#include "sync/CloudEndpoints.h"

namespace qv {

namespace {

/// The answer page: one line; its placeholders are the title, the title again and the text,
/// each HTML-escaped by the caller.
constexpr char kAnswerPage[] =
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<style>body {font-family:Arial,Verdana,sans-serif; font-size: 18px; color: #333; background-color:#444; "
    "padding:2em}h1 { font-size:120%%; font-weight:bold; margin-top:0}.win {margin-left:auto; margin-right:auto; "
    "max-width:80%%; width: 40em; background-color:#fff; padding:1.5em}</style>"
    "<title>%s</title></head><body><div class=\"win\"><h1>%s</h1>%s</div></body></html>";

constexpr int kTokenTimeoutMs = 20000;
// The least time between two of OnRefreshWait's turns.
constexpr auto kRefreshWaitSlice = std::chrono::milliseconds(100);
/// RFC 7636 4.1: 32 random bytes give a 43-character verifier.
constexpr int kVerifierBytes = 32;
constexpr int kStateBytes = 16;

/// RFC 4648 5: the URL-safe alphabet, no padding.
SecureString Base64Url(const void* bytes, std::int32_t count) {
    SecureString text(static_cast<std::size_t>((count + 2) / 3 * 4), '\0');
    const std::int32_t written = Base64EncodeBuf(bytes, text.data(), count);
    text.resize(static_cast<std::size_t>(written));
    while (!text.empty() && text[text.size() - 1] == '=') text.resize(text.size() - 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') text[i] = '-';
        if (text[i] == '/') text[i] = '_';
    }
    return text;
}

/// RFC 7636 4.2, S256: base64url(SHA-256(verifier)).
std::string CodeChallenge(const SecureString& verifier) {
    TCrypto_sha256 sha;
    sha.BeginDigest();
    sha.AddBytes(verifier.data(), static_cast<std::uint32_t>(verifier.size()));
    std::uint8_t digest[32];
    sha.EndDigest(digest);
    std::string challenge(Base64Url(digest, sizeof digest).View());
    SecureWipe(digest, sizeof digest);
    return challenge;
}

std::string RandomHex(int count) {
    static constexpr char kHex[] = "0123456789abcdef";
    SecureBytes bytes(static_cast<std::size_t>(count));
    RandomBytes(bytes.data(), count);
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

std::string AnswerPage(const std::string& serviceName, const std::string& title, const std::string& text) {
    const std::string fullTitle = serviceName.empty() ? title : serviceName + ": " + title;
    const std::string encodedTitle = HtmlEncode(fullTitle);
    return Format(kAnswerPage, encodedTitle, encodedTitle, HtmlEncode(text));
}

/// The text of an error the service put into the redirect: its description, else its code made
/// readable ("access_denied" gives "Access denied.").
std::string RedirectErrorText(const THttpRequest& request, const std::string& error) {
    std::string text = request.Param("error_description");
    if (text.empty()) {
        text = error;
        std::replace(text.begin(), text.end(), '_', ' ');
        text += '.';
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    // Some services encode the description once more, with "+" for blanks.
    std::replace(text.begin(), text.end(), '+', ' ');
    // Whoever sent the redirect chose its length: shown cut, as the token service's texts.
    return ShownAnswerText(UrlDecode(text));
}

/// "error: error_description" (or the error alone) of a refused token request's JSON answer;
/// "" when it has no error code.
std::string TokenErrorText(THTTPSend& http) {
    TTempStream& document = http.Document();
    std::string body(static_cast<std::size_t>(document.Size()), '\0');
    document.SetPosition(0);
    document.ReadBuffer(body.data(), body.size());
    document.SetPosition(0);
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    const auto text = [&json](const char* name) -> std::string {
        if (!json.is_object()) return {};
        const auto it = json.find(name);
        if (it == json.end() || !it->is_string()) return {};
        return std::string(Trimmed(it->get_ref<const std::string&>()));
    };
    std::string result = text("error");
    if (result.empty()) return {};
    const std::string description = text("error_description");
    if (!description.empty()) result += ": " + description;
    // The service writes these as long as it likes: shown cut, as any answer's text.
    return ShownAnswerText(result);
}

}  // namespace

std::string EncodeUrlElement(std::string_view text) {
    return http::PercentEncode(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 33 || u > 126 || std::strchr("#%&+/:;<=>?@[]^{|}\"\\`", c) != nullptr;
    });
}

// ---------------------------------------------------------------------------------------------
// TWebServer

TWebServer::TWebServer(TOAuth2& owner) : m_owner(owner) {
    PreferIPv6 = false;
    SetLocalAddress("localhost");
    SetPort(owner.RedirectPort);
    // Any local program can connect: a connection that dawdles is given up soon, and none is kept
    // open after its answer, so slow or idle connections cannot hold every worker.
    FirstLineTimeout = owner.RedirectHeadTimeout;
    RequestTimeout = owner.RedirectHeadTimeout;
    KeepAlive = false;
    // A redirect has no body; one announced is refused at once rather than waited for.
    AcceptBodies = false;
    OnHttpGet = [this](TSynHttpServer&, std::unique_ptr<THttpRequest>& request,
                       std::unique_ptr<THttpRequest>& response) { HandleRequest(request, response); };
}

TWebServer::~TWebServer() {
    // The workers call HandleRequest and SendResponse of this object: stop them first.
    SetActive(false);
}

bool TWebServer::Handled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handled;
}

void TWebServer::LogMessage(const std::string&) {}

void TWebServer::HandleRequest(std::unique_ptr<THttpRequest>& request, std::unique_ptr<THttpRequest>& response) {
    // Browsers may open several connections at once; exactly one request answers the redirect.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handled) {
        SetHeader(response->Headers, "Content-Type", "text/plain");
        response->Content = Format(res::oauth2::sAuthComplete2, m_owner.AppName);
        response->SetStatus(500);
        return;
    }
    // A favicon, a probe or a redirect with another state (which any local program or web page
    // could send) is not our redirect: the authorisation keeps waiting for it.
    if (!m_owner.IsOwnRedirect(*request)) {
        response->SetError(404);
        return;
    }

    std::string page;
    try {
        m_owner.HandleRedirect(*request);
        page = AnswerPage(m_owner.ServiceName, res::oauth2::sAuthComplete,
                          Format(res::oauth2::sAuthComplete2, m_owner.AppName));
        response->SetStatus(200);
    } catch (const std::exception& e) {
        page = AnswerPage(m_owner.ServiceName, res::oauth2::sAuthError, e.what());
        response->SetStatus(500);
        m_owner.SetError(std::string(res::oauth2::sAuthError) + ": " + e.what());
    }
    SetHeader(response->Headers, "Content-Type", "text/html");
    response->Content = std::move(page);
    m_completeConnection = request->Connection;
    m_completeResponse = response.get();
    m_handled = true;
}

void TWebServer::ProcessRequest(std::unique_ptr<THttpRequest>& request, std::unique_ptr<THttpRequest>& response) {
    TSynHttpServer::ProcessRequest(request, response);
    // The browser may have gone while the code was exchanged; then no answer is sent, but the
    // tokens are in and the drive must not wait for a page nobody reads.
    TSynTcpSrvConnection* connection = request ? request->Connection : nullptr;
    if (connection != nullptr && (!response || !connection->Active())) Complete(connection, nullptr);
}

void TWebServer::SendResponse(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response) {
    TSynHttpServer::SendResponse(connection, request, response);
    // Whether or not the page could be sent.
    Complete(&connection, &response);
}

void TWebServer::Complete(const TSynTcpSrvConnection* connection, const THttpRequest* response) {
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_completeConnection != nullptr && m_completeConnection == connection &&
            (response == nullptr || m_completeResponse == response)) {
            m_completeConnection = nullptr;
            m_completeResponse = nullptr;
            complete = true;
        }
    }
    // Outside the lock: the handler may ask Handled, which takes it.
    if (complete && m_owner.OnComplete) m_owner.OnComplete(m_owner);
}

// ---------------------------------------------------------------------------------------------
// TOAuth2

TOAuth2::TOAuth2() = default;

TOAuth2::~TOAuth2() {
    StopServer();
}

std::string TOAuth2::RedirectUri() const {
    const int bound = m_boundPort.load();
    return "http://127.0.0.1:" + (bound != 0 ? std::to_string(bound) : RedirectPort);
}

std::string TOAuth2::AuthorizeAddress() const {
    return BaseUrl + "/" + AuthorizePath;
}

std::string TOAuth2::TokenAddress() const {
    return (TokenBaseUrl.empty() ? BaseUrl : TokenBaseUrl) + "/" + TokenPath;
}

void TOAuth2::StopServer() {
    m_boundPort.store(0);
    FreeAndClear(m_server);
}

bool TOAuth2::Authorize() {
    // A listener left from before may still write the error: stop it first.
    StopServer();
    m_error.clear();
    {
        // Until the new state is made, a redirect meant for an earlier attempt matches nothing.
        std::lock_guard<std::mutex> lock(m_flowLock);
        m_state.clear();
        m_codeVerifier.clear();
    }
    m_server = std::make_unique<TWebServer>(*this);
    // A port that cannot be bound fails here, unwrapped: nothing has been sent yet.
    try {
        m_server->SetActive(true);
    } catch (const ESynapseError& e) {
        StopServer();
        // The listener reports the socket's failure as text; the one a user can mend is a port
        // that another program holds.
        if (std::string_view(e.what()) != Format(res::synautil2::sSocketError, EADDRINUSE, SystemMessage(EADDRINUSE)))
            throw;
        throw ESynapseError(Format(res::oauth2::sRedirectPortInUse, RedirectPort,
                                   ServiceName.empty() ? "" : ServiceName + " ", cloudsettings::kRedirectPort,
                                   cloudsettings::kSection));
    } catch (...) {
        StopServer();
        throw;
    }
    m_boundPort.store(m_server->BoundPort());

    const std::string address = AuthorizeAddress();
    try {
        // Without OpenSSL's generator RandomBytes raises, and that failure is reported below.
        InitSSLUtils();
        std::string state = RandomHex(kStateBytes);
        SecureBytes verifierBytes(kVerifierBytes);
        RandomBytes(verifierBytes.data(), kVerifierBytes);
        SecureString verifier = Base64Url(verifierBytes.data(), kVerifierBytes);
        const std::string challenge = CodeChallenge(verifier);
        {
            // The listener reads them when the redirect arrives, on its own thread.
            std::lock_guard<std::mutex> lock(m_flowLock);
            m_state = state;
            m_codeVerifier = std::move(verifier);
        }

        std::string query = Format("?response_type=code&client_id=%s&state=%s&redirect_uri=%s",
                                   EncodeUrlElement(ClientId), state, EncodeUrlElement(RedirectUri()));
        if (!Scope.empty()) query = Format("%s&scope=%s", query, EncodeUrlElement(Scope));
        query += "&code_challenge=" + challenge + "&code_challenge_method=S256";
        if (!AuthorizeParams.empty()) query += "&" + AuthorizeParams;

        if (!OnOpenUrl) throw Exception(res::oauth2::sOnOpenUrlNotSet);
        const bool opened = OnOpenUrl(*this, address + query);
        if (!opened) StopServer();
        return opened;
    } catch (const std::exception& e) {
        StopServer();
        throw Exception(Format(res::oauth2::sSendRequestFailed, address) + "\r\n" + e.what());
    }
}

bool TOAuth2::IsOwnRedirect(const THttpRequest& request) const {
    if (request.Param("code").empty() && request.Param("error").empty()) return false;
    std::lock_guard<std::mutex> lock(m_flowLock);
    // No authorisation of ours is running without a state: nothing may match it then.
    return !m_state.empty() && request.Param("state") == m_state;
}

void TOAuth2::HandleRedirect(const THttpRequest& request) {
    std::string expected;
    {
        std::lock_guard<std::mutex> lock(m_flowLock);
        expected = m_state;
    }
    // No authorisation of ours is running without a state: nothing may match it then.
    if (expected.empty() || request.Param("state") != expected) throw Exception(res::oauth2::sInvalidState);
    const std::string error = request.Param("error");
    if (!error.empty()) throw Exception(RedirectErrorText(request, error));
    ExchangeCode(request.Param("code"));
}

void TOAuth2::ExchangeCode(std::string_view code) {
    SecureString verifier;
    {
        std::lock_guard<std::mutex> lock(m_flowLock);
        verifier = m_codeVerifier;
    }
    SecureString params("code=");
    params += EncodeUrlElement(code);
    params += "&redirect_uri=";
    params += EncodeUrlElement(RedirectUri());
    params += "&code_verifier=";
    params += EncodeUrlElement(verifier);
    RequestToken("authorization_code", params);
}

void TOAuth2::RequestToken(const std::string& grantType, std::string_view params) {
    const std::string address = TokenAddress();
    const bool refresh = grantType == "refresh_token";
    // What stopped a refresh from its waits goes to the caller as it was raised.
    std::exception_ptr stopped;
    auto lastTurn = std::chrono::steady_clock::now();
    try {
        THTTPSend http;
        http.Timeout = kTokenTimeoutMs;
        if (refresh && OnRefreshWait) {
            http.Sock().WaitSlice = static_cast<int>(kRefreshWaitSlice.count());
            http.Sock().OnStatus = [this, &stopped, &lastTurn](TTCPBlockSocket&, THookReason reason, const std::string&) {
                // A slice of a wait has lasted its time already; bytes may come much more often.
                const auto now = std::chrono::steady_clock::now();
                if (reason != THookReason::HR_Wait && now - lastTurn < kRefreshWaitSlice) return;
                lastTurn = now;
                try {
                    OnRefreshWait(*this);
                } catch (...) {
                    stopped = std::current_exception();
                    throw;
                }
            };
        }
        // The answer is read whole into memory: a server must not choose how much.
        http.MaxBodySize = MaxTokenAnswerSize;
        http.Sock().SSL().VerifyCert = true;
        if (!CABundle.empty()) http.Sock().SSL().CABundle = CABundle;
        http.MimeType = "application/x-www-form-urlencoded";

        SecureString body(Format("grant_type=%s&client_id=%s", grantType, EncodeUrlElement(ClientId)));
        if (!ClientSecret.empty()) {
            body += "&client_secret=";
            body += EncodeUrlElement(ClientSecret);
        }
        body += "&";
        body += params;
        http.Document().WriteBuffer(body.data(), body.size());

        const bool ok = http.HTTPMethod("POST", address);
        bool answered = false;
        if (ok && http.ResultCode() == 200) {
            TTempStream& document = http.Document();
            SecureString answer(static_cast<std::size_t>(document.Size()), '\0');
            document.SetPosition(0);
            document.ReadBuffer(answer.data(), answer.size());
            document.Clear();

            const nlohmann::json json = nlohmann::json::parse(answer.View(), nullptr, false);
            const auto text = [&json](const char* name) -> SecureString {
                if (!json.is_object()) return {};
                const auto it = json.find(name);
                if (it == json.end() || !it->is_string()) return {};
                return SecureString(it->get_ref<const std::string&>());
            };
            m_accessToken = text("access_token");
            if (!refresh) m_refreshToken = text("refresh_token");
            answered = !m_accessToken.empty();
        } else if (!refresh) {
            try {
                CheckHttpResult(http, ok, "");
            } catch (const Exception& e) {
                // RFC 6749 5.2: the service names what it refused, which tells a wrong client
                // secret from a code that has expired.
                const std::string reason = ok ? TokenErrorText(http) : std::string();
                if (reason.empty()) throw;
                throw Exception(std::string(e.what()) + '\n' + reason);
            }
        }
        // An authorisation that yields no access token has failed, whatever the status said;
        // a refresh without one is a refusal, which its caller reads from the empty token.
        if (!refresh && !answered) throw Exception(res::oauth2::sNoAccessToken);
    } catch (const std::exception& e) {
        if (stopped) std::rethrow_exception(stopped);
        throw Exception(Format(res::oauth2::sGetTokenFailed, address) + "\r\n" + e.what());
    }
}

bool TOAuth2::RefreshAccessToken() {
    m_accessToken.clear();
    if (m_refreshToken.empty()) return false;
    SecureString params("refresh_token=");
    params += EncodeUrlElement(m_refreshToken);
    RequestToken("refresh_token", params);
    return !m_accessToken.empty();
}

}  // namespace qv
