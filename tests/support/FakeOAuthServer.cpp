/*
 * A fake OAuth2 authorisation service with PKCE, and a fake browser that walks its authorisation
 * redirect. The server answers GET at the authorize path with a 302 to a loopback redirect URI.
 * That redirect carries a single-use code, or an error. It answers POST at the token path by
 * trading a code and verifier, or a known refresh token, for numbered tokens. One mutex guards the
 * modes, grants, issued secrets and request log, because handlers run on the runner's thread while
 * tests change modes and read tokens. FakeBrowser fetches the authorize address on its own thread
 * and follows the Location once; call Join before reading Page to see the finished walk.
 */
#include "tests/support/FakeOAuthServer.h"

#include <openssl/evp.h>

#include <algorithm>

namespace qv::test {

FakeOAuthServer::FakeOAuthServer(TOptions options) : m_options(std::move(options)) {
    if (m_options.tls == TTls::None) {
        m_server = std::make_unique<httplib::Server>();
    } else {
        const auto& certs = TestCertificates::Get();
        // Any TLS choice other than None and Trusted serves with the untrusted certificate.
        const auto& files = m_options.tls == TTls::Trusted ? certs.good : certs.untrusted;
        m_server = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
    }
    m_server->Get(m_options.authorizePath, [this](const httplib::Request& request, httplib::Response& response) {
        Authorize(request, response);
    });
    m_server->Post(m_options.tokenPath,
                   [this](const httplib::Request& request, httplib::Response& response) { Token(request, response); });
    // The runner is made after both routes are registered, so the server never serves without its
    // handlers.
    m_runner.emplace(*m_server, "fake OAuth2 service");
}

std::string FakeOAuthServer::Url(const std::string& path) const {
    const std::string origin = m_options.tls == TTls::None ? "http://127.0.0.1:" : "https://localhost:";
    return origin + std::to_string(Port()) + path;
}

void FakeOAuthServer::SetAuthorizeMode(TAuthorizeMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_authorizeMode = mode;
}

void FakeOAuthServer::SetDeny(std::optional<std::string> rawDescription) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_authorizeMode = TAuthorizeMode::Deny;
    m_denyDescription = std::move(rawDescription);
}

void FakeOAuthServer::SetTokenMode(TTokenMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tokenMode = mode;
}

void FakeOAuthServer::SetRefuseRefresh(bool refuse) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refuseRefresh = refuse;
}

void FakeOAuthServer::AddRefreshToken(const std::string& token) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refreshTokens.push_back(token);
}

// Revocation is by index, not by value. With three tokens issued, m_revokedUpTo becomes 3, and all
// three are refused. A token issued later, "AT-secret-4" at index 3, still passes
// IsIssuedAccessToken.
void FakeOAuthServer::RevokeAccessTokens() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_revokedUpTo = m_accessTokens.size();
}

std::vector<FakeOAuthRequest> FakeOAuthServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Requests() copies the log under the lock; the filtering runs on that copy without it.
std::vector<FakeOAuthRequest> FakeOAuthServer::RequestsTo(const std::string& path) const {
    std::vector<FakeOAuthRequest> out;
    for (const auto& request : Requests())
        if (request.path == path) out.push_back(request);
    return out;
}

// Keeps overwriting, so the result is the raw query of the last authorize request, or "" when
// there was none.
std::string FakeOAuthServer::LastAuthorizeQuery() const {
    std::string query;
    for (const auto& request : RequestsTo(m_options.authorizePath)) query = request.data;
    return query;
}

std::string FakeOAuthServer::LastAccessToken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accessTokens.empty() ? std::string() : m_accessTokens.back();
}

std::string FakeOAuthServer::LastRefreshToken() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refreshTokens.empty() ? std::string() : m_refreshTokens.back();
}

bool FakeOAuthServer::IsIssuedAccessToken(const std::string& token) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find(m_accessTokens.begin(), m_accessTokens.end(), token);
    return it != m_accessTokens.end() && static_cast<std::size_t>(it - m_accessTokens.begin()) >= m_revokedUpTo;
}

// Gathers access tokens, refresh tokens, codes, received verifiers and a configured client secret,
// so FindSecretIn can tell whether any of them appears in a text.
std::vector<std::string> FakeOAuthServer::SecretStrings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out = m_accessTokens;
    out.insert(out.end(), m_refreshTokens.begin(), m_refreshTokens.end());
    out.insert(out.end(), m_codesIssued.begin(), m_codesIssued.end());
    out.insert(out.end(), m_verifiers.begin(), m_verifiers.end());
    if (!m_options.clientSecret.empty()) out.push_back(m_options.clientSecret);
    return out;
}

std::string FakeOAuthServer::FindSecretIn(const std::string& text) const {
    for (const auto& secret : SecretStrings())
        if (!secret.empty() && text.find(secret) != std::string::npos) return secret;
    return {};
}

