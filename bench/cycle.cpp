// One processing cycle of KorvexSrv ("KorvexSrv -once": download 1,000
// messages of a realistic size mix from the test Dovecot over POP3, user
// "bench", work out the recipients from the envelope header, deliver them by
// SMTP to the local server) against fetchmail in multidrop mode doing the same
// job (envelope header, localdomains, smtphost) in the same run: once as
// shipped, once with TCP_NODELAY forced on its sockets by nodelay_shim.
//
// The times come from runs into Postfix's smtp-sink, a fast sink that is not
// what is measured. Each side then runs again, on a refilled mailbox, into the
// test SMTP sink (tests/support/smtp_sink.py), which records the envelope:
// a message counts as exact when it arrived once, with exactly the recipient
// its Envelope-To header names.
//
// With --delay MS every POP3 connection of both sides goes through
// delay_proxy, which holds each chunk MS milliseconds in each direction (a
// provider 2 x MS away); the local server stays on loopback.
//
//   bench_cycle [--delay MS] [smtp-sink path, default /usr/sbin/smtp-sink]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchProcess.h"
#include "LoopbackService.h"
#include "base/ccException.h"
#include "base/UniqueFd.h"
#include "support/ChildProcess.h"
#include "support/DownloadTestSupport.h"
#include "support/SmtpSinkProcess.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvex::bench::BenchCommand;
using korvex::bench::RunBenchCommand;
using korvex::test::ManifestEntry;
using korvex::test::TestEnv;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kDomain = "firma.example";

// The mailbox: 4 x 250 messages, each batch for one local recipient; the last
// batch is addressed to a list in "To", so only the envelope header knows
// where it goes.
struct Batch {
    const char* recipient;
    const char* to;
    int seed;
};
constexpr Batch kBatches[] = {{"anna@firma.example", "", 11},
                              {"bernd@firma.example", "", 12},
                              {"clara@firma.example", "", 13},
                              {"dieter@firma.example", "team@lists.example", 14}};
constexpr int kPerBatch = 250;
constexpr int kMessages = kPerBatch * static_cast<int>(std::size(kBatches));

struct Mailbox {
    std::vector<ManifestEntry> messages;
    size_t bytes = 0;
};

Mailbox refill(const TestEnv& env) {
    korvex::test::ClearMailbox(env, kUser);
    Mailbox mailbox;
    for (const Batch& batch : kBatches) {
        auto entries = korvex::test::FillMailbox(
            env, kUser, {.count = kPerBatch, .envelopeTo = batch.recipient, .to = batch.to, .seed = batch.seed});
        for (auto& entry : entries) {
            mailbox.bytes += entry.bytes;
            mailbox.messages.push_back(std::move(entry));
        }
    }
    return mailbox;
}

// Postfix's smtp-sink on a free loopback port, for the life of the object.
class PostfixSink {
public:
    PostfixSink(const std::string& program, const fs::path& log) : port_(korvex::bench::FreeLoopbackPort()) {
        std::vector<std::string> argv = {program};
        if (::geteuid() == 0) argv.insert(argv.end(), {"-u", "nobody"});  // it refuses to run as root otherwise
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port_), "256"});
        process_ = std::make_unique<korvex::test::ChildProcess>(argv, log.string());
        for (int i = 0; i < 100 && !korvex::bench::AcceptsOnLoopback(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!korvex::bench::AcceptsOnLoopback(port_)) port_ = 0;
    }
    int port() const { return port_; }

private:
    int port_;
    std::unique_ptr<korvex::test::ChildProcess> process_;
};

// The tools of the build tree and the shim.
struct Programs {
    std::string korvexSrv = KORVEX_BUILD_DIR "/KorvexSrv";
    std::string korvexctl = KORVEX_BUILD_DIR "/korvexctl";
    std::string fetchmail = "/usr/bin/fetchmail";
    std::string shim = NODELAY_SHIM;
    std::string smtpSink = "/usr/sbin/smtp-sink";
    std::string delayProxy = KORVEX_BUILD_DIR "/delay_proxy";
};

