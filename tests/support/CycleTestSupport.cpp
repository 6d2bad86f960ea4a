/*
 * Builds an in-process service for cycle tests. CycleBench puts a settings store and a
 * CKorvexSrvApp with defaults for corp.example into a temporary folder. Tests add accounts and a
 * local server, then call Start, which saves the settings and starts the app. After cycles run,
 * tests inspect the log, the on-disk queue and the .msg files in that folder. MailboxCycleTest
 * ties a bench to one leased, emptied test mailbox. The free functions count maildir files, pick a
 * free loopback port and search what the sink received.
 */
#include "support/CycleTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/model/Korvex_Configuration.h"
#include "base/ccException.h"
#include "base/UniqueFd.h"
#include "support/DownloadTestSupport.h"

namespace korvex::test {
namespace fs = std::filesystem;

// The member initializers rely on the header's declaration order (folder, store, app, then
// savedCwd_), since store and app use folder. The directory is saved here, before StartUp can
// change it.
CycleBench::CycleBench()
    : store((folder / "registry.db").string()),
      app(std::make_unique<CKorvexSrvApp>(store, folder.str())),
      savedCwd_(fs::current_path().string()) {
    // Defaults are applied first so the assignments below override them rather than being reset.
    app->ResetToDefaults(folder.str());
    app->Domains = {kDomain};
    app->Postmaster = kPostmaster;
    app->CA_File = TestEnv::Get().caFile();
    // spam tests switch it on with their own name server; no others ask the system's
    app->Enable_Antispam = false;
}

// The current directory is restored before the app is destroyed. Errors are ignored because a
// destructor must not throw.
CycleBench::~CycleBench() {
    std::error_code ignored;
    fs::current_path(savedCwd_, ignored);
    app.reset();
}

// Example: Imaps sets both IMAP_not_POP and SSL, takes imapsPort and uses tlsName as server. The
// returned reference points into app->Accounts, so it stays valid only until that vector grows
// again.
POP3_IMAP_Properties& CycleBench::AddAccount(const std::string& user, MailboxProtocol protocol, uint32_t divisor) {
    const TestEnv& env = TestEnv::Get();
    POP3_IMAP_Properties account;
    account.Username = user;
    account.Password = TestEnv::PasswordOf(user);
    account.IMAP_not_POP = protocol == MailboxProtocol::Imap || protocol == MailboxProtocol::Imaps;
    account.SSL = protocol == MailboxProtocol::Pop3s || protocol == MailboxProtocol::Imaps;
    // the test certificate names localhost only
    account.Server = account.SSL ? env.tlsName() : env.host();
    switch (protocol) {
        case MailboxProtocol::Pop3: account.Port = env.pop3Port(); break;
        case MailboxProtocol::Pop3s: account.Port = env.pop3sPort(); break;
        case MailboxProtocol::Imap: account.Port = env.imapPort(); break;
        case MailboxProtocol::Imaps: account.Port = env.imapsPort(); break;
    }
    // For example "alice/localhost" for a plain account.
    account.Displayname = user + "/" + account.Server;
    account.Timeout = 20;
    account.Distribute = 1;
    account.Schedule_delay = divisor;
    app->Accounts.push_back(account);
    return app->Accounts.back();
}

void CycleBench::UseLocalServer(const std::string& host, int port) {
    app->SMTP_Server = host;
    app->SMTP_Port = static_cast<uint32_t>(port);
    app->SMTP_Timeout = 20;
}

// StartUp loads the settings back from the store, so they must be saved first.
bool CycleBench::Start() {
    app->SaveConfiguration(kProductKey);
    return app->StartUp();
}

// Subjects are numbered from 1 in list order, e.g. the second mail gets "Cycle mail 2 #". Only the
// first manifest entry is kept, and at(0) throws if FillMailbox reported none.
std::vector<WrittenMail> CycleBench::Write(const std::vector<CycleMail>& mails) {
    std::vector<WrittenMail> written;
    for (const CycleMail& mail : mails) {
        FillOptions options;
        options.sizeMix = "3000";
        options.envelopeTo = mail.envelopeTo;
        options.envelopeHeader = mail.envelopeHeader;
        options.to = mail.to;
        options.subjectPrefix = "Cycle mail " + std::to_string(written.size() + 1) + " #";
        auto manifest = FillMailbox(TestEnv::Get(), mail.user, options);
        written.push_back({mail, manifest.at(0)});
    }
    return written;
}

// The log is read whole on each call. An offset at or past the end gives "", so passing an earlier
// LogSize yields just the text written since then.
std::string CycleBench::LogText(size_t from) const {
    const std::string text = ReadFileText(folder / "KorvexSrv.log");
    return from >= text.size() ? std::string() : text.substr(from);
}

// Loads a fresh queue on each call, so the count reflects the files at that moment.
size_t CycleBench::QueuedOnDisk() const {
    MessageQueue queue;
    LoadQueue(queue, QueueLoadSettings{folder.str(), nullptr, false});
    return queue.size();
}

// Not recursive; names come in directory iteration order, which is unspecified.
std::vector<std::string> CycleBench::MessageFiles() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder.path()))
        if (item.path().extension() == ".msg") names.push_back(item.path().filename().string());
    return names;
}

// The error_code overload makes a missing maildir folder count as zero instead of throwing. Only
// regular files are counted.
size_t MessagesOnServer(const std::string& user) {
    size_t count = 0;
    for (const char* sub : {"new", "cur"}) {
        const fs::path dir = fs::path(TestEnv::Get().mailRoot()) / user / "Maildir" / sub;
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(dir, ec)) count += item.is_regular_file() ? 1 : 0;
    }
    return count;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The socket
// closes when fd goes out of scope.
int UnusedLoopbackPort() {
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!fd) throw ccException(errnoText("socket", "loopback"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw ccException(errnoText("bind", "127.0.0.1:0"));
    return ntohs(address.sin_port);  // closed again here: nobody listens on it
}

// Counts messages, not occurrences: a message containing needle twice adds 1.
size_t CountDelivered(const std::vector<SinkMessage>& got, const std::string& needle) {
    size_t n = 0;
    for (const auto& message : got) n += message.data.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

const SinkMessage* FindDelivered(const std::vector<SinkMessage>& got, const std::string& needle) {
    for (const auto& message : got)
        if (message.data.find(needle) != std::string::npos) return &message;
    return nullptr;
}

// Searching again from at + 1 counts overlaps, e.g. "aaa" in "aaaa" gives 2.
size_t CountOf(const std::string& haystack, const std::string& text) {
    size_t n = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
    return n;
}

MailboxCycleTest::MailboxCycleTest(std::string user) : user_(std::move(user)) {}

MailboxCycleTest::~MailboxCycleTest() = default;

void MailboxCycleTest::SetUp() {
    TestServersTest::SetUp();
    // A skipped or failed base setup leaves lease and bench null.
    if (IsSkipped() || HasFatalFailure()) return;
    // The lease is taken before the mailbox is cleared. It is released only with the fixture,
    // since TearDown resets just the bench.
    lease = std::make_unique<MailboxLease>(user_);
    ClearMailbox(Env(), user_);
    bench = std::make_unique<CycleBench>();
}

void MailboxCycleTest::PutMail(const std::string& text) {
    // The file is overwritten on each call and handed to PutMessage by path.
    const std::string path = bench->folder.str() + "/incoming.eml";
    std::ofstream(path, std::ios::binary) << text;
    PutMessage(Env(), user_, path);
}

}  // namespace korvex::test