// S256 is SHA-256, then base64url without padding. The buffer holds 4*ceil(size/3) characters plus
// the NUL that EVP_EncodeBlock writes. For a 32-byte digest that is 4*11+1 = 45. Then 44
// characters are written, and stripping one '=' leaves 43, the length Authorize demands of a
// challenge.
std::string FakeOAuthServer::S256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(written));
    while (!text.empty() && text.back() == '=') text.pop_back();
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

// Only plain http on a loopback host followed by a port is accepted; https or a URI without ":"
// after the host is refused.
bool FakeOAuthServer::IsLoopbackHttp(const std::string& uri) {
    for (const char* prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
        if (uri.rfind(prefix, 0) == 0) return true;
    return false;
}

void FakeOAuthServer::Refuse(httplib::Response& response, int status, const std::string& text) {
    response.status = status;
    response.set_content(text, "text/plain");
}

void FakeOAuthServer::JsonError(httplib::Response& response, int status, const std::string& error) {
    response.status = status;
    response.set_content("{\"error\":\"" + error + "\"}", "application/json");
}

void FakeOAuthServer::Log(const httplib::Request& request, std::string data) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back({request.method, request.path, std::move(data), request.get_header_value("Content-Type")});
}

void FakeOAuthServer::Authorize(const httplib::Request& request, httplib::Response& response) {
    const auto mark = request.target.find('?');
    // Logged before any check, so refused requests show in Requests() too.
    Log(request, mark == std::string::npos ? std::string() : request.target.substr(mark + 1));
    const std::string redirectUri = request.get_param_value("redirect_uri");
    const std::string state = request.get_param_value("state");
    // The checks run in this order; the first that fails answers a plain-text 400, and no code is
    // issued.
    if (request.get_param_value("response_type") != "code") return Refuse(response, 400, "bad response_type");
    if (request.get_param_value("client_id") != m_options.clientId) return Refuse(response, 400, "bad client_id");
    if (!IsLoopbackHttp(redirectUri)) return Refuse(response, 400, "bad redirect_uri");
    if (state.empty()) return Refuse(response, 400, "no state");
    if (request.get_param_value("code_challenge_method") != "S256") return Refuse(response, 400, "not S256");
    const std::string challenge = request.get_param_value("code_challenge");
    if (challenge.size() != 43) return Refuse(response, 400, "bad code_challenge");

    std::lock_guard<std::mutex> lock(m_mutex);
    // The redirect URI gets "?" appended directly, so one that already has a query would end up
    // with two.
    std::string location = redirectUri + "?";
    switch (m_authorizeMode) {
        case TAuthorizeMode::Deny:
            location += "error=access_denied";
            // The description is appended as given, without encoding, so a test can put any raw
            // text into the redirect.
            if (m_denyDescription) location += "&error_description=" + *m_denyDescription;
            location += "&state=" + state;
            break;
        case TAuthorizeMode::WrongState:
        case TAuthorizeMode::Grant: {
            // Codes are numbered by how many were issued before, e.g. "CODE-secret-1" first. The
            // grant keeps the client, redirect URI and challenge for the token call.
            const std::string code = "CODE-secret-" + std::to_string(m_codesIssued.size() + 1);
            m_codesIssued.push_back(code);
            m_grants[code] = {m_options.clientId, redirectUri, challenge};
            location += "code=" + code + "&state=";
            // WrongState appends "0", so the returned state never equals the one the client sent.
            location += m_authorizeMode == TAuthorizeMode::Grant ? state : state + "0";
            break;
        }
    }
    response.status = 302;
    response.set_header("Location", location);
    // cpp-httplib's client hands the Location header over decoded; the body keeps it as sent.
    response.set_content(location, "text/plain");
}

void FakeOAuthServer::SetBeforeTokenAnswer(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_beforeTokenAnswer = std::move(hook);
}

