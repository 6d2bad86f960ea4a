/*
 * Brings the virus signature files in step with the list on the update server and hands a rebuilt
 * engine to the scanner. UpdateSignatures lists the files in use and compares summaries, first
 * with an expected value, then with the server's list. Only on a difference does it build a
 * staging folder: linked from the live set, stripped of dropped files, filled with downloads
 * checked against their hashes, tested by building an engine, then swapped with the live folder.
 * CheckForUpdate runs this on a schedule, CheckSignatureFiles against the stored server list, and
 * PrepareScanEngine initialises the scanner once.
 */
#include "filter/update/SignatureUpdate.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/DurableFile.h"
#include "base/PrivateFolder.h"
#include "base/Strings.h"
#include "base/UniqueFd.h"
#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "config/store/ProductKey.h"
#include "filter/update/SignatureList.h"
#include "filter/update/UpdateRequest.h"
#include "filter/virus/CScanner.h"
#include "filter/virus/VirusScan.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kStagingPrefix = "Korvex_AV_Files.new.";

// The official main database alone is well over 100 MB.
constexpr size_t kMaxSignatureFileBytes = 1024u * 1024 * 1024;

// A maxBytes of zero keeps the request's own limit; a set settings.fetch replaces the real HTTP
// client.
HttpFetchResult fetch(const SignatureUpdateSettings& settings, const std::string& url, size_t maxBytes = 0) {
    HttpFetchRequest request = settings.request;
    request.url = url;
    if (maxBytes != 0) request.maxBodyBytes = maxBytes;
    return settings.fetch ? settings.fetch(request) : HttpFetch(request);
}

std::string inProgramFolder(const SignatureUpdateSettings& settings, const char* name) {
    return settings.programFolder + "/" + name;
}

// The list from the server, kept as chkavlist2.xml once it reads as a list.
std::optional<SignatureList> fetchServerList(const SignatureUpdateSettings& settings) {
    const std::string url = settings.baseUrl + kServerListFile;
    try {
        const HttpFetchResult answer = fetch(settings, url);
        if (answer.status != 200) throw ccException(answer.statusLine);
        auto list = ParseSignatureList(answer.body);
        if (!list) throw ccException("not a signature list document");
        // The body is stored only once it parses, so ExpectedSummary and SignatureVersion later
        // read a document that was a valid list.
        WriteFileDurably(inProgramFolder(settings, kServerListFile), answer.body);
        return list;
    } catch (const std::exception& error) {
        LogLine("Signature list " + url + " not received: " + error.what());
        return std::nullopt;
    }
}

