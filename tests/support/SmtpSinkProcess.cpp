/*
 * Runs the Python SMTP sink as a child process in a fresh /tmp folder and reads back what it
 * stored. The constructor builds the command line from SinkOptions, then polls a port file until
 * the sink reports the port it listens on. The destructor stops the child and deletes the folder.
 * Each accepted message becomes a .json record in the store folder. Stored, WaitForMessages and
 * ReadSinkMessages scan that folder by name and skip dot-prefixed files; ReadSinkMessages parses
 * each record with the test JSON reader and base64-decodes its body.
 */
#include "support/SmtpSinkProcess.h"

#include "base/DurableFile.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/ccException.h"
#include "support/TestJson.h"

namespace fs = std::filesystem;

namespace korvex::test {
namespace {

std::string DecodeBase64(const std::string& text) {
    // Sized for the largest possible decode: every 4 input characters give 3 bytes, plus 3 bytes
    // of slack. For example, 8 characters reserve 9 bytes.
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    // A negative count is how OpenSSL reports input it cannot decode.
    if (n < 0) throw ccException("sink record: bad base64 data");
    // EVP_DecodeBlock counts the padding as zero bytes
    size_t len = static_cast<size_t>(n);
    // One byte is trimmed for each trailing '='. A 4-character group ending in "==" comes back as
    // 3 bytes and ends at 1.
    if (!text.empty() && text.back() == '=') --len;
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// Counts finished records only. A missing or unreadable folder gives 0, because the error code
// makes the iterator empty instead of throwing.
size_t StoredCount(const std::string& dir) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".json" && e.path().filename().string()[0] != '.') ++n;
    return n;
}

}  // namespace

// Collects finished records, sorts them by path so they come out in name order, then parses each
// one.
std::vector<SinkMessage> ReadSinkMessages(const std::string& storeDir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(storeDir, ec)) {
        const std::string name = e.path().filename().string();
        // ".000001.json.tmp" is a record still being written
        if (e.path().extension() == ".json" && name[0] != '.') files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<SinkMessage> messages;
    for (const auto& f : files) {
        JsonValue rec = ReadJsonFile(f.string());
        SinkMessage m;
        // The sequence number is stored as a JSON number, which is a double, and truncated to int.
        m.seq = static_cast<int>(rec.At("seq").Int());
        m.mailFrom = rec.At("mail_from").Str();
        for (const auto& r : rec.At("rcpt_tos").array) m.rcptTos.push_back(r.Str());
        // Only base64 bodies are accepted; any other encoding throws rather than returning the
        // wrong bytes.
        if (rec.At("data_encoding").Str() != "base64")
            throw ccException("sink record " + f.string() + ": unknown data encoding");
        m.data = DecodeBase64(rec.At("data").Str());
        // tls and auth_user are optional. When absent they stay false and "", and a null auth_user
        // also reads as "" through Str().
        if (const JsonValue* tls = rec.Find("tls")) m.tls = tls->boolean;
        if (const JsonValue* user = rec.Find("auth_user")) m.authUser = user->Str();
        messages.push_back(std::move(m));
    }
    return messages;
}

SmtpSinkProcess::SmtpSinkProcess(const SinkOptions& options) {
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be a writable array; dir_ then
    // takes the generated name.
    char tmpl[] = "/tmp/korvex-sink-XXXXXX";
    if (!::mkdtemp(tmpl)) throw ccException(errnoText("mkdtemp", tmpl));
    dir_ = tmpl;
    storeDir_ = dir_ + "/store";
    const std::string portFile = dir_ + "/port";
    // Port 0 lets the sink pick a free port, which it reports back through the port file.
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(KORVEX_SOURCE_DIR) + "/tests/support/smtp_sink.py",
                                     "--host", "127.0.0.1", "--port", "0",
                                     "--store", storeDir_, "--port-file", portFile,
                                     "--rules-file", dir_ + "/rules"};
    // Each repeated flag carries one REGEX=REPLY rule. Numeric and boolean options are passed only
    // when set, so the sink's defaults apply otherwise.
    for (const auto& r : options.refuseMail) argv.insert(argv.end(), {"--refuse-mail", r});
    for (const auto& r : options.refuseRcpt) argv.insert(argv.end(), {"--refuse-rcpt", r});
    for (const auto& r : options.refuseData) argv.insert(argv.end(), {"--refuse-data", r});
    if (options.maxSize) argv.insert(argv.end(), {"--max-size", std::to_string(options.maxSize)});
    if (options.pipelining) argv.push_back("--pipelining");
    // tlsKey is passed only together with a non-empty tlsCert.
    if (!options.tlsCert.empty())
        argv.insert(argv.end(), {"--tls-cert", options.tlsCert, "--tls-key", options.tlsKey});
    if (options.implicitTls) argv.push_back("--implicit-tls");
    if (!options.auth.empty()) argv.insert(argv.end(), {"--auth", options.auth});
    if (options.maxLineLength)
        argv.insert(argv.end(), {"--max-line-length", std::to_string(options.maxLineLength)});
    try {
        // The child's output goes to sink.log, whose text is put into the exception if startup
        // fails.
        process_ = std::make_unique<ChildProcess>(argv, dir_ + "/sink.log");
        // the sink writes the port file (atomically) once it listens
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (port_ == 0) {
            // The file is reopened on every round. A missing, empty or non-numeric file fails the
            // read, port_ is reset to 0, and the loop polls again after 20 ms.
            std::ifstream in(portFile);
            if (in >> port_ && port_ > 0) break;
            port_ = 0;
            // Gives up when the child has exited or 15 s have passed.
            if (!process_->Running() || std::chrono::steady_clock::now() > deadline) {
                std::ifstream log(dir_ + "/sink.log");
                std::string text((std::istreambuf_iterator<char>(log)), {});
                throw ccException("smtp sink did not start: " + text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (...) {
        process_.reset();
        fs::remove_all(dir_);
        throw;
    }
}

SmtpSinkProcess::~SmtpSinkProcess() {
    // The child is reset first so the folder is removed only after the sink has been stopped.
    process_.reset();
    std::error_code ec;
    // Removal errors go into ec so the destructor never throws.
    fs::remove_all(dir_, ec);
}

void SmtpSinkProcess::SetRules(const std::vector<std::string>& rules) const {
    std::string text;
    for (const auto& rule : rules) text += rule + "\n";
    // Each rule becomes one newline-terminated line; an empty list writes an empty file.
    WriteFileDurably(dir_ + "/rules", text);
}

size_t SmtpSinkProcess::Stored() const { return StoredCount(storeDir_); }

bool SmtpSinkProcess::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 20 ms by counting records and returns true as soon as the count reaches n. A
    // request for 0 messages is true at once.
    while (StoredCount(storeDir_) < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace korvex::test
