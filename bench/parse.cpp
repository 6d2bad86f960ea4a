// Parses a 10 MB adversarial message (a flood of boundary parameters, long
// lines, many header lines) and a 10 MB ordinary one through
// cMessage::AppendText, each in 64 KB chunks as a download hands them over,
// and prints both times and their ratio (target: below 2). A parser that is
// not linear in the message size shows here at once.
//
//   bench_parse [work folder, default: a new folder under /tmp] [ordinary|adversarial]
// A message kind parses only that message, once, for a profiler.
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/store/RegistryStore.h"
#include "message/MessageFileNamer.h"
#include "message/cMessage.h"

namespace fs = std::filesystem;

// CPU time of this thread: the ratio stays meaningful on a busy machine, where
// wall time mostly measures the other programs.
double cpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

constexpr size_t kSize = 10 * 1024 * 1024;

std::string ordinary() {
    std::string text = "From: \"Sender\" <sender@example.org>\r\nTo: anna@firma.de\r\nSubject: Report\r\n"
                       "Content-Type: multipart/mixed; boundary=\"----=_Part_1\"\r\n\r\n"
                       "------=_Part_1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n\r\n";
    const std::string line = "TWFueSBoYW5kcyBtYWtlIGxpZ2h0IHdvcmsuIE1hbnkgaGFuZHMgbWFrZSBsaWdodCB3b3JrLiBNYW55\r\n";
    while (text.size() < kSize) text += line;
    return text + "------=_Part_1--\r\n";
}

std::string adversarial() {
    // A third each: boundary parameters that are never closed, header lines
    // by the thousand, and body lines of 1 MB that mention boundaries.
    std::string text = "From: x@example.org\r\nContent-Type: multipart/mixed;\r\n";
    for (int i = 0; text.size() < kSize / 3; ++i) text += "\tboundary=\"b" + std::to_string(i) + "-boundary-token\"\r\n";
    for (int i = 0; text.size() < 2 * kSize / 3; ++i)
        text += "X-Header-" + std::to_string(i) + ": to <a" + std::to_string(i) + "@firma.de> 192.0.2." + std::to_string(i % 250) + "\r\n";
    text += "\r\n";
    // Long lines up to the same size as the ordinary message: the last one is
    // cut so both messages are equally large.
    while (text.size() < kSize) {
        const size_t room = kSize - text.size();
        text += "--b1-boundary-token " + std::string(std::min<size_t>(1024 * 1024, room), 'y') + "\r\n";
    }
    return text;
}

double parseSeconds(const std::string& folder, korvex::MessageFileNamer& namer, const std::string& text) {
    const double start = cpuSeconds();
    korvex::cMessage message(folder, &namer);
    for (size_t at = 0; at < text.size(); at += 64 * 1024) {
        // cut at a line end, as the downloader hands over whole lines
        size_t end = text.find('\n', std::min(text.size(), at + 64 * 1024));
        end = end == std::string::npos ? text.size() : end + 1;
        message.AppendText(std::string_view(text).substr(at, end - at));
        at = end - 64 * 1024;
    }
    message.FlushPending();
    const double seconds = cpuSeconds() - start;
    message.DeleteFile();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder = argc > 1 ? argv[1] : "";
    if (folder.empty()) {
        char name[] = "/tmp/korvex-bench-parse-XXXXXX";
        folder = ::mkdtemp(name);
    }
    fs::create_directories(folder);
    korvex::RegistryStore store(folder + "/registry.db");
    korvex::MessageFileNamer namer(&store);
    const std::string plain = ordinary();
    const std::string hostile = adversarial();
    if (argc > 2) {
        const std::string kind = argv[2];
        const double seconds = parseSeconds(folder, namer, kind == "adversarial" ? hostile : plain);
        std::printf("%s message  %7.3f s CPU\n", kind.c_str(), seconds);
        return 0;
    }
    double best[2] = {1e9, 1e9};
    // Best of fifteen: a parse takes milliseconds, and other work on the
    // machine only ever adds time.
    for (int round = 0; round < 15; ++round) {
        best[0] = std::min(best[0], parseSeconds(folder, namer, plain));
        best[1] = std::min(best[1], parseSeconds(folder, namer, hostile));
    }
    std::printf("ordinary message     %5.1f MB  %7.3f s CPU\n", plain.size() / 1e6, best[0]);
    std::printf("adversarial message  %5.1f MB  %7.3f s CPU\n", hostile.size() / 1e6, best[1]);
    std::printf("ratio adversarial / ordinary: %.2f  (target: below 2)\n", best[1] / best[0]);
    if (argc <= 1) fs::remove_all(folder);
    return 0;
}