// A crash during an earlier update may have left its staging folder behind.
void removeStaleStaging(const std::string& programFolder) {
    std::error_code ec;
    for (fs::directory_iterator it(programFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(kStagingPrefix)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// The staging folder starts as the set in use; its files are hard links,
// since an update replaces files and never writes into one.
void copyCurrentSet(const std::string& live, const std::string& staging) {
    for (const auto& entry : LocalSignatureList(live).entries) {
        const std::string from = live + "/" + entry.path;
        const std::string to = staging + "/" + entry.path;
        if (entry.IsFolder()) {
            // An existing folder is accepted; entries come sorted by path, so a folder precedes
            // the files inside it and exists before they are linked.
            if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) throw ccException(errnoText("mkdir", to));
            continue;
        }
        // A hard link needs no copy; when linking fails the file is copied, and O_EXCL makes an
        // existing target an error instead of overwriting it.
        if (::link(from.c_str(), to.c_str()) == 0) continue;
        UniqueFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
        UniqueFd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        if (!in || !out || !CopyFileContent(in.get(), out.get()) || !CloseChecked(out))
            throw ccException(errnoText("copy", to));
    }
}

void writeList(const SignatureUpdateSettings& settings, const char* name, const SignatureList& list) {
    try {
        WriteFileDurably(inProgramFolder(settings, name), SignatureListDocument(list));
    } catch (const ccException& error) {
        LogLine(error.Text());  // a record of the update only; the update itself stands
    }
}

// Removes from staging what the server no longer lists; returns those entries.
SignatureList removeDropped(const SignatureList& local, const SignatureList& server, const std::string& staging) {
    SignatureList dropped;
    for (const auto& entry : local.entries) {
        // Presence of the path alone decides: an entry whose hash changed stays listed and is
        // replaced later by addChanged.
        const bool listed = std::any_of(server.entries.begin(), server.entries.end(),
                                        [&](const SignatureEntry& e) { return e.path == entry.path; });
        if (listed) continue;
        dropped.entries.push_back(entry);
        if (entry.IsFolder()) continue;  // its files are named on their own; the folder may stay
        // Only the staging copy is removed, so the live set stays whole until the swap; a failed
        // unlink is logged and the update goes on.
        const bool removed = ::unlink((staging + "/" + entry.path).c_str()) == 0;
        LogLine("Removing old AV file " + entry.path + (removed ? "" : ".. failed!"));
    }
    return dropped;
}

bool downloadFile(const SignatureUpdateSettings& settings, const SignatureEntry& entry, const std::string& staging) {
    // For example, path sub/a.ndb is fetched from baseUrl followed by "updates2/sub/a.ndb.dat".
    const std::string url = settings.baseUrl + "updates2/" + entry.path + ".dat";
    const std::string target = staging + "/" + entry.path;
    for (int attempt = 1; attempt <= settings.attemptsPerFile; ++attempt) {
        try {
            const HttpFetchResult answer = fetch(settings, url, kMaxSignatureFileBytes);
            if (answer.status != 200) throw ccException(url + ": " + answer.statusLine);
            // The expected hash comes from the server list fetched over https; a body that differs
            // is discarded and the attempt counts as failed.
            if (Sha256Hex(answer.body) != entry.sha256)
                throw ccException("AV file " + entry.path + " does not match its SHA-256: discarded");
            std::error_code ec;
            fs::create_directories(fs::path(target).parent_path(), ec);
            // The target may still be a hard link shared with the live set, so it must be replaced
            // rather than written into, or the live file would change too.
            WriteFileDurably(target, answer.body);
            return true;
        } catch (const std::exception& error) {
            LogLine(error.what());
        }
    }
    return false;
}

// Downloads and creates what is new or changed; false when a file failed
// twice or the time ran out. Returns those entries in added.
bool addChanged(const SignatureUpdateSettings& settings, const SignatureList& local, const SignatureList& server,
                const std::string& staging, SignatureList& added) {
    // Keyed by path, so an entry is skipped only when path and hash both match; a new path or a
    // changed hash is downloaded.
    std::map<std::string, std::string> have;
    for (const auto& entry : local.entries) have[entry.path] = entry.sha256;
    const auto start = Clock::now();
    for (const auto& entry : server.entries) {
        const auto known = have.find(entry.path);
        if (known != have.end() && known->second == entry.sha256) continue;
        added.entries.push_back(entry);
        if (entry.IsFolder()) {
            std::error_code ec;
            fs::create_directories(staging + "/" + entry.path, ec);
            continue;
        }
        // Time is checked only before each file, and duration_cast truncates: with maxMinutes 30,
        // a file reached after 30 minutes 59 seconds gives 30, which is not above 30, so it still
        // downloads, and a slow download can run past the limit.
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - start).count();
        if (minutes > settings.maxMinutes) {
            LogLine(FormatText("Signature update stopped after %d minutes; the rest follows at the next check",
                               static_cast<int>(minutes)));
            return false;
        }
        LogLine("Downloading new AV file " + entry.path);
        // Stopping at the first failed file leaves staging unused; the next run removes it and
        // starts from a fresh copy of the live set.
        if (!downloadFile(settings, entry, staging)) {
            LogLine("failed - retrying later");
            return false;
        }
    }
    return true;
}

// Swaps the two folders in one step, so the files folder is never missing.
void putInPlace(PrivateFolder& staging, const std::string& live, const std::string& programFolder) {
    // RENAME_EXCHANGE swaps both names atomically, leaving the old set under the staging path.
    // ENOENT means the exchange found a path missing, so a plain rename moves staging to the live
    // name and staging is released, since its path no longer exists.
    if (::renameat2(AT_FDCWD, staging.Path().c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno != ENOENT) throw ccException(errnoText("renameat2", live));
        if (::rename(staging.Path().c_str(), live.c_str()) != 0) throw ccException(errnoText("rename", live));
        staging.Release();
    }
    FsyncDirectory(programFolder);
}

}  // namespace

SignatureUpdateSettings SignatureUpdateSettings::From(const Korvex_Configuration& config,
                                                      const std::string& programFolder) {
    SignatureUpdateSettings settings;
    settings.programFolder = programFolder;
    settings.baseUrl = WithTrailingSlash(config.AV_Update_URL);
    settings.request = UpdateRequest(config, "");
    return settings;
}

std::string SignatureUpdateSettings::FilesFolder() const { return programFolder + "/" + kEngineFilesFolder; }

