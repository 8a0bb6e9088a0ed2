#pragma once

// The OAuth2 authorisation-code flow of a desktop program (RFC 6749 4.1 with PKCE, RFC 7636, as
// RFC 8252 asks of native apps): the authorisation address opened in the user's browser, a
// small HTTP listener on the loopback interface that receives the browser's redirect, the code
// exchanged for tokens, and the refresh of an access token.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/SecureBytes.h"
#include "net/SynHttpSrv.h"

namespace qv {

namespace res::oauth2 {
constexpr char sAuthComplete[] = "Authorization complete";
constexpr char sAuthComplete2[] = "Please close this window and return to the %s application.";
constexpr char sAuthError[] = "Authorization error";
constexpr char sInvalidState[] = "Invalid state.";
constexpr char sOnOpenUrlNotSet[] = "OnOpenUrl is not set.";
constexpr char sSendRequestFailed[] = "Failed to send OAuth2 request to %s";
constexpr char sGetTokenFailed[] = "Failed to get OAuth2 access token from %s";
constexpr char sNoAccessToken[] = "The service's answer holds no access token.";
constexpr char sRedirectPortInUse[] =
    "Another program is using port %s, on which the %sauthorization receives the browser's answer. Close "
    "that program, or set another port as %s in the [%s] section of settings.ini.";
}  // namespace res::oauth2

class TOAuth2;

/// The redirect listener: answers the browser's redirect once with a small HTML page.
class TWebServer final : public TSynHttpServer {
public:
    /// Listens on "localhost" (IPv4 preferred) at the owner's RedirectPort.
    explicit TWebServer(TOAuth2& owner);
    ~TWebServer() override;

    TOAuth2& Owner() { return m_owner; }
    /// A redirect request has been answered.
    bool Handled() const;

    /// The handler; when the answer that completes the authorisation will not be sent (the
    /// browser has gone), OnComplete of the owner fires here.
    void ProcessRequest(std::unique_ptr<THttpRequest>& request, std::unique_ptr<THttpRequest>& response) override;
    /// The server's own sending, then OnComplete of the owner when this answer completes the
    /// authorisation, whether or not the browser could take the page: the waiting thread goes
    /// on once the browser has had its chance to show it.
    void SendResponse(TSynTcpSrvConnection& connection, THttpRequest& request, THttpRequest& response) override;

protected:
    /// The listener logs nothing: its requests carry the code.
    void LogMessage(const std::string& text) override;

private:
    void HandleRequest(std::unique_ptr<THttpRequest>& request, std::unique_ptr<THttpRequest>& response);
    /// Fires OnComplete once, when connection (and response, when given) carries the answer that
    /// completes the authorisation.
    void Complete(const TSynTcpSrvConnection* connection, const THttpRequest* response);

    TOAuth2& m_owner;
    mutable std::mutex m_mutex;
    bool m_handled = false;
    /// The connection whose answer completes the authorisation (set by HandleRequest), and that
    /// answer: OnComplete fires after exactly that one has been sent.
    TSynTcpSrvConnection* m_completeConnection = nullptr;
    const THttpRequest* m_completeResponse = nullptr;
};

class TOAuth2 final {
public:
    TOAuth2();
    /// Stops the listener.
    ~TOAuth2();
    TOAuth2(const TOAuth2&) = delete;
    TOAuth2& operator=(const TOAuth2&) = delete;

    /// Path of the authorisation endpoint below BaseUrl.
    std::string AuthorizePath = "authorize";
    /// Path of the token endpoint below the token base (TokenBaseUrl, else BaseUrl).
    std::string TokenPath = "token";
    /// The drive's display name: prefix of the answer page's title.
    std::string ServiceName;
    /// The requested scope; "" requests none.
    std::string Scope;
    /// The service's OAuth2 endpoint address (no trailing "/").
    std::string BaseUrl;
    /// The token endpoint's base where the service serves it from another host; "" uses BaseUrl.
    std::string TokenBaseUrl;
    std::string ClientId;
    /// The client secret registered with the service; "" sends none (PKCE alone).
    SecureString ClientSecret;
    /// TCP port of the redirect listener; "0" takes any free port.
    std::string RedirectPort = "44532";
    /// Milliseconds a connection to the listener has for its whole request head, counted from its
    /// accept, before it is given up.
    int RedirectHeadTimeout = 3000;
    /// Application name shown on the answer page.
    std::string AppName;
    /// Further query items ("name=value&...", already encoded) for the authorisation address,
    /// such as a service's request for offline access.
    std::string AuthorizeParams;
    /// Trusted CA certificates of the token request; "" trusts the system's.
    std::string CABundle;
    /// The largest token answer read (a token answer is a few hundred bytes of JSON).
    std::int64_t MaxTokenAnswerSize = std::int64_t{4} << 20;

