#pragma once

// Certificates for the TLS tests, made once per test process by the openssl tool in a private
// temporary folder: a test CA, server certificates it signs (a good one for localhost, 127.0.0.1
// and ::1, one for another host, one whose only name is its subject CN, one whose DNS names are
// wrong but whose CN is right, and names that a host-name check must not be fooled by: a CN inside
// another attribute, wildcards that cover too much, a usable wildcard) and a server certificate
// from a second CA that nobody trusts. Keys are EC P-256 so that making them takes milliseconds;
// the certificates are valid for one day.
//
//     const auto& certs = qv::test::TestCertificates::Get();
//     httplib::SSLServer server(certs.good.cert.c_str(), certs.good.key.c_str());
//     sock.SSL().CABundle = certs.caBundle;
//
// A failure of the tool throws std::runtime_error with the command and its output, so the test
// that asked fails with the reason.

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace qv::test {

class TestCertificates final {
public:
    struct TServerFiles {
        /// The server's certificate (PEM), and its key (PEM, unencrypted).
        std::string cert;
        std::string key;
    };

    /// The one set of this process, made on first use; safe from several threads.
    static const TestCertificates& Get();

    /// The private folder that holds every file.
    std::string folder;
    /// The test CA's certificate: the bundle a client trusts.
    std::string caBundle;
    /// Host "localhost" and IPs 127.0.0.1 and ::1 (subjectAltName DNS:localhost, IP:127.0.0.1,
    /// IP:::1; CN localhost).
    TServerFiles good;
    /// Signed by the test CA for "wrong.example.invalid" only (DNS name and CN).
    TServerFiles wrongHost;
    /// Signed by the test CA, no subjectAltName, CN localhost.
    TServerFiles cnOnly;
    /// Signed by the test CA, DNS name "other.example.invalid", CN localhost.
    TServerFiles wrongDnsGoodCn;
    /// Signed by the test CA, no subjectAltName and no CN; its organisation is "x/CN=localhost".
    TServerFiles cnInOrganisation;
    /// Signed by the test CA; subjectAltName DNS:* only, CN localhost.
    TServerFiles starOnly;
    /// Signed by the test CA; subjectAltName DNS:*.* only.
    TServerFiles starDotStar;
    /// Signed by the test CA; subjectAltName DNS:*.localhost only (a single-label parent).
    TServerFiles starLocalhost;
    /// Signed by the test CA; subjectAltName DNS:*.qv.localhost only (a usable wildcard).
    TServerFiles wildcard;
    /// For localhost like good, but signed by a second CA that caBundle does not contain.
    TServerFiles untrusted;
    /// The second CA's certificate (trusted by no client of the tests).
    std::string untrustedCa;

    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    ~TestCertificates();

private:
    TestCertificates();

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    void WriteConfig();

    void NewKey(const std::string& key);

    void NewCa(const std::string& key, const std::string& cert, const std::string& subject, const std::string& serial);

    TServerFiles NewServer(const std::string& name, const std::string& subject, const std::string& section,
                           const std::string& caKey, const std::string& caCert, const std::string& key,
                           const std::string& serial);

    /// Runs the openssl tool with fixed arguments (no shell), its output into a log file.
    void Run(std::initializer_list<std::string> arguments);

    pid_t m_owner;
};

}  // namespace qv::test