SignatureUpdateResult UpdateSignatures(const SignatureUpdateSettings& settings, const std::string& expected) {
    SignatureUpdateResult result;
    // The server's list carries the files' hashes: over plain http whoever sits
    // in between could hand over a file and its hash alike.
    if (LowerCase(settings.baseUrl).rfind("https://", 0) != 0) {
        LogLine("Signature update refused: Advanced\\AV_Update_URL must be an https:// address");
        return result;
    }
    LogLine("Checking for virus signature updates...\n");
    const std::string live = settings.FilesFolder();
    const SignatureList local = LocalSignatureList(live);
    writeList(settings, kLocalListFile, local);
    // A summary is always 64 hex digits, so the empty expected value from CheckForUpdate never
    // matches and forces the comparison with the server.
    if (SignatureSummary(local) == expected) {
        LogLine("All AV files are current - no update available\n");
        result.ok = true;
        result.version = SignatureVersion(settings.programFolder);
        return result;
    }
    if (settings.baseUrl.empty()) return result;
    const auto server = fetchServerList(settings);
    if (!server) return result;
    result.version = server->date.empty() ? "<unknown>" : server->date;
    // Equal summaries mean the same files with the same hashes even when folders differ, so no
    // staging is built.
    if (SignatureSummary(*server) == SignatureSummary(local)) {
        LogLine("All AV files are current - no update available\n");
        result.ok = true;
        return result;
    }
    try {
        removeStaleStaging(settings.programFolder);
        PrivateFolder staging(settings.programFolder, kStagingPrefix);
        copyCurrentSet(live, staging.Path());
        writeList(settings, kRemovedListFile, removeDropped(local, *server, staging.Path()));
        SignatureList added;
        const bool complete = addChanged(settings, local, *server, staging.Path(), added);
        writeList(settings, kNewListFile, added);
        if (!complete) return result;
        std::unique_ptr<ClamEngine> engine;
        try {
            // Building an engine from staging before the swap proves the new set loads; a failure
            // keeps the old files and engine in place.
            engine = ClamEngine::Build(staging.Path());
        } catch (const ccException& error) {
            LogLine("New signature set not used, the engine keeps the old one: " + error.Text());
            return result;
        }
        putInPlace(staging, live, settings.programFolder);
        // The engine is installed only after the swap, so the scanner's engine and the live folder
        // hold the same set.
        CScanner::Instance().Install(std::move(engine));
        CScanner::Instance().SetOptions();
    } catch (const std::exception& error) {
        LogLine(std::string("Signature update failed: ") + error.what());
        return result;
    }
    LogLine("Now using " + result.version);
    result.ok = result.changed = true;
    return result;
}

std::string ExpectedSummary(const std::string& programFolder) {
    std::string bytes;
    if (!ReadWholeFile(programFolder + "/" + kServerListFile, bytes)) return {};
    const auto list = ParseSignatureList(bytes);
    return list ? SignatureSummary(*list) : std::string();
}

std::string SignatureVersion(const std::string& programFolder) {
    std::string bytes;
    if (!ReadWholeFile(programFolder + "/" + kServerListFile, bytes)) return "<unknown>";
    const auto list = ParseSignatureList(bytes);
    return list && !list->date.empty() ? list->date : "<unknown>";
}

void CheckForUpdate(Korvex_Configuration& config, const std::string& programFolder, bool forced, std::time_t now) {
    if (config.Enable_Antivirus != 2 || Trimmed(config.AV_Update_URL).empty()) return;
    // AV_Update counts hours, with 0 meaning 24; for example, 6 gives 21600 seconds between
    // checks.
    const std::time_t interval = (config.AV_Update == 0 ? 24 : static_cast<std::time_t>(config.AV_Update)) * 3600;
    if (!forced && now - config.Last_Update < interval) return;
    try {
        const ProductKey product(config.Store(), kProductKey);
        // The version of the files in use is stored before the attempt, so it stays right even
        // when the update fails.
        product.WriteText("Antivirus", "AV_Current_Version", SignatureVersion(programFolder));
        const SignatureUpdateResult result = UpdateSignatures(SignatureUpdateSettings::From(config, programFolder), "");
        // Last_Update moves only on success, so after a failed attempt the next call is due again.
        if (!result.ok) return;
        product.WriteText("Antivirus", "AV_Current_Version", result.version);
        product.WriteNumber("Antivirus", "Last_Update", static_cast<uint32_t>(now));
        config.Last_Update = now;
    } catch (const std::exception& error) {
        LogLine(std::string("Signature update failed: ") + error.what());
    }
}

void CheckSignatureFiles(const Korvex_Configuration& config, const std::string& programFolder) {
    if (config.Enable_Antivirus != 2 || Trimmed(config.AV_Update_URL).empty()) return;
    try {
        // Passing the summary of the stored server list lets an intact file set end the check
        // without any network access.
        UpdateSignatures(SignatureUpdateSettings::From(config, programFolder), ExpectedSummary(programFolder));
    } catch (const std::exception& error) {
        LogLine(std::string("Signature check failed: ") + error.what());
    }
}

bool PrepareScanEngine(const std::string& programFolder) {
    if (CScanner::Instance().Initialised()) return true;
    std::vector<std::string> expected;
    std::string bytes;
    if (ReadWholeFile(programFolder + "/" + kServerListFile, bytes)) {
        if (const auto list = ParseSignatureList(bytes))
            for (const auto& entry : list->entries)
                if (!entry.IsFolder()) expected.push_back(entry.path);
    }
    return CScanner::Instance().Initialise(programFolder + "/" + kEngineFilesFolder, expected);
}

}  // namespace korvex
