#pragma once

// A fake OAuth2 service and a fake browser for the tests of the OAuth2 client and of the drives
// built on it.
//
// FakeOAuthServer serves the authorisation endpoint (checks the query, answers 302 back to the
// redirect address with a fresh single-use code) and the token endpoint (checks the client, the
// code, the redirect address and the PKCE verifier, or a refresh token; answers the tokens as
// JSON) on 127.0.0.1, port 0, on its own thread; plain HTTP or HTTPS with TestCertificates.
// Every token, code and secret it issues or knows contains "secret", so a test can look for them
// in failure texts (SecretStrings() lists them all, the verifiers it received included).
//
// FakeBrowser follows the one redirect the way a browser would: GET the authorisation address,
// take its Location, GET that (the client's redirect listener) and keep the page.
//
//     qv::test::FakeOAuthServer service;
//     qv::test::FakeBrowser browser;
//     qv::TOAuth2 client;
//     client.BaseUrl = service.Url();
//     client.ClientId = service.ClientId();
//     client.RedirectPort = "0";
//     client.OnOpenUrl = browser.Opener();
//     client.OnComplete = [&](qv::TOAuth2&) { completed = true; };
//     client.Authorize();
//     browser.Join();            // the page is in browser.Page(); OnComplete has fired before it
//     client.StopServer();

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/HttplibRunner.h"
#include "tests/support/TestCertificates.h"

namespace qv::test {

/// One request the fake's endpoints received.
struct FakeOAuthRequest {
    std::string method;
    /// The path without the query.
    std::string path;
    /// The raw query (after "?", as sent) of an authorisation request, the raw body of a token
    /// request.
    std::string data;
    std::string contentType;
};

class FakeOAuthServer final {
public:
    enum class TTls { None, Trusted, Untrusted };

    struct TOptions {
        /// Full paths of the two endpoints (Google's drive uses "/o/oauth2/auth" and "/token").
        std::string authorizePath = "/authorize";
        std::string tokenPath = "/token";
        std::string clientId = "client-id-1";
        /// When not empty the token endpoint requires exactly this client_secret (401 otherwise).
        std::string clientSecret;
        /// HTTPS with the good (trusted by TestCertificates' caBundle) or the untrusted certificate.
        TTls tls = TTls::None;
    };

    /// What the authorisation endpoint does with a good request.
    enum class TAuthorizeMode { Grant, Deny, WrongState };
    /// What the token endpoint answers to a good request.
    enum class TTokenMode { Normal, Fail400, NoAccessToken, NotJson };

    FakeOAuthServer() : FakeOAuthServer(TOptions{}) {}
    explicit FakeOAuthServer(TOptions options);
    FakeOAuthServer(const FakeOAuthServer&) = delete;
    FakeOAuthServer& operator=(const FakeOAuthServer&) = delete;

    int Port() const { return m_runner->Port(); }
    /// "http://127.0.0.1:port" (HTTPS: "https://localhost:port", the certificates' name) + path.
    std::string Url(const std::string& path = "") const;
    const std::string& ClientId() const { return m_options.clientId; }
    const std::string& ClientSecret() const { return m_options.clientSecret; }
    const TOptions& Options() const { return m_options; }

    // --- switches (any time, from any thread)
    void SetAuthorizeMode(TAuthorizeMode mode);
    /// Deny with error=access_denied and, when given, error_description exactly as written
    /// (raw in the Location, so "+" and "%xx" reach the client as they are).
    void SetDeny(std::optional<std::string> rawDescription = std::nullopt);
    void SetTokenMode(TTokenMode mode);
    /// Refresh requests answer 400 {"error":"invalid_grant"}.
    void SetRefuseRefresh(bool refuse);
    /// A refresh token the service accepts without having issued it in a flow.
    void AddRefreshToken(const std::string& token);
    /// Forgets every access token issued so far (IsIssuedAccessToken answers false for them).
    void RevokeAccessTokens();
    /// Called on the server's thread when a token request arrives, before it is answered: a test
    /// holds the answer back there until something has happened meanwhile.
    void SetBeforeTokenAnswer(std::function<void()> hook);

