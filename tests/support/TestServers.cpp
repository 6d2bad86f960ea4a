/*
 * Loads the test-server environment file into TestEnv and drives the mailbox.py script to fill,
 * add to and clear mail folders under MAIL_ROOT. Each mailbox call runs python3 with the script
 * and throws on a non-zero exit. For fill and put, it then reads back a JSON manifest that the
 * script writes into a temporary file. TestEnv::Get parses the environment file once per process
 * and caches the result. A missing file or required key leaves a problem text instead of throwing.
 */
#include "support/TestServers.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>

#include "base/ccException.h"
#include "support/TestJson.h"

namespace korvex::test {
namespace {

constexpr const char* kDefaultEnvFile = "/tmp/korvex-test-servers/env";

// Keys without which no integration test can run.
constexpr const char* kRequiredKeys[] = {
    "KORVEX_TEST_HOST", "KORVEX_TEST_CA", "DOVECOT_POP3_PORT", "DOVECOT_IMAP_PORT",
    "MAIL_ROOT", "SMTP_SINK_PORT", "SMTP_SINK_DIR", "LDAP_URI", "LDAP_BASE",
};

std::string MailboxScript() {
    return std::string(KORVEX_SOURCE_DIR) + "/tests/support/mailbox.py";
}

std::string RunMailbox(std::vector<std::string> args) {
    // After the insert, args.at(2) is the subcommand name, for example "fill", which is used in
    // the error text.
    args.insert(args.begin(), {"/usr/bin/python3", MailboxScript()});
    CommandResult r = RunCommand(args);
    if (r.exitCode != 0)
        throw ccException("mailbox.py " + args.at(2) + " failed (" +
                          std::to_string(r.exitCode) + "): " + r.output);
    return r.output;
}

// A manifest file in /tmp, removed when this goes out of scope.
class TempManifest {
public:
    TempManifest() {
        char tmpl[] = "/tmp/korvex-manifest-XXXXXX";
        // mkstemp creates a uniquely named file for the script to write. The descriptor is closed
        // at once because only the name is needed.
        int fd = ::mkstemp(tmpl);
        if (fd < 0) throw ccException(errnoText("mkstemp", tmpl));
        ::close(fd);
        path_ = tmpl;
    }
    // Deletes the manifest when the calling function returns or throws.
    ~TempManifest() { std::remove(path_.c_str()); }
    TempManifest(const TempManifest&) = delete;
    TempManifest& operator=(const TempManifest&) = delete;
    const std::string& path() const { return path_; }

    std::vector<ManifestEntry> Read() const {
        std::vector<ManifestEntry> out;
        // The manifest is a JSON array of objects. Every named member must be present, or At
        // throws.
        for (const auto& e : ReadJsonFile(path_).array) {
            ManifestEntry m;
            m.messageId = e.At("message_id").Str();
            m.envelopeTo = e.At("envelope_to").Str();
            m.sha256 = e.At("sha256").Str();
            m.file = e.At("file").Str();
            m.subject = e.At("subject").Str();
            m.bytes = static_cast<size_t>(e.At("bytes").Int());
            out.push_back(std::move(m));
        }
        return out;
    }

private:
    std::string path_;
};

// Uses a fixed six decimals, so 1.5 becomes "1.500000" and fractional day counts reach the script
// as plain decimal text.
std::string Number(double d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", d);
    return buf;
}

}  // namespace

const TestEnv& TestEnv::Get() {
    // The lambda runs only on the first call, and static initialisation makes that thread-safe. An
    // empty KORVEX_TEST_ENV counts as unset.
    static const TestEnv env = [] {
        const char* p = ::getenv("KORVEX_TEST_ENV");
        return Load(p && *p ? p : kDefaultEnvFile);
    }();
    return env;
}

TestEnv TestEnv::Load(const std::string& path) {
    TestEnv env;
    env.path_ = path;
    std::ifstream in(path);
    if (!in) {
        env.problem_ = "no environment file " + path;
        return env;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines, # comments and lines without '=' are skipped. The value keeps everything
        // after the first '=', so "A=b=c" stores "b=c", and a repeated key keeps its last value.
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        env.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Clears the default "not loaded" text, so a file with every required key reports available.
    env.problem_.clear();
    for (const char* key : kRequiredKeys)
        if (env.Value(key).empty()) {
            env.problem_ = path + " lacks " + key;
            break;
        }
    return env;
}

std::string TestEnv::Value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
}

int TestEnv::Port(std::string_view key) const {
    const std::string v = Value(key);
    int port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // Accepts only a whole decimal number from 1 to 65535; for example, "80x" or "0" gives 0.
    return (ec == std::errc() && end == v.data() + v.size() && port > 0 && port < 65536) ? port
                                                                                         : 0;
}

std::string TestEnv::PasswordOf(std::string_view user) {
    static const std::map<std::string, std::string, std::less<>> kUsers = {
        {"alice", "alicepw"}, {"bob", "bobpw"},     {"carol", "carolpw"},
        {"dave", "davepw"},   {"bench", "benchpw"}, {"back\\slash", "slashpw"},
    };
    auto it = kUsers.find(user);
    return it == kUsers.end() ? std::string() : it->second;
}

bool ServersRequired() {
    const char* v = ::getenv("KORVEX_REQUIRE_SERVERS");
    // Only the exact value "1" counts; "true" or "yes" leave the servers optional.
    return v && std::string_view(v) == "1";
}

std::vector<ManifestEntry> FillMailbox(const TestEnv& env, const std::string& user,
                                       const FillOptions& o) {
    TempManifest manifest;
    std::vector<std::string> args = {"fill", "--root", env.mailRoot(), "--user", user,
                                     "--count", std::to_string(o.count),
                                     "--size-mix", o.sizeMix, "--manifest", manifest.path()};
    // Adds a flag only for a non-empty value, so empty options keep the script's defaults.
    auto opt = [&args](const char* name, const std::string& value) {
        if (!value.empty()) args.insert(args.end(), {name, value});
    };
    opt("--envelope-to", o.envelopeTo);
    opt("--envelope-header", o.envelopeHeader);
    opt("--from", o.from);
    opt("--to", o.to);
    opt("--subject-prefix", o.subjectPrefix);
    opt("--folder", o.folder);
    // Zero days and a negative seed are left out, so the script uses its own defaults.
    if (o.dateDaysAgo != 0) opt("--date-days-ago", Number(o.dateDaysAgo));
    if (o.seed >= 0) opt("--seed", std::to_string(o.seed));
    if (o.tricky) args.push_back("--tricky");
    if (o.with5mb) args.push_back("--with-5mb");
    RunMailbox(args);
    return manifest.Read();
}

ManifestEntry PutMessage(const TestEnv& env, const std::string& user, const std::string& file,
                         double daysAgo) {
    TempManifest manifest;
    RunMailbox({"put", "--root", env.mailRoot(), "--user", user, "--file", file,
                "--date-days-ago", Number(daysAgo), "--manifest", manifest.path()});
    // put writes a one-entry manifest; at(0) throws if the manifest is empty.
    return manifest.Read().at(0);
}

void ClearMailbox(const TestEnv& env, const std::string& user, bool all) {
    std::vector<std::string> args = {"clear", "--root", env.mailRoot(), "--user", user};
    if (all) args.push_back("--all");
    RunMailbox(args);
}

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw ccException("EVP_Digest(sha256) failed");
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // Writes the high nibble first, so byte 0xAB becomes "ab".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace korvex::test
