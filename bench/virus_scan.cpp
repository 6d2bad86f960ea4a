// The virus scan of 1,000 queued messages with the engine, 10% of them with
// a base64 attachment (a 64 KiB document, every fifth of them in a zip, one
// in ten of those carrying the test marker). Prints the time of the first
// engine load and the messages scanned per second.
//
//   bench_virus_scan [SIGNATURE_FOLDER]
// Without a folder the test signatures are used; a folder with the full
// public databases shows the load time that matters in production.
#include <chrono>
#include <cstdio>
#include <string>

#include "filter/virus/CScanner.h"
#include "filter/virus/VirusScan.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"
#include "support/VirusTestSupport.h"
#include "support/message_TestFolder.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string document(int seed) {
    std::string text = "%PDF-1.4\n";
    unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
    while (text.size() < 64 * 1024) {
        state = state * 1103515245u + 12345u;
        text += static_cast<char>('a' + (state >> 16) % 26);
        if (text.size() % 72 == 0) text += '\n';
    }
    return text;
}

std::string mail(int i) {
    const std::string subject = "message " + std::to_string(i);
    if (i % 10 != 0) {
        std::string body;
        for (int line = 0; line < 40; ++line) body += "Line " + std::to_string(line) + " of an ordinary letter.\r\n";
        return "From: sender" + std::to_string(i) + "@outside.example\r\nTo: anna@corp.example\r\nSubject: " + subject +
               "\r\n\r\n" + body;
    }
    std::string data = document(i);
    if (i % 100 == 0) data += korvex::test::kTestMarker;
    if (i % 50 == 0) return korvex::test::MailWithAttachment(subject, "files.zip", korvex::test::ZipOf("doc.pdf", data));
    return korvex::test::MailWithAttachment(subject, "doc.pdf", data);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr int kMessages = 1000;
    korvex::test::MessageTestFolder folder;
    korvex::Log().SetFolder(folder.folder());
    std::string signatures = folder.path(korvex::kEngineFilesFolder);
    if (argc > 1)
        signatures = argv[1];
    else
        korvex::test::WriteTestSignatures(signatures);

    const auto loadStart = Clock::now();
    if (!korvex::CScanner::Instance().Initialise(signatures)) {
        std::fprintf(stderr, "no engine from %s\n", signatures.c_str());
        return 1;
    }
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

    korvex::MessageQueue queue;
    size_t bytes = 0;
    for (int i = 0; i < kMessages; ++i) {
        queue.push_back(folder.NewMessage(mail(i)));
        bytes += static_cast<size_t>(queue.back()->GetFileSize());
    }
    korvex::VirusSettings settings;
    settings.mode = 2;
    settings.action = 1;
    settings.operatorAddress = "virus@corp.example";
    settings.hostName = "bench";
    settings.engineFolder = signatures;

    const auto start = Clock::now();
    const korvex::VirusScanReport report = korvex::ScanQueue(queue, settings);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("virus scan: %d messages (10%% with a 64 KiB attachment, 2%% zipped), %.1f MB, signatures from %s\n",
                kMessages, bytes / 1e6, argc > 1 ? signatures.c_str() : "the test databases");
    std::printf("  first engine load  %8.3f s  (%u signatures)\n", loadSeconds,
                korvex::CScanner::Instance().Engine()->Info().signatures);
    std::printf("  scan               %8.3f s  %8.1f messages/s  %zu infected\n", seconds, kMessages / seconds,
                report.infected);
    return report.scanned == static_cast<size_t>(kMessages) && report.infected == kMessages / 100 ? 0 : 1;
}
