#include "sync/OAuth2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/HttpMessage.h"
#include "net/SSLUtils.h"
#include "tests/support/ConnectionFlood.h"
#include "tests/support/FakeOAuthServer.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/ThreadSafeClock.h"
#include "tests/support/WaitUntil.h"

namespace qv {
namespace {

using test::FakeBrowser;
using test::FakeOAuthServer;
using test::TRawClient;

std::string Text(const SecureString& text) {
    return std::string(text.View());
}

/// The answer page for an already HTML-escaped title and text.
std::string ExpectedPage(const std::string& title, const std::string& text) {
    return "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<style>body {font-family:Arial,Verdana,sans-serif; font-size: 18px; color: #333; background-color:#444; "
           "padding:2em}h1 { font-size:120%; font-weight:bold; margin-top:0}.win {margin-left:auto; "
           "margin-right:auto; max-width:80%; width: 40em; background-color:#fff; padding:1.5em}</style>"
           "<title>" +
           title + "</title></head><body><div class=\"win\"><h1>" + title + "</h1>" + text +
           "</div></body></html>";
}

/// Counts OnComplete and notes what the client held when it fired.
class Completions final {
public:
    void Attach(TOAuth2& client) {
        client.OnComplete = [this](TOAuth2& sender) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
            m_answeredFirst = sender.Server() != nullptr && sender.Server()->Handled() &&
                              (!sender.AccessToken().empty() || !sender.Error().empty());
            m_changed.notify_all();
        };
    }
    /// Waits for the first completion (a generous bound that only a broken build reaches).
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_count > 0; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }
    /// The answer (tokens or error, Handled) was in place when OnComplete fired.
    bool AnsweredFirst() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answeredFirst;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    bool m_answeredFirst = false;
};

class OAuth2Test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(InitSSLUtils()); }

    /// A client of service on a free redirect port, opened through the fake browser.
    void Configure(TOAuth2& client, const FakeOAuthServer& service) {
        client.BaseUrl = service.Url();
        client.ClientId = service.ClientId();
        client.ClientSecret = std::string_view(service.ClientSecret());
        client.RedirectPort = "0";
        client.ServiceName = "Dropbox";
        client.AppName = "Quorvane";
        client.OnOpenUrl = m_browser.Opener();
        m_completions.Attach(client);
    }

    /// The browser is not started: the authorisation address is kept in url for the test to
    /// follow itself.
    static void KeepAuthorizeUrl(TOAuth2& client, std::string& url) {
        client.OnOpenUrl = [&url](TOAuth2&, const std::string& address) {
            url = address;
            return true;
        };
    }

    /// Authorize without starting the browser, and the authorisation address asked for as the
    /// browser would: the service's redirect to the listener, which the test then follows itself;
    /// "" after a failure.
    std::string AuthorizeUpToTheRedirect(TOAuth2& client, const FakeOAuthServer& service) {
        Configure(client, service);
        std::string authorizeUrl;
        KeepAuthorizeUrl(client, authorizeUrl);
        const bool started = client.Authorize();
        client.OnOpenUrl = nullptr;
        if (!started) {
            ADD_FAILURE() << "Authorize gave up";
            return {};
        }
        const FakeBrowser::TPage authorize = FakeBrowser::Get(authorizeUrl);
        EXPECT_EQ(authorize.status, 302) << authorize.body << authorize.error;
        return authorize.status == 302 ? authorize.location : std::string();
    }

    /// What the browser asks the listener for when it follows the redirect to location.
    static std::string ListenerTarget(const std::string& location) {
        return location.substr(FakeBrowser::Origin(location).size());
    }

    /// Authorize, the browser's round trip and the completion.
    void RunFlow(TOAuth2& client) {
        ASSERT_TRUE(client.Authorize());
        m_browser.Join();
        ASSERT_TRUE(m_completions.Wait()) << m_browser.Page().error;
        EXPECT_TRUE(m_completions.AnsweredFirst());
    }

    /// No token, code, secret or verifier of this flow in text.
    void ExpectNoSecret(const FakeOAuthServer& service, const TOAuth2& client, const std::string& text) {
        EXPECT_EQ(service.FindSecretIn(text), "") << text;
        if (!client.CodeVerifier().empty()) {
            EXPECT_EQ(text.find(client.CodeVerifier().View()), std::string::npos) << text;
        }
    }

    FakeBrowser m_browser;
    Completions m_completions;
};

