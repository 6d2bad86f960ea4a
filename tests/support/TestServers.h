#pragma once
// Access to the private servers that scripts/test-servers.sh runs on
// 127.0.0.1 (Dovecot POP3/IMAP with TLS, the SMTP sink, slapd) and to the
// helpers that fill their mailboxes.
//
//   class MyTest : public korvex::test::TestServersTest {};   // skips or fails
//   TEST_F(MyTest, X) { auto& env = Env(); FillMailbox(env, "alice", {.count = 3}); }
//
// Without the servers a test is skipped, unless KORVEX_REQUIRE_SERVERS=1 is
// set (as CI does): then a missing environment fails the test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/ChildProcess.h"
#include "support/SmtpSinkProcess.h"

namespace korvex::test {

// The KEY=VALUE lines of the file scripts/test-servers.sh writes.
struct TestEnv {
    // Loads the file named by KORVEX_TEST_ENV (default
    // /tmp/korvex-test-servers/env) once per process.
    static const TestEnv& Get();
    // Loads the given file; a missing or incomplete file gives an object
    // whose available() is false and whose problem() says why.
    static TestEnv Load(const std::string& path);

    bool available() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const std::string& path() const { return path_; }
    // The value of key, "" when absent.
    std::string Value(std::string_view key) const;
    // The value of key as a port number; 0 when absent or not a number.
    int Port(std::string_view key) const;

    std::string host() const { return Value("KORVEX_TEST_HOST"); }
    std::string tlsName() const { return Value("KORVEX_TLS_NAME"); }
    std::string caFile() const { return Value("KORVEX_TEST_CA"); }
    int pop3Port() const { return Port("DOVECOT_POP3_PORT"); }
    int pop3sPort() const { return Port("DOVECOT_POP3S_PORT"); }
    int imapPort() const { return Port("DOVECOT_IMAP_PORT"); }
    int imapsPort() const { return Port("DOVECOT_IMAPS_PORT"); }
    std::string mailRoot() const { return Value("MAIL_ROOT"); }
    std::string dovecotLog() const { return Value("DOVECOT_LOG"); }
    int sinkPort() const { return Port("SMTP_SINK_PORT"); }
    std::string sinkDir() const { return Value("SMTP_SINK_DIR"); }
    std::string ldapUri() const { return Value("LDAP_URI"); }
    std::string ldapBase() const { return Value("LDAP_BASE"); }
    std::string ldapBindDn() const { return Value("LDAP_BIND_DN"); }
    std::string ldapBindPw() const { return Value("LDAP_BIND_PW"); }

    // Password of a test user ("alice", "bob", "carol", "dave", "bench",
    // "back\\slash"); "" for others. Kept in step with scripts/test-servers.sh.
    static std::string PasswordOf(std::string_view user);

private:
    std::map<std::string, std::string, std::less<>> values_;
    std::string path_;
    std::string problem_ = "not loaded";
};

// True when KORVEX_REQUIRE_SERVERS=1: a missing environment is a failure.
bool ServersRequired();

// Skips the current test when the servers are missing, or fails it when
// KORVEX_REQUIRE_SERVERS=1. Use in a TEST body or SetUp (returns from it).
#define KORVEX_REQUIRE_TEST_SERVERS()                                                      \
    do {                                                                                   \
        const auto& korvexEnv_ = ::korvex::test::TestEnv::Get();                           \
        if (!korvexEnv_.available()) {                                                     \
            if (::korvex::test::ServersRequired())                                         \
                FAIL() << "test servers required (KORVEX_REQUIRE_SERVERS=1) but "          \
                       << korvexEnv_.problem() << "; run scripts/test-servers.sh start";   \
            else                                                                           \
                GTEST_SKIP() << "test servers not running (" << korvexEnv_.problem()       \
                             << "); run scripts/test-servers.sh start";                    \
        }                                                                                  \
    } while (0)

// Fixture base for tests that need the servers.
class TestServersTest : public ::testing::Test {
protected:
    void SetUp() override { KORVEX_REQUIRE_TEST_SERVERS(); }
    static const TestEnv& Env() { return TestEnv::Get(); }
};

// Options of "mailbox.py fill"; empty strings and zero leave its defaults.
struct FillOptions {
    int count = 1;
    std::string sizeMix = "realistic";  // or a size in bytes, e.g. "4096"
    std::string envelopeTo{};
    std::string envelopeHeader{};         // default "Envelope-To"
    std::string from{};
    std::string to{};
    std::string subjectPrefix{};
    std::string folder{};                 // Maildir++ folder; "" = INBOX
    double dateDaysAgo = 0;
    bool tricky = false;                // lone ".", ".NET", a 1500-byte line
    bool with5mb = false;               // realistic mix: last message 5 MB
    int seed = -1;                      // -1: random
};

// One message as mailbox.py wrote it.
struct ManifestEntry {
    std::string messageId{};
    std::string envelopeTo{};
    std::string sha256;   // hex of the file bytes (CRLF line ends)
    std::string file{};
    std::string subject{};
    size_t bytes = 0;
};

// Writes messages straight into the user's maildir (owned by mail:mail) and
// returns them in order. Blocks until done; throws ccException on failure.
std::vector<ManifestEntry> FillMailbox(const TestEnv& env, const std::string& user,
                                       const FillOptions& options);
// Adds one message file as it is; daysAgo sets its received date.
ManifestEntry PutMessage(const TestEnv& env, const std::string& user,
                         const std::string& file, double daysAgo = 0);
// Removes the user's messages; `all` also drops Dovecot's index files (new
// UIDVALIDITY, so UIDLs start over).
void ClearMailbox(const TestEnv& env, const std::string& user, bool all = false);

// Lower-case hex SHA-256 of bytes, to compare with ManifestEntry::sha256.
std::string Sha256Hex(std::string_view bytes);

}  // namespace korvex::test