void FakeOAuthServer::Token(const httplib::Request& request, httplib::Response& response) {
    Log(request, request.body);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_beforeTokenAnswer;
    }
    if (hook) hook();
    if (request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        return Refuse(response, 400, "not a form");
    if (request.get_param_value("client_id") != m_options.clientId) return JsonError(response, 401, "invalid_client");
    // The client secret is only checked when one is configured.
    if (!m_options.clientSecret.empty() && request.get_param_value("client_secret") != m_options.clientSecret)
        return JsonError(response, 401, "invalid_client");

    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string grantType = request.get_param_value("grant_type");
    bool issueRefresh = false;
    if (grantType == "authorization_code") {
        const std::string verifier = request.get_param_value("code_verifier");
        // The verifier is remembered even when the exchange then fails, so it still counts among
        // SecretStrings.
        if (!verifier.empty()) m_verifiers.push_back(verifier);
        const auto grant = m_grants.find(request.get_param_value("code"));
        if (grant == m_grants.end()) return JsonError(response, 400, "invalid_grant");
        const TGrant expected = grant->second;
        // The code is erased before the other checks, so a failed exchange also uses it up and any
        // replay gets invalid_grant.
        m_grants.erase(grant);  // single use, whatever follows
        if (request.get_param_value("redirect_uri") != expected.redirectUri || verifier.size() < 43 ||
            S256(verifier) != expected.challenge)
            return JsonError(response, 400, "invalid_grant");
        // Only a code exchange yields a refresh token; a refresh grant gets just a new access
        // token.
        issueRefresh = true;
    } else if (grantType == "refresh_token") {
        const std::string token = request.get_param_value("refresh_token");
        if (m_refuseRefresh ||
            std::find(m_refreshTokens.begin(), m_refreshTokens.end(), token) == m_refreshTokens.end())
            return JsonError(response, 400, "invalid_grant");
    } else {
        return JsonError(response, 400, "unsupported_grant_type");
    }

    // The token mode applies only after the grant was accepted, so even a Fail400 answer has
    // consumed the code.
    switch (m_tokenMode) {
        case TTokenMode::Fail400:
            return JsonError(response, 400, "invalid_grant");
        case TTokenMode::NoAccessToken:
            response.set_content("{\"token_type\":\"bearer\",\"expires_in\":14400}", "application/json");
            return;
        case TTokenMode::NotJson:
            response.set_content("<html>not json</html>", "text/html");
            return;
        case TTokenMode::Normal:
            break;
    }
    // Access tokens are numbered from 1 by the count issued so far. Refresh tokens count from the
    // ones added by AddRefreshToken too.
    const std::string accessToken = "AT-secret-" + std::to_string(m_accessTokens.size() + 1);
    m_accessTokens.push_back(accessToken);
    std::string body = "{\"access_token\":\"" + accessToken + "\",\"token_type\":\"bearer\",\"expires_in\":14400";
    if (issueRefresh) {
        const std::string refreshToken = "RT-secret-" + std::to_string(m_refreshTokens.size() + 1);
        m_refreshTokens.push_back(refreshToken);
        body += ",\"refresh_token\":\"" + refreshToken + "\"";
    }
    body += ",\"scope\":\"" + std::string("files") + "\"}";
    response.set_content(body, "application/json");
}

void FakeBrowser::Open(const std::string& url) {
    // A second Open first waits for the previous walk, so at most one thread runs; the thread uses
    // this, so the browser must be joined before it is destroyed.
    Join();
    m_opened.fetch_add(1);
    m_thread = std::thread([this, url] {
        TPage authorize = Get(url);
        TPage page;
        // Without a 302 carrying a Location, the page gets an error that names the status, body
        // and transport error, and no second request is made.
        if (authorize.status != 302 || authorize.location.empty()) {
            page.error = "no redirect from the authorisation address: " + std::to_string(authorize.status) + " " +
                         authorize.body + authorize.error;
        } else {
            if (BeforeRedirect) BeforeRedirect(Origin(authorize.location));
            page = Get(authorize.location);
        }
        // Both answers are stored together at the end, so readers see either none or both of one
        // walk.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_authorize = std::move(authorize);
        m_page = std::move(page);
    });
}

void FakeBrowser::Join() {
    if (m_thread.joinable()) m_thread.join();
}

FakeBrowser::TPage FakeBrowser::Page() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_page;
}

FakeBrowser::TPage FakeBrowser::AuthorizeAnswer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_authorize;
}

FakeBrowser::TPage FakeBrowser::Get(const std::string& url) {
    TPage page;
    const std::string origin = Origin(url);
    std::string target = url.substr(origin.size());
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    httplib::Client client(origin);
    // URL encoding is off so the target goes out exactly as written. Redirects are not followed,
    // so the 302 itself is seen. Certificate checks are off, so the untrusted certificate is
    // accepted.
    client.set_url_encode(false);
    client.set_follow_location(false);
    client.enable_server_certificate_verification(false);
    // A machine without a hosts file may not resolve "localhost"; a browser knows it anyway.
    client.set_hostname_addr_map({{"localhost", "127.0.0.1"}});
    client.set_connection_timeout(10);
    client.set_read_timeout(30);
    auto result = client.Get(target.c_str());
    if (!result) {
        page.error = "GET failed: " + httplib::to_string(result.error());
        return page;
    }
    page.status = result->status;
    page.contentType = result->get_header_value("Content-Type");
    page.body = result->body;
    page.location = result->get_header_value("Location");
    // The fake service repeats the Location in the body as it was sent (see Authorize).
    if (page.status == 302 && page.body.rfind("http", 0) == 0) page.location = page.body;
    return page;
}

// The origin ends at the first '/', '?' or '#' after "://". A URL without "://" is returned whole,
// and so is one with no such character.
std::string FakeBrowser::Origin(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto slash = url.find_first_of("/?#", scheme + 3);
    return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace qv::test
