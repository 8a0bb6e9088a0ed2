/*
 * Builds this process's one set of test certificates by running the openssl tool once for each
 * key, CA and server certificate, all inside a folder that mkdtemp makes under the gtest temporary
 * directory. The constructor writes its own configuration file first, because every req call
 * passes it with -config and picks one of its sections with -extensions. It then makes the keys,
 * then the two self-signed CAs, then server certificates that one of those CAs signs. Run starts
 * the tool directly with no shell and throws with the tool's logged output when it fails. The
 * destructor removes the folder only in the process that made it.
 */
#include "tests/support/TestCertificates.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#ifndef QV_OPENSSL_TOOL
// Used both as argv[0] and as the path handed to posix_spawn.
#define QV_OPENSSL_TOOL "openssl"
#endif

// Passed to posix_spawn so the tool inherits this process's environment, including any variable a
// test has changed.
extern char** environ;

namespace qv::test {

const TestCertificates& TestCertificates::Get() {
    // A function-local static is built on the first call, and that first build is thread-safe. If
    // the constructor throws, the next call to Get tries again.
    static const TestCertificates certificates;
    return certificates;
}

TestCertificates::~TestCertificates() {
    // A forked child that leaves through exit() must not remove the parent's files.
    if (::getpid() == m_owner && !folder.empty()) {
        // The error code overload is used so that a failed removal cannot throw out of a
        // destructor that runs at process exit.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// The pid is recorded first, so the destructor can tell this process apart from a forked child.
TestCertificates::TestCertificates() : m_owner(::getpid()) {
    std::string pattern = ::testing::TempDir() + "qvcertsXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    folder = pattern;
    // WriteConfig must run before NewCa and NewServer, because both read qv.cnf.
    WriteConfig();

    const std::string caKey = Path("ca.key");
    caBundle = Path("ca.pem");
    const std::string otherCaKey = Path("other-ca.key");
    untrustedCa = Path("other-ca.pem");
    const std::string serverKey = Path("server.key");
    NewKey(caKey);
    NewKey(otherCaKey);
    // All server certificates share one key, so they differ only in subject, extensions section,
    // issuer and serial.
    NewKey(serverKey);
    // The serials are 1 and 2 for the CAs and 10 to 19 for the servers, so no two certificates
    // share a serial.
    NewCa(caKey, caBundle, "/CN=Quorvane Test CA", "1");
    NewCa(otherCaKey, untrustedCa, "/CN=Quorvane Untrusted CA", "2");

    good = NewServer("good", "/CN=localhost", "good", caKey, caBundle, serverKey, "10");
    wrongHost = NewServer("wrong-host", "/CN=wrong.example.invalid", "wrong_host", caKey, caBundle, serverKey, "11");
    cnOnly = NewServer("cn-only", "/CN=localhost", "cn_only", caKey, caBundle, serverKey, "12");
    wrongDnsGoodCn =
        NewServer("wrong-dns-good-cn", "/O=Quorvane Tests/CN=localhost", "wrong_dns", caKey, caBundle, serverKey, "13");
    // In -subj, the backslash keeps the second slash from starting a new attribute. The subject is
    // therefore one O attribute, "x/CN=localhost", with no CN.
    cnInOrganisation =
        NewServer("cn-in-organisation", "/O=x\\/CN=localhost", "cn_only", caKey, caBundle, serverKey, "15");
    starOnly = NewServer("star-only", "/CN=localhost", "star_only", caKey, caBundle, serverKey, "16");
    starDotStar = NewServer("star-dot-star", "/CN=star dot star", "star_dot_star", caKey, caBundle, serverKey, "17");
    starLocalhost =
        NewServer("star-localhost", "/CN=star localhost", "star_localhost", caKey, caBundle, serverKey, "18");
    wildcard = NewServer("wildcard", "/CN=wildcard", "wildcard", caKey, caBundle, serverKey, "19");
    // This uses the same "good" section and subject as good, so the issuing CA is the only thing
    // that differs.
    untrusted = NewServer("untrusted", "/CN=localhost", "good", otherCaKey, untrustedCa, serverKey, "14");
}

void TestCertificates::WriteConfig() {
    // Our own configuration, so the system's openssl.cnf cannot change what is made.
    std::ofstream out(Path("qv.cnf"));
    out << "[req]\n"
           "distinguished_name = dn\n"
           "prompt = no\n"
           "[dn]\n"
           "CN = unused\n"
           "[ca]\n"
           "basicConstraints = critical, CA:TRUE\n"
           "keyUsage = critical, keyCertSign, cRLSign\n"
           "subjectKeyIdentifier = hash\n"
           "[good]\n"
           "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1\n"
           "[wrong_host]\n"
           "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:wrong.example.invalid\n"
           "[cn_only]\n"
           "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature\n"
           "extendedKeyUsage = serverAuth\n"
           "[wrong_dns]\n"
           "basicConstraints = CA:FALSE\n"
           "keyUsage = critical, digitalSignature\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:other.example.invalid, IP:127.0.0.1\n"
           "[star_only]\n"
           "basicConstraints = CA:FALSE\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:*\n"
           "[star_dot_star]\n"
           "basicConstraints = CA:FALSE\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:*.*\n"
           "[star_localhost]\n"
           "basicConstraints = CA:FALSE\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:*.localhost\n"
           "[wildcard]\n"
           "basicConstraints = CA:FALSE\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:*.qv.localhost\n";
    if (!out) throw std::runtime_error("cannot write " + Path("qv.cnf"));
}

void TestCertificates::NewKey(const std::string& key) {
    Run({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
}

void TestCertificates::NewCa(const std::string& key, const std::string& cert, const std::string& subject,
                             const std::string& serial) {
    Run({"req", "-x509", "-new", "-config", Path("qv.cnf"), "-key", key, "-subj", subject, "-days", "1", "-set_serial",
         serial, "-extensions", "ca", "-out", cert});
}

TestCertificates::TServerFiles TestCertificates::NewServer(const std::string& name, const std::string& subject,
                                                           const std::string& section, const std::string& caKey,
                                                           const std::string& caCert, const std::string& key,
                                                           const std::string& serial) {
    TServerFiles files{Path(name + ".pem"), key};
    // With -x509 and -CA, req signs the new certificate with caKey and takes the issuer from
    // caCert, instead of self-signing it.
    Run({"req",   "-x509",       "-new", "-config",     Path("qv.cnf"), "-key", key,
         "-subj", subject,       "-CA",  caCert,        "-CAkey",       caKey,  "-days",
         "1",     "-set_serial", serial, "-extensions", section,        "-out", files.cert});
    return files;
}

void TestCertificates::Run(std::initializer_list<std::string> arguments) {
    std::vector<std::string> words{QV_OPENSSL_TOOL};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into the strings owned by words, so words must stay alive and unchanged until
    // posix_spawn returns.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const std::string log = Path("openssl.log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin comes from /dev/null so the tool can never wait for input. Stdout goes to a log that
    // each run truncates, and stderr is duplicated onto it, so the log holds only the latest
    // command's output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    std::string command;
    for (const auto& word : words) command += word + " ";
    if (spawned != 0) throw std::runtime_error("cannot start " + command);
    int status = 0;
    // Waiting is retried when a signal interrupts it. Any other waitpid error throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed for " + command);
    }
    // A tool killed by a signal counts as a failure, just like a nonzero exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        std::ostringstream output;
        output << in.rdbuf();
        throw std::runtime_error("failed: " + command + "\n" + output.str());
    }
}

}  // namespace qv::test