TEST(EncodeUrlElement, EscapesControlsHighBytesAndTheReservedSet) {
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"id with+/&=", "id%20with%2B%2F%26%3D"},
        {"#%&+/:;<=>?@[]^{|}\"\\`", "%23%25%26%2B%2F%3A%3B%3C%3D%3E%3F%40%5B%5D%5E%7B%7C%7D%22%5C%60"},
        {"AZaz09-._~!$'()*,", "AZaz09-._~!$'()*,"},
        {std::string("\x00\x1f !\x7e\x7f", 6) + "\xc3\xa9", "%00%1F%20!~%7F%C3%A9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeUrlElement(c.text), c.encoded) << c.text;
}

TEST_F(OAuth2Test, CodeFlowFromAuthorisationToTokens) {
    FakeOAuthServer::TOptions options;
    options.clientId = "id with+/&=";
    options.clientSecret = "CS-secret-1";
    FakeOAuthServer service(options);
    TOAuth2 client;
    Configure(client, service);
    client.Scope = "https://x/auth/drive.file a&b";
    client.AppName = "Q&A \"vault\"";
    std::string openedUrl;
    client.OnOpenUrl = [&](TOAuth2&, const std::string& url) {
        openedUrl = url;
        m_browser.Open(url);
        return true;
    };
    RunFlow(client);
    const std::string redirectUri = client.RedirectUri();

    // The authorisation address: the standard items in order, then the PKCE items.
    const std::string state = client.State();
    const std::string verifier(client.CodeVerifier().View());
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const std::string port = std::to_string(client.Server()->BoundPort());
    EXPECT_EQ(redirectUri, "http://127.0.0.1:" + port);
    const std::string query = "response_type=code&client_id=id%20with%2B%2F%26%3D&state=" + state +
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                              "&scope=https%3A%2F%2Fx%2Fauth%2Fdrive.file%20a%26b&code_challenge=" +
                              FakeOAuthServer::S256(verifier) + "&code_challenge_method=S256";
    EXPECT_EQ(service.LastAuthorizeQuery(), query);
    EXPECT_EQ(openedUrl, service.Url("/authorize?") + query);

    // The code exchanged for both tokens, with the secret, the redirect address and the verifier.
    EXPECT_EQ(client.Error(), "");
    EXPECT_EQ(Text(client.AccessToken()), "AT-secret-1");
    EXPECT_EQ(Text(client.RefreshToken()), "RT-secret-1");
    const auto tokenRequests = service.TokenRequests();
    ASSERT_EQ(tokenRequests.size(), 1u);
    EXPECT_EQ(tokenRequests[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(tokenRequests[0].data,
              "grant_type=authorization_code&client_id=id%20with%2B%2F%26%3D&client_secret=CS-secret-1"
              "&code=CODE-secret-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                  port + "&code_verifier=" + verifier);

    const FakeBrowser::TPage page = m_browser.Page();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html");
    EXPECT_EQ(page.body, ExpectedPage("Dropbox: Authorization complete",
                                      "Please close this window and return to the Q&amp;A &quot;vault&quot; application."));

    client.StopServer();
    EXPECT_EQ(client.Server(), nullptr);
    EXPECT_EQ(m_completions.Count(), 1);
    EXPECT_EQ(FakeBrowser::Get(redirectUri + "/").status, 0) << "the listener still answers";
}

TEST_F(OAuth2Test, PageTitleWithoutServiceNameAndWithoutScopeOrSecret) {
    FakeOAuthServer service;
    TOAuth2 client;
    Configure(client, service);
    client.ServiceName.clear();
    client.AuthorizeParams = "token_access_type=offline";
    RunFlow(client);

    const std::string query = service.LastAuthorizeQuery();
    const std::string tail = "&code_challenge_method=S256&token_access_type=offline";
    EXPECT_EQ(query.find("scope="), std::string::npos) << query;
    EXPECT_EQ(query.substr(query.size() - std::min(query.size(), tail.size())), tail) << query;
    ASSERT_EQ(service.TokenRequests().size(), 1u);
    EXPECT_EQ(service.TokenRequests()[0].data.find("client_secret"), std::string::npos);
    EXPECT_EQ(m_browser.Page().body,
              ExpectedPage("Authorization complete", "Please close this window and return to the Quorvane application."));
}

TEST_F(OAuth2Test, ProbeBeforeTheRedirectWaitsAndRequestsAfterTheAnswerGetPlainText) {
    FakeOAuthServer service;
    TOAuth2 client;
    Configure(client, service);
    std::optional<FakeBrowser::TPage> probe;
    bool handledAtProbe = true;
    m_browser.BeforeRedirect = [&](const std::string& origin) {
        probe = FakeBrowser::Get(origin + "/favicon.ico");
        handledAtProbe = client.Server()->Handled();
    };
    RunFlow(client);

    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->status, 404);
    EXPECT_FALSE(handledAtProbe);
    EXPECT_EQ(m_browser.Page().status, 200);
    EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());

    // Anything after the answer: the same plain text, even a redirect with a good state.
    for (const std::string& path : std::vector<std::string>{"/favicon.ico", "/?code=CODE-secret-1&state=" + client.State()}) {
        const FakeBrowser::TPage again = FakeBrowser::Get(client.RedirectUri() + path);
        EXPECT_EQ(again.status, 500) << path;
        EXPECT_EQ(again.contentType, "text/plain") << path;
        EXPECT_EQ(again.body, "Please close this window and return to the Quorvane application.") << path;
    }
    client.StopServer();  // waits for the listener's threads, so a late OnComplete would have fired
    EXPECT_EQ(m_completions.Count(), 1);
    EXPECT_EQ(service.TokenRequests().size(), 1u);
}

// Any local program, or a web page, can send the listener a request. One that does not carry the
// state of this authorisation is answered like any probe and changes nothing.
TEST_F(OAuth2Test, RedirectsWithAForeignStateAreProbesAndTheWaitGoesOn) {
    FakeOAuthServer service;
    TOAuth2 client;
    Configure(client, service);
    const std::vector<std::string> forged{"/?code=CODE-forged&state=forged", "/?error=access_denied&state=forged",
                                          "/?code=CODE-forged", "/?error=access_denied&error_description=x"};
    std::vector<FakeBrowser::TPage> probes;
    std::string rawProbe;
    bool rawProbeClosed = false;
    bool handledAtProbe = true;
    m_browser.BeforeRedirect = [&](const std::string& origin) {
        for (const std::string& path : forged) probes.push_back(FakeBrowser::Get(origin + path));
        // Every answer ends its connection: no worker waits for a next request.
        TRawClient raw(client.Server()->BoundPort());
        raw.Send("GET /?code=CODE-forged&state=forged HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        rawProbe = raw.ReadToClose(rawProbeClosed);
        handledAtProbe = client.Server()->Handled();
    };
    RunFlow(client);

    ASSERT_EQ(probes.size(), forged.size());
    for (std::size_t i = 0; i < forged.size(); ++i) EXPECT_EQ(probes[i].status, 404) << forged[i];
    EXPECT_EQ(rawProbe.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << rawProbe;
    EXPECT_EQ(test::HeaderValue(rawProbe, "Connection"), "close");
    EXPECT_TRUE(rawProbeClosed);
    EXPECT_FALSE(handledAtProbe);
    EXPECT_EQ(m_browser.Page().status, 200);
    EXPECT_EQ(client.Error(), "");
    EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
    client.StopServer();
    EXPECT_EQ(m_completions.Count(), 1);
    EXPECT_EQ(service.TokenRequests().size(), 1u);
}

// More connections that never finish their request than the listener has workers: each is given
// up within the head time-out, and the browser's redirect is answered.
TEST_F(OAuth2Test, SlowConnectionsDoNotKeepTheRedirectWaiting) {
    FakeOAuthServer service;
    TOAuth2 client;
    Configure(client, service);
    client.RedirectHeadTimeout = 200;
    std::string authorizeUrl;
    KeepAuthorizeUrl(client, authorizeUrl);
    ASSERT_TRUE(client.Authorize());
    const int port = client.Server()->BoundPort();
    // Enough heads that never end to take every worker, then lines that never end, which wait
    // parked for a worker.
    std::vector<std::unique_ptr<TRawClient>> slow;
    for (int i = 0; i < client.Server()->MaxThreads() + 20; ++i) {
        slow.push_back(std::make_unique<TRawClient>(port));
        slow.back()->Send(i < client.Server()->MaxThreads() ? "GET /?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
                                                            : "GET /?state=x HT");
    }

    const FakeBrowser::TPage authorize = FakeBrowser::Get(authorizeUrl);
    ASSERT_EQ(authorize.status, 302) << authorize.error;
    const FakeBrowser::TPage page = FakeBrowser::Get(authorize.location);
    EXPECT_EQ(page.status, 200) << page.error;
    ASSERT_TRUE(m_completions.Wait());
    EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
    for (const auto& connection : slow) {
        bool closed = false;
        connection->ReadToClose(closed);
        EXPECT_TRUE(closed);
    }
}

// A redirect has no body. As many connections as the listener has workers announce one and send
// nothing more: each is refused at once, without waiting for the body, and the browser's redirect
// still completes. A redirect of this authorisation that announces a body is refused as well.
TEST_F(OAuth2Test, RequestsAnnouncingABodyAreRefusedAtOnceAndTheRedirectCompletes) {
    FakeOAuthServer service;
    TOAuth2 client;
    const std::string location = AuthorizeUpToTheRedirect(client, service);
    ASSERT_FALSE(location.empty());
    const int port = client.Server()->BoundPort();
    const std::string target = ListenerTarget(location);

    // Enough heads that announce a body and send none to take every worker, then the other ways
    // of announcing one.
    const std::string stall = "POST /?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n";
    std::vector<std::string> heads(static_cast<std::size_t>(client.Server()->MaxThreads()), stall);
    heads.push_back("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // No interim 100 Continue either: the body would only be refused.
    heads.push_back("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    heads.push_back("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\n");
    std::vector<std::unique_ptr<TRawClient>> stalled;
    for (const std::string& head : heads) {
        stalled.push_back(std::make_unique<TRawClient>(port));
        stalled.back()->Send(head);
    }

    const FakeBrowser::TPage page = FakeBrowser::Get(location);
    ASSERT_EQ(page.status, 200) << page.error;
    ASSERT_TRUE(m_completions.Wait());
    EXPECT_EQ(client.Error(), "");
    EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
    EXPECT_EQ(service.TokenRequests().size(), 1u);

    for (std::size_t i = 0; i < stalled.size(); ++i) {
        const std::string label = heads[i].substr(0, heads[i].find("\r\n\r\n"));
        bool closed = false;
        const std::string answer = stalled[i]->ReadToClose(closed, 5000);
        EXPECT_TRUE(closed) << label;
        EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << label << "\n" << answer;
        EXPECT_EQ(answer.find("\r\n\r\n"), answer.rfind("\r\n\r\n")) << "one answer only: " << label;
        if (::testing::Test::HasFailure()) break;
    }
}

// Under the usual limit of 1,024 descriptors another program holds 1,100 idle connections to the
// listener and opens each again as soon as it is closed: the listener keeps what it holds well
// below the limit, so the browser's requests and the code exchange still get descriptors, and the
// sign-in completes.
TEST_F(OAuth2Test, SignInCompletesBehindIdleConnectionsThatReopen) {
    constexpr int kIdle = 1100;
    test::ScopedOpenFileLimit limit(1024);
    if (!limit.Lowered() || limit.Hard() < kIdle + 64) GTEST_SKIP() << "needs a hard limit of " << kIdle + 64;
    FakeOAuthServer service;
    TOAuth2 client;
    Configure(client, service);
    std::string authorizeUrl;
    KeepAuthorizeUrl(client, authorizeUrl);
    ASSERT_TRUE(client.Authorize());
    test::ConnectionFlood flood(client.Server()->BoundPort(), kIdle);
    // Every one has connected, and the listener has closed some that were opened again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (flood.Connects() < kIdle + 100 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(flood.Connects(), kIdle + 100);

    const FakeBrowser::TPage authorize = FakeBrowser::Get(authorizeUrl);
    ASSERT_EQ(authorize.status, 302) << authorize.error;
    const FakeBrowser::TPage page = FakeBrowser::Get(authorize.location);
    ASSERT_EQ(page.status, 200) << page.error << page.body;
    ASSERT_TRUE(m_completions.Wait());
    EXPECT_EQ(client.Error(), "");
    EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
    flood.Stop();
    client.StopServer();
}

// Under the usual limit of 1,024 descriptors another program keeps every worker of the listener
// busy with a head that never ends, and opens twice as many connections as the listener holds that
// send a request line and close at once. Each of those is dropped as soon as its peer has gone,
// without a worker, so the browser's redirect still finds room and is answered once a worker is
// free.
TEST_F(OAuth2Test, SignInCompletesBehindConnectionsThatCloseAtOnce) {
    test::ScopedOpenFileLimit limit(1024);
    if (!limit.Lowered()) GTEST_SKIP() << "cannot lower the open-file limit";
    test::ScopedThreadSafeClock clock;  // frozen: the heads that never end hold their workers
    FakeOAuthServer service;
    TOAuth2 client;
    const std::string location = AuthorizeUpToTheRedirect(client, service);
    ASSERT_FALSE(location.empty());
    TWebServer& listener = *client.Server();
    const int port = listener.BoundPort();
    ASSERT_EQ(listener.ConnectionLimit(), 512);
    std::vector<std::unique_ptr<TRawClient>> holders;
    for (int i = 0; i < listener.MaxThreads(); ++i) {
        holders.push_back(std::make_unique<TRawClient>(port));
        holders.back()->Send("GET /?state=x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
    const auto held = [&] { return static_cast<std::size_t>(listener.ConnectionCount()); };
    ASSERT_TRUE(test::WaitUntil([&] { return held() == holders.size(); })) << held();
    for (int i = 0; i < 2 * listener.ConnectionLimit(); ++i) {
        TRawClient gone(port);
        gone.Send("GET / HTTP/1.1\r\n");
    }
    EXPECT_TRUE(test::WaitUntil([&] { return held() == holders.size(); })) << held() << " held";

    TRawClient browser(port);
    browser.Send("GET " + ListenerTarget(location) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(test::WaitUntil([&] { return held() == holders.size() + 1; })) << held() << " held";
    // The heads run out of time and free their workers.
    clock.clock.Advance(static_cast<std::uint32_t>(client.RedirectHeadTimeout) + 1);
    const std::string answer = browser.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    ASSERT_TRUE(m_completions.Wait());
    EXPECT_EQ(client.Error(), "");
    EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
    client.StopServer();
}

// The tokens are what the user waits for; a browser tab closed while the code is exchanged must
// not leave the drive waiting.
TEST_F(OAuth2Test, BrowserLeavingDuringTheExchangeStillCompletes) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        FakeOAuthServer service;
        Completions completions;
        TOAuth2 client;
        const std::string location = AuthorizeUpToTheRedirect(client, service);
        ASSERT_FALSE(location.empty());
        completions.Attach(client);

        std::promise<void> asked;
        std::promise<void> left;
        std::shared_future<void> hasLeft = left.get_future().share();
        service.SetBeforeTokenAnswer([&asked, hasLeft] {
            asked.set_value();
            hasLeft.wait();
        });
        TRawClient browser(client.Server()->BoundPort());
        browser.Send("GET " + ListenerTarget(location) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        browser.Close(reset);
        left.set_value();

        ASSERT_TRUE(completions.Wait());
        EXPECT_EQ(client.Error(), "");
        EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
        client.StopServer();
        EXPECT_EQ(completions.Count(), 1);
    }
}

TEST_F(OAuth2Test, RedirectsArrivingTogetherAreAnsweredOnce) {
    FakeOAuthServer service;
    TOAuth2 client;
    const std::string location = AuthorizeUpToTheRedirect(client, service);
    ASSERT_FALSE(location.empty());

    constexpr int kTabs = 6;
    std::vector<FakeBrowser::TPage> pages(kTabs);
    std::vector<std::thread> tabs;
    for (int i = 0; i < kTabs; ++i)
        tabs.emplace_back([&, i] { pages[static_cast<std::size_t>(i)] = FakeBrowser::Get(location); });
    for (std::thread& tab : tabs) tab.join();
    ASSERT_TRUE(m_completions.Wait());
    client.StopServer();

    int complete = 0;
    int plain = 0;
    for (const FakeBrowser::TPage& page : pages) {
        if (page.status == 200 && page.contentType == "text/html") ++complete;
        if (page.status == 500 && page.contentType == "text/plain") ++plain;
    }
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(plain, kTabs - 1);
    EXPECT_EQ(m_completions.Count(), 1);
    EXPECT_EQ(service.TokenRequests().size(), 1u);
    EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
}

TEST_F(OAuth2Test, FailedRedirectsShowTheErrorPageAndSetError) {
    const std::string tokenFailure = "Failed to get OAuth2 access token from @TOKEN@\r\n";
    const struct {
        const char* name;
        std::function<void(FakeOAuthServer&, TOAuth2&)> arrange;
        /// The text on the page and after "Authorization error: " (@TOKEN@: the token address).
        std::string text;
    } cases[] = {
        {"denied without a description", [](FakeOAuthServer& s, TOAuth2&) { s.SetDeny(); }, "Access denied."},
        {"denied with an encoded description",
         [](FakeOAuthServer& s, TOAuth2&) { s.SetDeny("The+user%20said%3A+%22no%22+%26+left"); },
         "The user said: \"no\" & left"},
        {"denied with a doubly encoded description",
         [](FakeOAuthServer& s, TOAuth2&) { s.SetDeny("100%2525+sure"); }, "100% sure"},
        {"denied with a description longer than a message shows",
         [](FakeOAuthServer& s, TOAuth2&) { s.SetDeny(std::string(5000, 'x')); }, std::string(400, 'x') + "..."},
        {"token endpoint 400",
         [](FakeOAuthServer& s, TOAuth2&) { s.SetTokenMode(FakeOAuthServer::TTokenMode::Fail400); },
         tokenFailure + "Bad Request (HTTP error: 400)\ninvalid_grant"},
        {"wrong client secret", [](FakeOAuthServer&, TOAuth2& c) { c.ClientSecret = "CS-secret-wrong"; },
         tokenFailure + "Unauthorized (HTTP error: 401)\ninvalid_client"},
        {"200 without access_token",
         [](FakeOAuthServer& s, TOAuth2&) { s.SetTokenMode(FakeOAuthServer::TTokenMode::NoAccessToken); },
         tokenFailure + "The service's answer holds no access token."},
        {"200 that is no JSON",
         [](FakeOAuthServer& s, TOAuth2&) { s.SetTokenMode(FakeOAuthServer::TTokenMode::NotJson); },
         tokenFailure + "The service's answer holds no access token."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuthServer::TOptions options;
        options.clientSecret = "CS-secret-1";
        FakeOAuthServer service(options);
        FakeBrowser browser;
        Completions completions;
        TOAuth2 client;
        Configure(client, service);
        client.OnOpenUrl = browser.Opener();
        completions.Attach(client);
        c.arrange(service, client);
        ASSERT_TRUE(client.Authorize());
        browser.Join();
        ASSERT_TRUE(completions.Wait()) << browser.Page().error;
        EXPECT_TRUE(completions.AnsweredFirst());
        client.StopServer();

        std::string text = c.text;
        if (const auto at = text.find("@TOKEN@"); at != std::string::npos) text.replace(at, 7, client.TokenAddress());
        EXPECT_EQ(client.Error(), "Authorization error: " + text);
        EXPECT_EQ(Text(client.AccessToken()), "");
        const FakeBrowser::TPage page = browser.Page();
        EXPECT_EQ(page.status, 500);
        EXPECT_EQ(page.contentType, "text/html");
        EXPECT_EQ(page.body, ExpectedPage("Dropbox: Authorization error", HtmlEncode(text)));
        EXPECT_EQ(completions.Count(), 1);
        ExpectNoSecret(service, client, client.Error());
        ExpectNoSecret(service, client, page.body);
        EXPECT_EQ(client.Error().find("CS-secret"), std::string::npos);
    }
}

TEST_F(OAuth2Test, TokenRequestVerifiesTheServiceCertificate) {
    const test::TestCertificates& certs = test::TestCertificates::Get();
    for (const auto tls : {FakeOAuthServer::TTls::Untrusted, FakeOAuthServer::TTls::Trusted}) {
        const bool trusted = tls == FakeOAuthServer::TTls::Trusted;
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        FakeOAuthServer::TOptions options;
        options.tls = tls;
        FakeOAuthServer service(options);
        FakeBrowser browser;
        Completions completions;
        TOAuth2 client;
        Configure(client, service);
        client.OnOpenUrl = browser.Opener();
        completions.Attach(client);
        client.CABundle = certs.caBundle;
        ASSERT_TRUE(client.Authorize());
        browser.Join();
        ASSERT_TRUE(completions.Wait()) << browser.Page().error;
        client.StopServer();

        if (trusted) {
            EXPECT_EQ(client.Error(), "");
            EXPECT_EQ(Text(client.AccessToken()), service.LastAccessToken());
        } else {
            const std::string prefix = "Authorization error: Failed to get OAuth2 access token from " +
                                       service.Url("/token") + "\r\nSSL error: ";
            EXPECT_EQ(client.Error().rfind(prefix, 0), 0u) << client.Error();
            EXPECT_EQ(Text(client.AccessToken()), "");
            EXPECT_TRUE(service.TokenRequests().empty());
            ExpectNoSecret(service, client, client.Error());
        }
    }
}

TEST_F(OAuth2Test, RefreshTradesTheRefreshTokenAndKeepsIt) {
    FakeOAuthServer service;
    service.AddRefreshToken("RT-secret-saved");
    TOAuth2 client;
    Configure(client, service);
    // The token endpoint may live elsewhere than the authorisation endpoint.
    client.BaseUrl = "http://127.0.0.1:9/unused";
    client.TokenBaseUrl = service.Url();

    // Without a refresh token: false at once, no request, and the old access token is gone.
    client.SetAccessToken("AT-stale");
    EXPECT_FALSE(client.RefreshAccessToken());
    EXPECT_EQ(Text(client.AccessToken()), "");
    EXPECT_TRUE(service.Requests().empty());

    client.SetRefreshToken("RT-secret-saved");
    ASSERT_TRUE(client.RefreshAccessToken());
    EXPECT_EQ(Text(client.AccessToken()), "AT-secret-1");
    EXPECT_EQ(Text(client.RefreshToken()), "RT-secret-saved");
    ASSERT_EQ(service.TokenRequests().size(), 1u);
    EXPECT_EQ(service.TokenRequests()[0].data,
              "grant_type=refresh_token&client_id=client-id-1&refresh_token=RT-secret-saved");

    // Refused (400 invalid_grant) or unknown: false, no exception, the refresh token stays.
    service.SetRefuseRefresh(true);
    EXPECT_FALSE(client.RefreshAccessToken());
    EXPECT_EQ(Text(client.AccessToken()), "");
    EXPECT_EQ(Text(client.RefreshToken()), "RT-secret-saved");
    service.SetRefuseRefresh(false);
    service.SetTokenMode(FakeOAuthServer::TTokenMode::NoAccessToken);
    EXPECT_FALSE(client.RefreshAccessToken());
    EXPECT_EQ(Text(client.AccessToken()), "");
    EXPECT_EQ(service.TokenRequests().size(), 3u);
}

TEST_F(OAuth2Test, AuthorizeFailuresStopTheListener) {
    FakeOAuthServer service;
    const struct {
        const char* name;
        std::function<bool(TOAuth2&, const std::string&)> opener;
        std::string inner;
    } cases[] = {
        {"unset", nullptr, "OnOpenUrl is not set."},
        {"throws", [](TOAuth2&, const std::string&) -> bool { throw Exception("No browser found."); },
         "No browser found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TOAuth2 client;
        Configure(client, service);
        client.OnOpenUrl = c.opener;
        try {
            client.Authorize();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to send OAuth2 request to " + service.Url("/authorize") + "\r\n" + c.inner);
            ExpectNoSecret(service, client, e.what());
        }
        EXPECT_EQ(client.Server(), nullptr);
    }

    // The browser step given up: false, and the listener no longer answers.
    TOAuth2 client;
    Configure(client, service);
    std::string redirectUri;
    client.OnOpenUrl = [&](TOAuth2& sender, const std::string&) {
        redirectUri = sender.RedirectUri();
        return false;
    };
    EXPECT_FALSE(client.Authorize());
    EXPECT_EQ(client.Server(), nullptr);
    ASSERT_FALSE(redirectUri.empty());
    EXPECT_EQ(FakeBrowser::Get(redirectUri + "/").status, 0);
    EXPECT_TRUE(service.Requests().empty());
}

TEST_F(OAuth2Test, APortInUseFailsInAuthorize) {
    FakeOAuthServer service;
    TOAuth2 holder;
    Configure(holder, service);
    holder.OnOpenUrl = [](TOAuth2&, const std::string&) { return true; };
    ASSERT_TRUE(holder.Authorize());

    TOAuth2 client;
    Configure(client, service);
    client.RedirectPort = std::to_string(holder.Server()->BoundPort());
    bool opened = false;
    client.OnOpenUrl = [&](TOAuth2&, const std::string&) { return opened = true; };
    EXPECT_THROW(client.Authorize(), ESynapseError);
    EXPECT_FALSE(opened);
    EXPECT_EQ(client.Server(), nullptr);
    EXPECT_TRUE(service.Requests().empty());
}

}  // namespace
}  // namespace qv
