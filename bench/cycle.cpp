// One processing cycle of KorvexSrv ("KorvexSrv -once": download the messages
// of a realistic size mix from the test Dovecot, user "bench", work out the
// recipients from the envelope header, deliver them by SMTP to the local
// server) over POP3, POP3S and IMAPS, against the peers on the same mailbox in
// the same run: fetchmail in multidrop mode doing the same job (envelope
// header, localdomains, smtphost) as shipped and with TCP_NODELAY forced on
// its sockets by nodelay_shim, and mpop's POP3 download alone (pipelined,
// into a maildir, deleting on the server).
//
// The times come from runs into Postfix's smtp-sink, a fast sink that is not
// what is measured. Each delivering side then runs again, on a refilled
// mailbox, into the test SMTP sink (tests/support/smtp_sink.py), which records
// the envelope: a message counts as exact when it arrived once, with exactly
// the recipient its Envelope-To header names. mpop's exact count is the
// messages found once each in its maildir.
//
// With --delay MS every provider connection of every side goes through
// delay_proxy, which holds each chunk MS milliseconds in each direction (a
// provider 2 x MS away); the local server stays on loopback.
//
//   bench_cycle [--delay MS] [--messages N] [--no-pipelining] [--ours-only] [--keep] [smtp-sink path]
// --messages: the mailbox size (default 1,000, about 40 MB), a multiple of 4;
// --no-pipelining: ours with Advanced/Pipelining 0, the conversation of old;
// --ours-only: no peers (for a quick before/after of ours);
// --keep: keep the work folder with the program folders and logs of every run.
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
#include "support/TempFolder.h"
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
// where it goes. The last message of three batches carries a 5 MB
// attachment: with the mix of small and mid-sized ones about 40 MB.
struct Batch {
    const char* recipient;
    const char* to;
    int seed;
    bool withLargeMessage;
};
constexpr Batch kBatches[] = {{"anna@firma.example", "", 11, true},
                              {"bernd@firma.example", "", 12, true},
                              {"clara@firma.example", "", 13, true},
                              {"dieter@firma.example", "team@lists.example", 14, false}};
constexpr int kDefaultMessages = 1000;

// What the command line chose.
struct Options {
    int oneWayMs = 0;
    int messages = kDefaultMessages;
    bool pipelining = true;
    bool oursOnly = false;  // skip the peers (a before/after comparison of ours)
    bool keep = false;      // keep the work folder (logs of every run, for a profile)
};
Options options;

struct Mailbox {
    std::vector<ManifestEntry> messages;
    size_t bytes = 0;
};