    // --- what happened
    std::vector<FakeOAuthRequest> Requests() const;
    /// The requests to path (e.g. Options().tokenPath).
    std::vector<FakeOAuthRequest> RequestsTo(const std::string& path) const;
    std::vector<FakeOAuthRequest> TokenRequests() const { return RequestsTo(m_options.tokenPath); }
    /// The raw query of the last authorisation request ("" when none came).
    std::string LastAuthorizeQuery() const;
    /// The last issued access / refresh token; "" when none.
    std::string LastAccessToken() const;
    std::string LastRefreshToken() const;
    bool IsIssuedAccessToken(const std::string& token) const;
    /// Every token, code and secret of the service, and every PKCE verifier it received: none may
    /// show in a failure text or a log.
    std::vector<std::string> SecretStrings() const;
    /// The first secret string that text contains; "" when it holds none.
    std::string FindSecretIn(const std::string& text) const;

    /// base64url without padding of SHA-256(verifier) (RFC 7636 4.2, S256), computed by OpenSSL.
    static std::string S256(const std::string& verifier);

private:
    struct TGrant {
        std::string clientId;
        std::string redirectUri;
        std::string challenge;
    };

    static bool IsLoopbackHttp(const std::string& uri);

    static void Refuse(httplib::Response& response, int status, const std::string& text);
    static void JsonError(httplib::Response& response, int status, const std::string& error);

    void Log(const httplib::Request& request, std::string data);

    void Authorize(const httplib::Request& request, httplib::Response& response);

    void Token(const httplib::Request& request, httplib::Response& response);

    TOptions m_options;
    std::unique_ptr<httplib::Server> m_server;

    mutable std::mutex m_mutex;
    TAuthorizeMode m_authorizeMode = TAuthorizeMode::Grant;
    std::optional<std::string> m_denyDescription;
    TTokenMode m_tokenMode = TTokenMode::Normal;
    bool m_refuseRefresh = false;
    std::function<void()> m_beforeTokenAnswer;
    std::vector<FakeOAuthRequest> m_requests;
    std::map<std::string, TGrant> m_grants;
    std::vector<std::string> m_codesIssued;
    std::vector<std::string> m_accessTokens;
    std::size_t m_revokedUpTo = 0;
    std::vector<std::string> m_refreshTokens;
    std::vector<std::string> m_verifiers;
    // Last, so that it stops the server before the state the handlers use is destroyed.
    std::optional<HttplibRunner> m_runner;
};

/// A browser that follows the authorisation address to the client's redirect listener.
class FakeBrowser final {
public:
    /// What a GET received; status 0 and error set when no answer came.
    struct TPage {
        int status = 0;
        std::string contentType;
        std::string body;
        std::string location;
        std::string error;
    };

    /// Called on the browser's thread with the listener's origin ("http://127.0.0.1:port") after
    /// the authorisation answered and before the redirect is followed: a test sends its probes
    /// (a favicon request) here.
    std::function<void(const std::string& listenerOrigin)> BeforeRedirect;

    FakeBrowser() = default;
    ~FakeBrowser() { Join(); }
    FakeBrowser(const FakeBrowser&) = delete;
    FakeBrowser& operator=(const FakeBrowser&) = delete;

    /// Starts a thread that GETs url, then the Location it answers (the redirect listener).
    void Open(const std::string& url);
    /// Waits for the thread of the last Open.
    void Join();
    /// An OnOpenUrl handler for TOAuth2 or a drive: Open(url), answer true.
    auto Opener() {
        return [this](auto&, const std::string& url) {
            Open(url);
            return true;
        };
    }

    /// After Join: the listener's page, and the authorisation endpoint's answer.
    TPage Page() const;
    TPage AuthorizeAnswer() const;
    int OpenCount() const { return m_opened.load(); }

    /// One GET without following redirects; the URL's path and query are sent as written. https
    /// addresses are fetched without certificate checks (it is the browser, not the client).
    static TPage Get(const std::string& url);
    /// scheme://host[:port] of url.
    static std::string Origin(const std::string& url);

private:
    mutable std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<int> m_opened{0};
    TPage m_authorize;
    TPage m_page;
};

}  // namespace qv::test
