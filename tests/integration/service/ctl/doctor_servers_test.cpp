// korvexctl doctor against the test servers: a sound configuration passes,
// and each broken setting gives the finding an admin needs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>

#include "base/UniqueFd.h"
#include "config/model/Korvex_Configuration.h"
#include "service/ctl/SetupDoctor.h"
#include "support/TempFolder.h"
#include "support/TestServers.h"

namespace korvex {
namespace {

// A loopback port nobody listens on: bound, then closed again.
unsigned closedPort() {
    // Binding to port 0 on loopback lets the kernel pick a port, and getsockname reads it back.
    // UniqueFd closes the socket on return, so nothing listens on that number afterwards. If bind
    // or getsockname fails, 1 is returned.
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 1;
    return ntohs(address.sin_port);
}

// The TLS accounts use the TLS name their certificate carries, and the plain accounts use the host
// address. The password comes from the test environment for that user.
POP3_IMAP_Properties mailbox(const std::string& user, unsigned port, bool imap, bool tls) {
    const auto& env = test::TestEnv::Get();
    POP3_IMAP_Properties account;
    account.Server = tls ? env.tlsName() : env.host();
    account.Port = port;
    account.Username = user;
    account.Password = test::TestEnv::PasswordOf(user);
    account.IMAP_not_POP = imap;
    account.SSL = tls;
    account.Timeout = 20;
    return account;
}

// Local server, a POP3S and an IMAPS mailbox, all as they should be.
Korvex_Configuration soundConfig(const std::string& folder) {
    const auto& env = test::TestEnv::Get();
    Korvex_Configuration config;
    config.ResetToDefaults(folder);
    config.SMTP_Server = env.host();
    config.SMTP_Port = static_cast<uint32_t>(env.sinkPort());
    config.Postmaster = "postmaster@corp.example";
    config.Domains = {"corp.example"};
    config.CA_File = env.caFile();
    config.Accounts = {mailbox("alice", env.pop3sPort(), false, true), mailbox("bob", env.imapsPort(), true, true)};
    return config;
}

// The findings are joined one per line, so tests search a single string and print it whole on
// failure.
std::string allLines(const std::vector<DoctorFinding>& findings) {
    std::string text;
    for (const auto& f : findings) text += FormatFinding(f) + "\n";
    return text;
}

std::vector<DoctorFinding> runDoctor(const Korvex_Configuration& config) {
    DoctorOptions options;
    // login is turned on so the doctor also tries the credentials, giving the "login as ...
    // accepted" or "refused" findings checked below.
    options.login = true;
    options.connectSeconds = 10;
    return SetupDoctor(config, options).Run();
}

class DoctorServers : public test::TestServersTest {};

TEST_F(DoctorServers, SoundConfigurationPassesEveryCheckAndLogsIn) {
    test::TempFolder folder;
    const auto findings = runDoctor(soundConfig(folder.str()));
    const std::string lines = allLines(findings);
    // Every finding must be at level Ok, and each missing phrase is reported with all the lines.
    for (const auto& f : findings) EXPECT_EQ(f.level, FindingLevel::Ok) << lines;
    for (const char* want : {"answers SMTP", "login as alice accepted", "login as bob accepted",
                             "TLS certificate verified (name and chain)"})
        EXPECT_NE(lines.find(want), std::string::npos) << "missing '" << want << "' in\n" << lines;
}

struct BrokenCase {
    const char* name;
    // breakIt changes one setting of the sound configuration, so any PROBLEM found comes from that
    // change alone.
    std::function<void(Korvex_Configuration&)> breakIt;
    const char* wantLine;  // part of a PROBLEM line
};

class DoctorBroken : public test::TestServersTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(DoctorBroken, NamesTheFaultAndWhatToDo) {
    test::TempFolder folder;
    Korvex_Configuration config = soundConfig(folder.str());
    GetParam().breakIt(config);
    const auto findings = runDoctor(config);
    const std::string lines = allLines(findings);
    EXPECT_NE(lines.find(GetParam().wantLine), std::string::npos) << "want '" << GetParam().wantLine << "' in\n"
                                                                   << lines;
    // Besides the expected line, the overall verdict from NothingWrong must also report a fault.
    EXPECT_FALSE(NothingWrong(findings)) << lines;
}

INSTANTIATE_TEST_SUITE_P(
    All, DoctorBroken,
    ::testing::Values(
        BrokenCase{"LocalServerWrongPort", [](auto& c) { c.SMTP_Port = closedPort(); },
                   "refuses the connection or cannot be reached -- start the mail server there"},
        BrokenCase{"LocalServerNotSet", [](auto& c) { c.SMTP_Server.clear(); },
                   "PROBLEM local server: SMTP Server is not set"},
        BrokenCase{"MailboxWrongPort", [](auto& c) { c.Accounts[0].Port = closedPort(); },
                   "refuses the connection or cannot be reached -- correct Server / Port of POP3/1"},
        BrokenCase{"PlainPortWithTls",
                   [](auto& c) { c.Accounts[0].Port = static_cast<uint32_t>(test::TestEnv::Get().pop3Port()); },
                   "TLS connection to "},
        BrokenCase{"WrongCa", [](auto& c) { c.CA_File = "/etc/ssl/certs/ca-certificates.crt"; },
                   "certificate verify failed: unable to get local issuer certificate -- the server's certificate"},
        BrokenCase{"NameNotInCertificate", [](auto& c) { c.Accounts[1].Server = test::TestEnv::Get().host(); },
                   "certificate verify failed: IP address mismatch -- the server's certificate must name"},
        BrokenCase{"WrongPassword", [](auto& c) { c.Accounts[0].Password = "wrong"; },
                   "PROBLEM mailbox 1 (alice@localhost): login as alice refused: "},
        BrokenCase{"WrongImapPassword", [](auto& c) { c.Accounts[1].Password = "wrong"; },
                   "PROBLEM mailbox 2 (bob@localhost): login as bob refused: "},
        BrokenCase{"EmptyPostmaster", [](auto& c) { c.Postmaster.clear(); },
                   "PROBLEM postmaster: SMTP Postmaster is not set"}),
    [](const auto& info) { return std::string(info.param.name); });

// The password never appears in what doctor prints.
TEST_F(DoctorServers, RefusedLoginDoesNotShowThePassword) {
    test::TempFolder folder;
    Korvex_Configuration config = soundConfig(folder.str());
    // A distinctive password is used, so any echo of it in the output is found by a plain search.
    config.Accounts[0].Password = "Sekret-Wrong-123";
    const std::string lines = allLines(runDoctor(config));
    EXPECT_EQ(lines.find("Sekret-Wrong-123"), std::string::npos) << lines;
}

}  // namespace
}  // namespace korvex
