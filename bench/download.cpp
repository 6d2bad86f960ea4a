// Downloads 1,000 messages of a realistic size mix from the test Dovecot
// (scripts/test-servers.sh, user "bench") with MailboxDownloader, over POP3
// and over IMAP, and lets mpop (POP3, delivering into a maildir) and fetchmail
// (IMAP, an MDA writing one file per message) fetch the same mailbox in the
// same run. Every run starts from a refilled mailbox (same sizes, same seed)
// and deletes on the server what it fetched, so both sides do the same work.
// Prints each time and our time divided by theirs (target: below 1).
//
//   bench_download [rounds, default 3] [side]
// The best round of each side counts. A side name (ours-pop3, mpop, ours-imap,
// fetchmail) runs only that side, for a profiler; ours-pop3-quiet and
// ours-imap-quiet run ours with the protocol log switched off. Every run also
// has ours with Advanced\Log_Message_Content set, the way every received line
// used to reach the log, to show what keeping message text out of it saves.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "BenchProcess.h"
#include "config/model/Korvex_Configuration.h"
#include "config/store/RegistryStore.h"
#include "message/MessageFileNamer.h"
#include "net/fetch/MailboxDownloader.h"
#include "net/socket/ProtocolLogger.h"
#include "support/DownloadTestSupport.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvex::bench::BenchCommand;
using korvex::test::TestEnv;