// The POP3 port the clients use: the server's, or delay_proxy's in front of it.
class Pop3Route {
public:
    Pop3Route(const Programs& programs, const TestEnv& env, int oneWayMs, const fs::path& log)
        : port_(env.pop3Port()) {
        if (oneWayMs <= 0) return;
        const int port = korvex::bench::FreeLoopbackPort();
        proxy_ = std::make_unique<korvex::test::ChildProcess>(
            std::vector<std::string>{programs.delayProxy, std::to_string(env.pop3Port()), std::to_string(oneWayMs),
                                     std::to_string(port)},
            log.string());
        for (int i = 0; i < 100 && !korvex::bench::AcceptsOnLoopback(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!korvex::bench::AcceptsOnLoopback(port)) throw korvex::ccException("delay_proxy did not start, see " + log.string());
        port_ = port;
    }
    int port() const { return port_; }

private:
    int port_;
    std::unique_ptr<korvex::test::ChildProcess> proxy_;
};

struct Run {
    double seconds = 0;
    int exitCode = -1;
    size_t left = 0;  // messages still on the server afterwards
};

double timed(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh program folder and settings store for KorvexSrv, set up the way an
// administrator does it: korvexctl, the password on standard input.
std::vector<std::string> configureKorvex(const Programs& programs, const TestEnv& env, int pop3Port,
                                         const fs::path& home, int smtpPort) {
    fs::create_directories(home);
    const std::vector<std::string> environment = {"KORVEX_HOME=" + home.string(),
                                                  "KORVEX_REGISTRY=" + (home / "registry.db").string()};
    const std::string log = (home / "korvexctl.log").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {{"account", "add", "--server", env.host(), "--port", std::to_string(pop3Port), "--user", kUser},
         TestEnv::PasswordOf(kUser) + "\n"},
        {{"domain", "add", kDomain}, ""},
        {{"set", "SMTP", "Server", "127.0.0.1"}, ""},
        {{"set", "SMTP", "Port", std::to_string(smtpPort)}, ""},
        {{"set", "SMTP", "Postmaster", std::string("postmaster@") + kDomain}, ""},
        // fetchmail checks nothing either
        {{"set", "Spam", "Enable_Antispam", "0"}, ""},
        // the default of 200 per pass would take five cycles for the mailbox
        {{"set", "POP3", "maxnrinonepass", std::to_string(kMessages)}, ""},
    };
    for (const auto& [args, input] : steps) {
        std::vector<std::string> argv = {programs.korvexctl};
        argv.insert(argv.end(), args.begin(), args.end());
        if (RunBenchCommand({.argv = argv, .environment = environment, .input = input, .logFile = log}) != 0)
            throw korvex::ccException("korvexctl " + args[0] + " failed, see " + log);
    }
    return environment;
}

Run runKorvex(const Programs& programs, const TestEnv& env, int pop3Port, const fs::path& home, int smtpPort) {
    const auto environment = configureKorvex(programs, env, pop3Port, home, smtpPort);
    Run run;
    run.seconds = timed([&] {
        run.exitCode = RunBenchCommand({.argv = {programs.korvexSrv, "-once"},
                                        .environment = environment,
                                        .logFile = (home / "stdout.log").string()});
    });
    run.left = korvex::bench::MessagesOnServer(env.mailRoot(), kUser);
    return run;
}

// fetchmail in multidrop mode: the recipient from "Envelope-To", names in the
// local domain kept as they are and sent to the SMTP host with that domain.
Run runFetchmail(const Programs& programs, const TestEnv& env, int pop3Port, const fs::path& folder, int smtpPort,
                 bool nodelay) {
    fs::create_directories(folder);
    const fs::path rc = folder / "fetchmailrc";
    korvex::bench::WritePrivateFile(
        rc, "set no bouncemail\nset no syslog\npoll " + env.host() + " service " + std::to_string(pop3Port) +
                " protocol POP3 auth password no dns\n  localdomains " + kDomain +
                "\n  envelope \"Envelope-To\"\n  user \"" + kUser + "\" password \"" + TestEnv::PasswordOf(kUser) +
                "\" to * here\n  smtphost 127.0.0.1/" + std::to_string(smtpPort) + " smtpaddress " + kDomain +
                "\n  fetchall nokeep sslproto ''\n");
    std::vector<std::string> environment = {"FETCHMAILHOME=" + folder.string()};
    if (nodelay) environment.push_back("LD_PRELOAD=" + programs.shim);
    Run run;
    run.seconds = timed([&] {
        run.exitCode = RunBenchCommand(
            {.argv = {programs.fetchmail, "-s", "-N", "-f", rc.string(), "-i", (folder / "ids").string()},
             .environment = environment,
             .logFile = (folder / "fetchmail.log").string()});
    });
    run.left = korvex::bench::MessagesOnServer(env.mailRoot(), kUser);
    return run;
}

std::string headerValue(const std::string& data, const char* name) {
    const size_t headerEnd = data.find("\r\n\r\n");
    const size_t length = std::char_traits<char>::length(name);
    for (size_t start = 0; start < headerEnd;) {
        const size_t end = data.find("\r\n", start);
        if (end - start > length && data[start + length] == ':' && strncasecmp(data.c_str() + start, name, length) == 0) {
            std::string value = data.substr(start + length + 1, end - start - length - 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        start = end + 2;
    }
    return "";
}

// How many messages of the mailbox arrived exactly once with exactly their
// envelope recipient; the rest is listed on stderr (the first few).
size_t exactDeliveries(const Mailbox& mailbox, const std::vector<korvex::test::SinkMessage>& stored,
                       const char* side) {
    std::map<std::string, std::vector<std::vector<std::string>>> arrived;
    for (const auto& message : stored) {
        auto recipients = message.rcptTos;
        std::sort(recipients.begin(), recipients.end());
        arrived[headerValue(message.data, "Message-ID")].push_back(recipients);
    }
    size_t exact = 0;
    int reported = 0;
    for (const auto& entry : mailbox.messages) {
        const auto found = arrived.find(entry.messageId);
        const bool ok = found != arrived.end() && found->second.size() == 1 &&
                        found->second[0] == std::vector<std::string>{entry.envelopeTo};
        exact += ok ? 1 : 0;
        if (!ok && reported++ < 5) {
            std::string got = found == arrived.end() ? "nothing" : "";
            if (found != arrived.end())
                for (const auto& recipients : found->second) {
                    got += "[";
                    for (const auto& r : recipients) got += r + " ";
                    got += "] ";
                }
            std::fprintf(stderr, "%s: %s for %s got %s\n", side, entry.messageId.c_str(), entry.envelopeTo.c_str(),
                         got.c_str());
        }
    }
    return exact;
}

struct Side {
    const char* name;
    std::function<Run(const fs::path& folder, int smtpPort)> run;
    Run timedRun{};
    size_t exact{};
    size_t stored{};
};

void printSide(const Side& side, const Side& ours) {
    std::printf("  %-28s %7.2f s  %7.1f messages/s  exact %zu/%d (sink stored %zu)", side.name,
                side.timedRun.seconds, kMessages / side.timedRun.seconds, side.exact, kMessages, side.stored);
    if (side.timedRun.exitCode != 0 || side.timedRun.left != 0)
        std::printf("  [exit %d, %zu left on the server]", side.timedRun.exitCode, side.timedRun.left);
    if (&side != &ours) std::printf("  ratio ours/this %.3f", ours.timedRun.seconds / side.timedRun.seconds);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Programs programs;
    int oneWayMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--delay" && i + 1 < argc)
            oneWayMs = std::atoi(argv[++i]);
        else
            programs.smtpSink = argv[i];
    }
    const TestEnv& env = TestEnv::Get();
    if (!env.available()) {
        std::fprintf(stderr, "test servers not running (%s); run scripts/test-servers.sh start\n",
                     env.problem().c_str());
        return 1;
    }
    korvex::test::MailboxLease lease(kUser);
    const fs::path work = fs::temp_directory_path() / ("korvex-bench-cycle-" + std::to_string(::getpid()));
    fs::create_directories(work);

    Mailbox mailbox;
    std::vector<Side> sides;
    try {
        const Pop3Route route(programs, env, oneWayMs, work / "delay_proxy.log");
        const int pop3 = route.port();
        sides = {
            {"KorvexSrv -once", [&](const fs::path& f, int port) { return runKorvex(programs, env, pop3, f, port); }},
            {"fetchmail (as shipped)",
             [&](const fs::path& f, int port) { return runFetchmail(programs, env, pop3, f, port, false); }},
            {"fetchmail (TCP_NODELAY shim)",
             [&](const fs::path& f, int port) { return runFetchmail(programs, env, pop3, f, port, true); }},
        };
        PostfixSink sink(programs.smtpSink, work / "smtp-sink.log");
        if (sink.port() == 0) {
            std::fprintf(stderr, "%s did not start, see %s\n", programs.smtpSink.c_str(),
                         (work / "smtp-sink.log").c_str());
            return 1;
        }
        int n = 0;
        for (Side& side : sides) {
            mailbox = refill(env);
            side.timedRun = side.run(work / ("timed-" + std::to_string(n++)), sink.port());
        }
        for (Side& side : sides) {
            mailbox = refill(env);
            korvex::test::SmtpSinkProcess check;
            side.run(work / ("check-" + std::to_string(n++)), check.port());
            const auto stored = check.Messages();
            side.stored = stored.size();
            side.exact = exactDeliveries(mailbox, stored, side.name);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_cycle: %s (work folder %s kept)\n", e.what(), work.c_str());
        return 1;
    }

    std::printf("mailbox: %d messages, %.1f MB, realistic size mix, %zu local recipients, POP3, deleted after "
                "download\n",
                kMessages, mailbox.bytes / 1e6, std::size(kBatches));
    if (oneWayMs > 0) std::printf("POP3 through delay_proxy: %d ms round trip\n", 2 * oneWayMs);
    std::printf("times into smtp-sink; exact = arrived once with exactly the Envelope-To recipient (smtp_sink.py)\n");
    for (const Side& side : sides) printSide(side, sides[0]);
    std::printf("target: ours/strong below 1, ours/as shipped below 0.1, every message exact\n");

    korvex::test::ClearMailbox(env, kUser);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    bool complete = true;
    for (const Side& side : sides)
        complete = complete && side.exact == static_cast<size_t>(kMessages) && side.timedRun.exitCode == 0 &&
                   side.timedRun.left == 0;
    return complete ? 0 : 1;
}