Mailbox refill(const TestEnv& env) {
    korvex::test::ClearMailbox(env, kUser);
    Mailbox mailbox;
    for (const Batch& batch : kBatches) {
        auto entries = korvex::test::FillMailbox(
            env, kUser, {.count = options.messages / static_cast<int>(std::size(kBatches)),
                      .envelopeTo = batch.recipient,
                      .to = batch.to,
                      .with5mb = batch.withLargeMessage,
                      .seed = batch.seed});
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

// The port the clients use for one server port: the server's, or
// delay_proxy's in front of it.
class Route {
public:
    Route(const Programs& programs, int serverPort, int oneWayMs, const fs::path& log) : port_(serverPort) {
        if (oneWayMs <= 0) return;
        const int port = korvex::bench::FreeLoopbackPort();
        proxy_ = std::make_unique<korvex::test::ChildProcess>(
            std::vector<std::string>{programs.delayProxy, std::to_string(serverPort), std::to_string(oneWayMs),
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

// How KorvexSrv reaches the mailbox.
struct Provider {
    int port;
    bool imap;
    bool tls;
};

// A fresh program folder and settings store for KorvexSrv, set up the way an
// administrator does it: korvexctl, the password on standard input.
std::vector<std::string> configureKorvex(const Programs& programs, const TestEnv& env, const Provider& provider,
                                         const fs::path& home, int smtpPort) {
    fs::create_directories(home);
    const std::vector<std::string> environment = {"KORVEX_HOME=" + home.string(),
                                                  "KORVEX_REGISTRY=" + (home / "registry.db").string()};
    const std::string log = (home / "korvexctl.log").string();
    std::vector<std::string> account = {"account", "add", "--server", provider.tls ? env.tlsName() : env.host(),
                                        "--port", std::to_string(provider.port), "--user", kUser};
    if (provider.imap) account.push_back("--imap");
    if (provider.tls) account.push_back("--ssl");
    const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
        {account, TestEnv::PasswordOf(kUser) + "\n"},
        {{"set", "Advanced", "CA_File", env.caFile()}, ""},
        {{"set", "Advanced", "Pipelining", options.pipelining ? "1" : "0"}, ""},
        {{"domain", "add", kDomain}, ""},
        {{"set", "SMTP", "Server", "127.0.0.1"}, ""},
        {{"set", "SMTP", "Port", std::to_string(smtpPort)}, ""},
        {{"set", "SMTP", "Postmaster", std::string("postmaster@") + kDomain}, ""},
        // fetchmail checks nothing either
        {{"set", "Spam", "Enable_Antispam", "0"}, ""},
        // the default of 200 per pass would take five cycles for the mailbox
        {{"set", "POP3", "maxnrinonepass", std::to_string(options.messages)}, ""},
    };
    for (const auto& [args, input] : steps) {
        std::vector<std::string> argv = {programs.korvexctl};
        argv.insert(argv.end(), args.begin(), args.end());
        if (RunBenchCommand({.argv = argv, .environment = environment, .input = input, .logFile = log}) != 0)
            throw korvex::ccException("korvexctl " + args[0] + " failed, see " + log);
    }
    return environment;
}

Run runKorvex(const Programs& programs, const TestEnv& env, const Provider& provider, const fs::path& home,
              int smtpPort) {
    const auto environment = configureKorvex(programs, env, provider, home, smtpPort);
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

// mpop: POP3 with USER/PASS, no TLS, every message into a maildir, deleted on
// the server after it was stored (keep off): the download alone.
Run runMpop(const TestEnv& env, int pop3Port, const fs::path& folder) {
    const fs::path maildir = folder / "maildir";
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
    const fs::path rc = folder / "mpoprc";
    korvex::bench::WritePrivateFile(
        rc, "account bench\nhost " + env.host() + "\nport " + std::to_string(pop3Port) +
                "\ntls off\nauth user\nuser " + kUser + "\npassword " + TestEnv::PasswordOf(kUser) +
                "\ndelivery maildir " + maildir.string() + "\nuidls_file " + (folder / "uidls").string() +
                "\nkeep off\n");
    Run run;
    run.seconds = timed([&] {
        run.exitCode = RunBenchCommand(
            {.argv = {"/usr/bin/mpop", "-q", "-C", rc.string(), "bench"}, .logFile = (folder / "mpop.log").string()});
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

// How many messages of the mailbox lie exactly once in the maildir (by
// Message-ID, the header read with CR LF or LF line ends).
size_t exactInMaildir(const Mailbox& mailbox, const fs::path& maildir) {
    std::map<std::string, int> found;
    for (const char* sub : {"new", "cur"}) {
        if (!fs::exists(maildir / sub)) continue;
        for (const auto& item : fs::directory_iterator(maildir / sub)) {
            std::string text = korvex::test::ReadFileText(item.path());
            std::string crlf;
            for (size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
                crlf += text[i];
            }
            ++found[headerValue(crlf, "Message-ID")];
        }
    }
    size_t exact = 0;
    for (const auto& entry : mailbox.messages) {
        const auto at = found.find(entry.messageId);
        exact += at != found.end() && at->second == 1 ? 1 : 0;
    }
    return exact;
}

struct Side {
    const char* name;
    bool ours;
    // Runs the side into the SMTP server at smtpPort (0: a side that only downloads).
    std::function<Run(const fs::path& folder, int smtpPort)> run;
    // For a side that only downloads: its exact count from what its run left in folder.
    std::function<size_t(const fs::path& folder)> exactIn{};
    Run timedRun{};
    size_t exact{};
    size_t stored{};
};

void printSide(const Side& side, double bestPeer, double shipped, double mpop) {
    const Run& run = side.timedRun;
    std::printf("| %-33s | %8.2f | %8.1f | %5zu/%-5d |", side.name, run.seconds, options.messages / run.seconds,
                side.exact, options.messages);
    if (bestPeer > 0)
        std::printf(" %9.3f |", run.seconds / bestPeer);
    else
        std::printf(" %9s |", "");
    if (side.ours && shipped > 0 && mpop > 0)
        std::printf(" %8.3f | %8.3f |", run.seconds / shipped, run.seconds / mpop);
    else
        std::printf(" %8s | %8s |", "", "");
    if (run.exitCode != 0 || run.left != 0) std::printf(" exit %d, %zu left on the server", run.exitCode, run.left);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Programs programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--delay" && i + 1 < argc)
            options.oneWayMs = std::atoi(argv[++i]);
        else if (arg == "--messages" && i + 1 < argc)
            options.messages = std::atoi(argv[++i]);
        else if (arg == "--no-pipelining")
            options.pipelining = false;
        else if (arg == "--ours-only")
            options.oursOnly = true;
        else if (arg == "--keep")
            options.keep = true;
        else
            programs.smtpSink = arg;
    }
    const int batches = static_cast<int>(std::size(kBatches));
    if (options.messages < batches || options.messages % batches != 0) {
        std::fprintf(stderr, "--messages must be a positive multiple of %d\n", batches);
        return 2;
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
        const int delay = options.oneWayMs;
        const Route pop3(programs, env.pop3Port(), delay, work / "delay_proxy-pop3.log");
        const Route pop3s(programs, env.pop3sPort(), delay, work / "delay_proxy-pop3s.log");
        const Route imaps(programs, env.imapsPort(), delay, work / "delay_proxy-imaps.log");
        const auto ours = [&](Provider provider) {
            return [&programs, &env, provider](const fs::path& f, int port) {
                return runKorvex(programs, env, provider, f, port);
            };
        };
        sides = {
            {"KorvexSrv -once POP3", true, ours({pop3.port(), false, false})},
            {"KorvexSrv -once POP3S", true, ours({pop3s.port(), false, true})},
            {"KorvexSrv -once IMAPS", true, ours({imaps.port(), true, true})},
            {"fetchmail multidrop (as shipped)", false,
             [&](const fs::path& f, int port) { return runFetchmail(programs, env, pop3.port(), f, port, false); }},
            {"fetchmail multidrop (TCP_NODELAY)", false,
             [&](const fs::path& f, int port) { return runFetchmail(programs, env, pop3.port(), f, port, true); }},
            {"mpop POP3 download alone", false, [&](const fs::path& f, int) { return runMpop(env, pop3.port(), f); },
             [&](const fs::path& f) { return exactInMaildir(mailbox, f / "maildir"); }},
        };
        if (options.oursOnly) std::erase_if(sides, [](const Side& side) { return !side.ours; });
        PostfixSink sink(programs.smtpSink, work / "smtp-sink.log");
        if (sink.port() == 0) {
            std::fprintf(stderr, "%s did not start, see %s\n", programs.smtpSink.c_str(),
                         (work / "smtp-sink.log").c_str());
            return 1;
        }
        int n = 0;
        for (Side& side : sides) {
            mailbox = refill(env);
            const fs::path folder = work / ("timed-" + std::to_string(n++));
            side.timedRun = side.run(folder, sink.port());
            if (side.exactIn) side.exact = side.exactIn(folder);
        }
        for (Side& side : sides) {
            if (side.exactIn) continue;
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

    double bestPeer = 0, shipped = 0, mpop = 0;
    for (const Side& side : sides) {
        if (side.ours) continue;
        const double t = side.timedRun.seconds;
        bestPeer = bestPeer == 0 ? t : std::min(bestPeer, t);
        if (std::string(side.name).find("as shipped") != std::string::npos) shipped = t;
        if (std::string(side.name).find("mpop") != std::string::npos) mpop = t;
    }
    std::printf("\n%s: %d messages, %.1f MB, realistic size mix, %zu local recipients, deleted after download; "
                "ours with pipelining %s\n",
                options.oneWayMs > 0 ? (std::to_string(2 * options.oneWayMs) + " ms round trip (delay_proxy)").c_str()
                                     : "loopback",
                options.messages, mailbox.bytes / 1e6, std::size(kBatches), options.pipelining ? "on" : "off");
    std::printf("times into smtp-sink; exact = arrived once with exactly the Envelope-To recipient (smtp_sink.py),"
                " for mpop: stored once in its maildir\n");
    std::printf("| %-33s | %8s | %8s | %11s | %9s | %8s | %8s |\n", "side", "wall s", "msgs/s", "exact",
                "/best peer", "/fetchml", "/mpop");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(35, '-').c_str(), std::string(10, '-').c_str(),
                std::string(10, '-').c_str(), std::string(13, '-').c_str(), std::string(11, '-').c_str(),
                std::string(10, '-').c_str(), std::string(10, '-').c_str());
    for (const Side& side : sides) printSide(side, bestPeer, shipped, mpop);
    if (options.oneWayMs > 0)
        std::printf("targets: ours <= 0.1 x fetchmail as shipped, <= 1.5 x mpop's download alone, every message exact\n");
    else
        std::printf("targets: ours below fetchmail with TCP_NODELAY, within 2 x mpop's download alone, every message "
                    "exact\n");

    korvex::test::ClearMailbox(env, kUser);
    std::error_code ignored;
    if (options.keep)
        std::printf("work folder kept: %s\n", work.c_str());
    else
        fs::remove_all(work, ignored);
    bool complete = true;
    for (const Side& side : sides)
        complete = complete && side.exact == static_cast<size_t>(options.messages) && side.timedRun.exitCode == 0 &&
                   side.timedRun.left == 0;
    return complete ? 0 : 1;
}