namespace {

constexpr int kMessages = 1000;
constexpr int kSeed = 7;
constexpr const char* kUser = "bench";

// One timed download: how long, how many messages arrived, how many stayed on the server.
struct Outcome {
    double seconds = 0;
    size_t fetched = 0;
    size_t left = 0;
    bool Complete() const { return fetched == kMessages && left == 0; }
};

// The best complete outcome of the rounds; an incomplete one only when all were.
struct Best {
    Outcome outcome;
    bool any = false;
    void Add(const Outcome& o) {
        const bool better = !any || (o.Complete() && (!outcome.Complete() || o.seconds < outcome.seconds));
        if (better) outcome = o;
        any = true;
    }
};

// Refills the mailbox with the same 1,000 messages; their bytes in total.
size_t refill(const TestEnv& env) {
    korvex::test::ClearMailbox(env, kUser);
    size_t bytes = 0;
    for (const auto& entry :
         korvex::test::FillMailbox(env, kUser, {.count = kMessages, .envelopeTo = "anna@firma.example", .seed = kSeed}))
        bytes += entry.bytes;
    return bytes;
}

double timed(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// MailboxDownloader into a fresh program folder, retention mode 0 (delete
// what was fetched), no per-pass limit in the way.
enum class Logging { Summary, Content, Off };

Outcome ours(const TestEnv& env, bool imap, const fs::path& folder, Logging logging = Logging::Summary) {
    fs::create_directories(folder);
    korvex::RegistryStore store((folder / "registry.db").string());
    korvex::MessageFileNamer namer(&store);
    korvex::Korvex_Configuration configuration(store);
    configuration.ResetToDefaults(folder.string());
    configuration.maxnrinonepass = kMessages;
    auto account = korvex::test::DownloadBench::Account(kUser, TestEnv::PasswordOf(kUser),
                                                        imap ? env.imapPort() : env.pop3Port(), imap, env.host());
    account.Leave_Mail_on_Host = korvex::kDeleteAfterDownload;
    korvex::MessageQueue queue;
    std::vector<korvex::cUID_Downloaded> uids;
    korvex::DownloadContext context{configuration, queue, uids};
    context.programFolder = folder.string();
    context.namer = &namer;
    korvex::ProtocolLogger silent;
    silent.enabled = false;
    korvex::ProtocolLogger everyLine;
    everyLine.logMessageContent = true;
    if (logging == Logging::Off) context.logger = &silent;
    if (logging == Logging::Content) context.logger = &everyLine;
    Outcome outcome;
    outcome.seconds = timed([&] { korvex::MailboxDownloader(account, context).Download(); });
    outcome.fetched = queue.size();
    outcome.left = korvex::bench::MessagesOnServer(env.mailRoot(), kUser);
    return outcome;
}

// mpop: POP3 with USER/PASS, no TLS, every message into a maildir, deleted
// on the server after it was delivered (keep off).
Outcome mpop(const TestEnv& env, const fs::path& folder) {
    const fs::path maildir = folder / "maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    const fs::path rc = folder / "mpoprc";
    korvex::bench::WritePrivateFile(
        rc, "account bench\nhost " + env.host() + "\nport " + std::to_string(env.pop3Port()) +
                "\ntls off\nauth user\nuser " + kUser + "\npassword " + TestEnv::PasswordOf(kUser) +
                "\ndelivery maildir " + maildir.string() + "\nuidls_file " + (folder / "uidls").string() +
                "\nkeep off\n");
    int status = -1;
    Outcome outcome;
    outcome.seconds = timed([&] {
        status = korvex::bench::RunBenchCommand(
            {.argv = {"/usr/bin/mpop", "-q", "-C", rc.string(), "bench"}, .logFile = (folder / "mpop.log").string()});
    });
    if (status != 0) std::fprintf(stderr, "mpop ended with %d, see %s\n", status, (folder / "mpop.log").c_str());
    outcome.fetched = korvex::bench::FilesIn(maildir / "new") + korvex::bench::FilesIn(maildir / "cur");
    outcome.left = korvex::bench::MessagesOnServer(env.mailRoot(), kUser);
    return outcome;
}

// fetchmail: IMAP LOGIN, no TLS, every message through an MDA that writes it
// to a file of its own; deleted and expunged on the server (nokeep).
Outcome fetchmail(const TestEnv& env, const fs::path& folder) {
    const fs::path out = folder / "out";
    fs::create_directories(out);
    const fs::path rc = folder / "fetchmailrc";
    korvex::bench::WritePrivateFile(
        rc, "set no bouncemail\nset no syslog\npoll " + env.host() + " service " + std::to_string(env.imapPort()) +
                " protocol IMAP auth password\n  user \"" + kUser + "\" password \"" +
                TestEnv::PasswordOf(kUser) + "\" is root here\n  fetchall nokeep sslproto ''\n" +
                "  mda \"/bin/sh -c 'cat > " + out.string() + "/m.$$'\"\n");
    int status = -1;
    Outcome outcome;
    outcome.seconds = timed([&] {
        status = korvex::bench::RunBenchCommand({.argv = {"/usr/bin/fetchmail", "-s", "-N", "-f", rc.string(), "-i",
                                                          (folder / "ids").string()},
                                                 .environment = {"FETCHMAILHOME=" + folder.string()},
                                                 .logFile = (folder / "fetchmail.log").string()});
    });
    if (status != 0)
        std::fprintf(stderr, "fetchmail ended with %d, see %s\n", status, (folder / "fetchmail.log").c_str());
    outcome.fetched = korvex::bench::FilesIn(out);
    outcome.left = korvex::bench::MessagesOnServer(env.mailRoot(), kUser);
    return outcome;
}

void printLine(const char* name, const Best& best) {
    if (!best.any) return;
    const Outcome& o = best.outcome;
    std::printf("  %-22s %7.2f s  %7.1f messages/s  (%zu fetched, %zu left on the server)\n", name, o.seconds,
                o.fetched / o.seconds, o.fetched, o.left);
}

void printRatio(const char* name, const Best& ours, const Best& theirs) {
    if (ours.any && theirs.any)
        std::printf("  ratio %-30s %.2f  (target: below 1)\n", (std::string(name) + ":").c_str(),
                    ours.outcome.seconds / theirs.outcome.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string only = argc > 2 ? argv[2] : "";
    const TestEnv& env = TestEnv::Get();
    if (!env.available()) {
        std::fprintf(stderr, "test servers not running (%s); run scripts/test-servers.sh start\n",
                     env.problem().c_str());
        return 1;
    }
    korvex::test::MailboxLease lease(kUser);
    const fs::path work = fs::temp_directory_path() / ("korvex-bench-download-" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::current_path(work);  // the service log lands here

    Best pop3Ours, pop3Theirs, imapOurs, imapTheirs, pop3Quiet, imapQuiet, pop3Content, imapContent;
    size_t bytes = 0;
    const auto run = [&](Best& best, const char* name, const std::function<Outcome(const fs::path&)>& side) {
        if (!only.empty() && only != name) return;
        bytes = refill(env);
        const fs::path folder = work / name;
        best.Add(side(folder));
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::remove(work / "KorvexSrv.log", ignored);
    };
    for (int round = 0; round < rounds; ++round) {
        run(pop3Ours, "ours-pop3", [&](const fs::path& f) { return ours(env, false, f); });
        run(pop3Theirs, "mpop", [&](const fs::path& f) { return mpop(env, f); });
        run(imapOurs, "ours-imap", [&](const fs::path& f) { return ours(env, true, f); });
        run(imapTheirs, "fetchmail", [&](const fs::path& f) { return fetchmail(env, f); });
        run(pop3Content, "ours-pop3-content", [&](const fs::path& f) { return ours(env, false, f, Logging::Content); });
        run(imapContent, "ours-imap-content", [&](const fs::path& f) { return ours(env, true, f, Logging::Content); });
        if (only.empty()) continue;  // the diagnostic sides run only when named
        run(pop3Quiet, "ours-pop3-quiet", [&](const fs::path& f) { return ours(env, false, f, Logging::Off); });
        run(imapQuiet, "ours-imap-quiet", [&](const fs::path& f) { return ours(env, true, f, Logging::Off); });
    }

    std::printf("mailbox: %d messages, %.1f MB, realistic size mix; each run deletes what it fetched; best of %d\n",
                kMessages, bytes / 1e6, rounds);
    std::printf("POP3\n");
    printLine("MailboxDownloader", pop3Ours);
    printLine("  message text logged", pop3Content);
    printLine("  protocol log off", pop3Quiet);
    printLine("mpop (maildir)", pop3Theirs);
    printRatio("MailboxDownloader / mpop", pop3Ours, pop3Theirs);
    std::printf("IMAP\n");
    printLine("MailboxDownloader", imapOurs);
    printLine("  message text logged", imapContent);
    printLine("  protocol log off", imapQuiet);
    printLine("fetchmail (--mda)", imapTheirs);
    printRatio("MailboxDownloader / fetchmail", imapOurs, imapTheirs);

    korvex::test::ClearMailbox(env, kUser);
    std::error_code ignored;
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work, ignored);
    bool complete = true;
    for (const Best* best : {&pop3Ours, &pop3Theirs, &imapOurs, &imapTheirs, &pop3Quiet, &imapQuiet, &pop3Content,
                              &imapContent})
        complete = complete && (!best->any || best->outcome.Complete());
    if (!complete) std::printf("INCOMPLETE: a side did not fetch all %d messages or left some on the server\n", kMessages);
    return complete ? 0 : 1;
}