    /// Fired once, on the listener's connection thread, after the browser has received the
    /// answer page.
    std::function<void(TOAuth2& sender)> OnComplete;
    /// Opens the address in the browser; false gives the authorisation up.
    std::function<bool(TOAuth2& sender, const std::string& url)> OnOpenUrl;
    /// Fired on the refreshing thread at most every 100 ms while a refresh (RefreshAccessToken)
    /// waits for the token service, also while the service says nothing; what it raises ends the
    /// refresh and is raised by RefreshAccessToken as it is.
    std::function<void(TOAuth2& sender)> OnRefreshWait;

    // The tokens and the error are written by the listener's thread before OnComplete; read them
    // after the wait for the completion has ended.
    const SecureString& AccessToken() const { return m_accessToken; }
    void SetAccessToken(std::string_view value) { m_accessToken = value; }
    const SecureString& RefreshToken() const { return m_refreshToken; }
    void SetRefreshToken(std::string_view value) { m_refreshToken = value; }
    /// Error text of the last authorisation; "" when it succeeded.
    const std::string& Error() const { return m_error; }
    /// The state value of the running authorisation.
    const std::string& State() const { return m_state; }
    /// The PKCE code verifier of the running authorisation.
    const SecureString& CodeVerifier() const { return m_codeVerifier; }
    /// The listener; exists only while an authorisation runs.
    TWebServer* Server() { return m_server.get(); }

    /// Starts the listener and has the authorisation address opened; false when the browser
    /// step was given up (the listener is stopped then).
    bool Authorize();
    /// Trades the refresh token for a new access token; false without a refresh token or when
    /// the service refused (never raises for a refusal).
    bool RefreshAccessToken();
    void StopServer();
    /// "http://127.0.0.1:" + the port (the bound one while the listener runs on port "0").
    std::string RedirectUri() const;
    /// BaseUrl + "/" + AuthorizePath.
    std::string AuthorizeAddress() const;
    /// The token base + "/" + TokenPath.
    std::string TokenAddress() const;
    /// The token request for an authorisation code.
    void ExchangeCode(std::string_view code);
    /// POSTs the token request with grant type and further params (encoded "name=value&...").
    void RequestToken(const std::string& grantType, std::string_view params);

private:
    friend class TWebServer;

    /// The request carries a code or an error with the state of the running authorisation;
    /// anything else is a probe to the listener.
    bool IsOwnRedirect(const THttpRequest& request) const;
    /// The redirect's query (state, code or error) handled: tokens or the error set; raises
    /// what goes on the error page.
    void HandleRedirect(const THttpRequest& request);
    void SetError(const std::string& text) { m_error = text; }

    std::unique_ptr<TWebServer> m_server;
    /// The listener's port while it runs (0 otherwise): read by RedirectUri on the listener's
    /// thread, so it is kept apart from m_server.
    std::atomic<int> m_boundPort{0};
    /// Guards m_state and m_codeVerifier, written by Authorize and read by the listener's thread.
    mutable std::mutex m_flowLock;
    SecureString m_accessToken;
    SecureString m_refreshToken;
    SecureString m_codeVerifier;
    std::string m_error;
    std::string m_state;
};

/// The element encoding of the URL library: every byte below 33 or above 126, and each of
/// # % & + / : ; < = > ? @ [ ] ^ { | } " \ ` becomes "%" and two upper-case hex digits.
std::string EncodeUrlElement(std::string_view text);

}  // namespace qv
