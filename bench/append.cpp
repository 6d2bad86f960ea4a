// Appends a mail corpus (10,000 messages of 2-20 KB and a few of 1-5 MB) line by
// line through cMessage::AppendText into message files, and copies the same
// corpus with cp on the same disk. The ratio of the two speeds is the figure.
//
//   bench_append [work folder, default: a new folder under the current one]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/store/RegistryStore.h"
#include "base/DurableFile.h"
#include "message/MessageFileNamer.h"
#include "message/cMessage.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The corpus has 10,005 files: numbers below kSmallMessages get a small size, the last
// kLargeMessages a large one.
constexpr int kSmallMessages = 10000;
constexpr int kLargeMessages = 5;

// The headers end in CR LF CR LF, then lines of 72 random letters plus CR LF are added while the
// text is shorter than size. The result is at most 73 bytes over size: 2,048 requested may give up
// to 2,121.
std::string makeMessage(std::mt19937& random, size_t size, int n) {
    std::string text = "Received: from mx.provider.net (mx.provider.net [192.0.2." + std::to_string(n % 250) +
                       "])\r\n\tby pop.provider.net for <user" + std::to_string(n) + "@firma.de>\r\n"
                       "From: \"Sender, Nr. " + std::to_string(n) + "\" <sender@example.org>\r\n"
                       "To: user" + std::to_string(n) + "@firma.de\r\nSubject: Corpus message " +
                       std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) + "@example.org>\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    std::uniform_int_distribution<int> letter('a', 'z');
    while (text.size() < size) {
        std::string line(72, ' ');
        for (char& c : line) c = static_cast<char>(letter(random));
        text += line + "\r\n";
    }
    return text;
}

// Wall time since from, in fractional seconds.
double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The child searches PATH and exits with 127 when exec fails. Returns the exit status, or -1 when
// the child did not exit normally.
int run(const std::vector<std::string>& argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The default folder is named by the process id and removed at the end. A folder given on the
    // command line is kept.
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::current_path() / ("bench_append." + std::to_string(::getpid()));
    const fs::path corpus = work / "corpus", copy = work / "copy", messages = work / "messages";
    fs::create_directories(corpus);
    fs::create_directories(messages);

    // A fixed seed gives the same corpus, and so comparable figures, on every run.
    std::mt19937 random(20160303);
    std::uniform_int_distribution<size_t> small(2 * 1024, 20 * 1024), large(1024 * 1024, 5 * 1024 * 1024);
    std::vector<fs::path> files;
    size_t totalBytes = 0;
    for (int n = 0; n < kSmallMessages + kLargeMessages; ++n) {
        const std::string text = makeMessage(random, n < kSmallMessages ? small(random) : large(random), n);
        files.push_back(corpus / ("m" + std::to_string(n) + ".eml"));
        std::ofstream(files.back(), std::ios::binary) << text;
        totalBytes += text.size();
    }
    // Bytes divided by 1024 squared, so all rates are in MiB/s.
    const double mb = static_cast<double>(totalBytes) / (1024.0 * 1024.0);
    std::printf("corpus: %zu messages, %.1f MB in %s\n", files.size(), mb, corpus.c_str());

    // Writing the corpus out first keeps its pending writes out of the timed copy.
    run({"sync"});
    auto start = Clock::now();
    // The copy folder does not exist yet, so cp -r creates it as a duplicate of corpus.
    if (run({"cp", "-r", corpus.string(), copy.string()}) != 0) {
        std::fprintf(stderr, "cp failed\n");
        return 1;
    }
    const double copySeconds = seconds(start);

    korvex::RegistryStore store((work / "registry.db").string());
    korvex::MessageFileNamer namer(&store);
    run({"sync"});
    start = Clock::now();
    std::vector<std::unique_ptr<korvex::cMessage>> queue;
    // Every cMessage is created, and so named, before the append timing starts. That keeps the
    // settings-store cost out of the ratio and in its own line of output.
    for (size_t i = 0; i < files.size(); ++i) queue.push_back(std::make_unique<korvex::cMessage>(messages.string(), &namer));
    const double namingSeconds = seconds(start);

    start = Clock::now();
    std::string text;
    for (size_t i = 0; i < files.size(); ++i) {
        korvex::ReadWholeFile(files[i].string(), text);
        // The downloader hands over one line at a time.
        size_t from = 0;
        // Every corpus message ends in CR LF, so each slice is one whole line including its LF,
        // exactly as the downloader would pass it.
        while (from < text.size()) {
            const size_t lf = text.find('\n', from);
            queue[i]->AppendText(std::string_view(text).substr(from, lf + 1 - from));
            from = lf + 1;
        }
        // Flushing per message puts the writing to disk inside the timed append figure.
        queue[i]->FlushPending();
    }
    const double appendSeconds = seconds(start);

    std::printf("cp -r of the corpus:         %8.1f MB/s (%.2f s)\n", mb / copySeconds, copySeconds);
    std::printf("AppendText + FlushPending:   %8.1f MB/s (%.2f s)\n", mb / appendSeconds, appendSeconds);
    // A value above 1 means appending was faster than cp. For example, cp taking 2 s and appending
    // 4 s prints 0.50.
    std::printf("ratio AppendText / cp:       %8.2f\n", copySeconds / appendSeconds);
    std::printf("naming (settings store):     %8.0f messages/s (%.2f s, not in the ratio)\n",
                static_cast<double>(files.size()) / namingSeconds, namingSeconds);
    if (argc <= 1) fs::remove_all(work);
    return 0;
}
