// qv_fake_cloud: the cloud services for the end-to-end test of the real program, in a process of
// their own: the fake Google Drive and the fake Dropbox with their OAuth2 services, on 127.0.0.1
// over HTTPS with the test certificates.
//
//   qv_fake_cloud serve FOLDER
//       Starts the services and writes into FOLDER:
//         ca.pem     the test CA, the only one the program is to trust
//         cloud.ini  a [Cloud] section for the program's settings.ini that points it at them
//       then prints "ready" and serves until its standard input closes or it gets SIGTERM.
//       Commands on standard input, one a line, each answered on standard output:
//         list                       "google <path> size=<n>" / "dropbox <path> size=<n>" for
//                                    every file of the two drives, then "end"
//         get google|dropbox PATH OUT  writes the file's bytes to OUT; answers "ok" or "missing"
//         listed google|dropbox      "listed <n>": how many listings of a folder's files the
//                                    service has answered so far (a program's list of remote
//                                    databases ends with one)
//
//   qv_fake_cloud browse URL
//       The test's web browser: GETs the authorisation address and follows its one redirect to
//       the program's loopback listener, as a person who agrees would. Status 0 when the
//       listener answered 200.

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/FakeDropbox.h"
#include "tests/support/FakeGoogleDrive.h"
#include "tests/support/FakeOAuthServer.h"
#include "tests/support/TestCertificates.h"

namespace {

using qv::test::FakeBrowser;
using qv::test::FakeDropbox;
using qv::test::FakeGoogleDrive;
using qv::test::FakeOAuthServer;

volatile std::sig_atomic_t g_stop = 0;

void Stop(int) { g_stop = 1; }

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    return static_cast<bool>(out);
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class TFakeCloud final {
public:
    TFakeCloud()
        : m_googleAuth(GoogleAuthOptions()),
          m_google(FakeGoogleDrive::TTls::Trusted),
          m_dropboxAuth(DropboxAuthOptions()),
          m_dropbox(DropboxOptions()) {
        // Only what the program got through the browser opens the drives.
        m_google.SetTokenCheck([this](const std::string& token) { return m_googleAuth.IsIssuedAccessToken(token); });
        m_dropbox.SetTokenValidator([this](const std::string& token) { return m_dropboxAuth.IsIssuedAccessToken(token); });
    }

    /// The settings section that points the program at the fakes.
    std::string CloudSection(const std::string& caFile) const {
        std::string text = "[Cloud]\n";
        const auto line = [&text](const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; };
        line("GoogleClientId", m_googleAuth.ClientId());
        line("GoogleClientSecret", m_googleAuth.ClientSecret());
        line("GoogleOAuthUrl", m_googleAuth.Url("/o/oauth2"));
        line("GoogleTokenUrl", m_googleAuth.Url());
        line("GoogleApiUrl", m_google.ApiUrl());
        line("DropboxClientId", m_dropboxAuth.ClientId());
        line("DropboxOAuthUrl", m_dropboxAuth.Url("/oauth2"));
        line("DropboxTokenUrl", m_dropboxAuth.Url("/oauth2"));
        line("DropboxApiUrl", m_dropbox.ApiUrl());
        line("DropboxContentUrl", m_dropbox.ContentUrl());
        line("CABundle", caFile);
        // Any free port: several runs may share the machine.
        line("RedirectPort", "0");
        return text;
    }

    void List(std::ostream& out) const {
        for (const auto& file : m_google.Files()) {
            if (file.IsFolder() || file.explicitlyTrashed) continue;
            const std::string path = PathOf(file.id);
            if (!path.empty()) out << "google " << path << " size=" << file.content.size() << "\n";
        }
        for (const auto& entry : m_dropbox.Entries())
            if (!entry.folder && !entry.deleted)
                out << "dropbox " << entry.pathDisplay << " size=" << entry.bytes.size() << "\n";
        out << "end" << std::endl;
    }

    std::size_t Listed(const std::string& service) const {
        std::size_t count = 0;
        if (service == "google") {
            // The children of a folder: a q without a name.
            for (const auto& request : m_google.Requests(qv::test::TGoogleRoute::List))
                if (request.status == 200 && request.Param("q").starts_with("'")) ++count;
        } else if (service == "dropbox") {
            for (const auto& request : m_dropbox.RequestsTo(FakeDropbox::kListFolder))
                if (request.status == 200) ++count;
        }
        return count;
    }

    std::optional<std::string> Read(const std::string& service, const std::string& path) const {
        if (service == "google") return m_google.ReadFile(path);
        if (service == "dropbox") return m_dropbox.FileBytes(path);
        return std::nullopt;
    }

private:
    static FakeOAuthServer::TOptions GoogleAuthOptions() {
        FakeOAuthServer::TOptions options;
        options.authorizePath = "/o/oauth2/auth";
        options.tokenPath = "/token";
        options.clientId = "google-client-id";
        options.clientSecret = "google-client-secret";
        options.tls = FakeOAuthServer::TTls::Trusted;
        return options;
    }

    static FakeOAuthServer::TOptions DropboxAuthOptions() {
        FakeOAuthServer::TOptions options;
        options.authorizePath = "/oauth2/authorize";
        options.tokenPath = "/oauth2/token";
        options.clientId = "dropbox-client-id";
        options.tls = FakeOAuthServer::TTls::Trusted;
        return options;
    }

    static FakeDropbox::TOptions DropboxOptions() {
        FakeDropbox::TOptions options;
        options.tls = FakeDropbox::TTls::Trusted;
        return options;
    }

    /// The path below the root of an untrashed file, "" when a folder above it is trashed.
    std::string PathOf(const std::string& id) const {
        std::string path;
        std::string current = id;
        while (!current.empty() && current != m_google.RootId()) {
            const auto file = m_google.File(current);
            if (!file || file->explicitlyTrashed) return "";
            path = path.empty() ? file->name : file->name + "/" + path;
            current = file->parent;
        }
        return path;
    }

    FakeOAuthServer m_googleAuth;
    FakeGoogleDrive m_google;
    FakeOAuthServer m_dropboxAuth;
    FakeDropbox m_dropbox;
};

void Answer(TFakeCloud& cloud, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "list") {
        cloud.List(std::cout);
    } else if (command == "get") {
        std::string service, path, out;
        words >> service >> path >> out;
        const auto bytes = cloud.Read(service, path);
        std::cout << (bytes && WriteFile(out, *bytes) ? "ok" : "missing") << std::endl;
    } else if (command == "listed") {
        std::string service;
        words >> service;
        std::cout << "listed " << cloud.Listed(service) << std::endl;
    } else if (!command.empty()) {
        std::cout << "unknown command " << command << std::endl;
    }
}

int Serve(const std::string& folder) {
    std::signal(SIGTERM, Stop);
    std::signal(SIGINT, Stop);
    std::signal(SIGPIPE, SIG_IGN);
    TFakeCloud cloud;
    const std::string caFile = folder + "/ca.pem";
    if (!WriteFile(caFile, ReadWhole(qv::test::TestCertificates::Get().caBundle)) ||
        !WriteFile(folder + "/cloud.ini", cloud.CloudSection(caFile))) {
        std::cerr << "qv_fake_cloud: cannot write into " << folder << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    std::string pending;
    while (g_stop == 0) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // A short timeout, so that a SIGTERM between two polls ends the loop soon.
        if (::poll(&input, 1, 200) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            Answer(cloud, line);
        }
    }
    return 0;
}

int Browse(const std::string& url) {
    FakeBrowser browser;
    browser.Open(url);
    browser.Join();
    const FakeBrowser::TPage page = browser.Page();
    std::cerr << "qv_fake_cloud browse: listener answered " << page.status << page.error << "\n";
    return page.status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc == 3 ? argv[1] : "";
        if (mode == "serve") return Serve(argv[2]);
        if (mode == "browse") return Browse(argv[2]);
        std::cerr << "usage: qv_fake_cloud serve FOLDER | qv_fake_cloud browse URL\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "qv_fake_cloud: " << e.what() << "\n";
        return 1;
    }
}
