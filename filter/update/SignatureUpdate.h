#pragma once
// The update of the engine's signature files from the update server: the
// server's list, the files that left it removed, new and changed files
// downloaded (each checked against its SHA-256), all of it in a staging
// folder that replaces "Korvex_AV_Files" only once the engine compiled it.
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "net/http/HttpFetch.h"

namespace korvex {

class Korvex_Configuration;

// The list documents, in the program folder.
inline constexpr const char* kServerListFile = "chkavlist2.xml";
inline constexpr const char* kLocalListFile = "org.xml";
inline constexpr const char* kRemovedListFile = "del.xml";
inline constexpr const char* kNewListFile = "new.xml";

struct SignatureUpdateSettings {
    std::string programFolder;
    std::string baseUrl;              // AV_Update_URL ending in "/"; "" = no update
    HttpFetchRequest request;         // proxy and trust for every fetch; the url is set per fetch
    int attemptsPerFile = 2;
    int maxMinutes = 2;               // whole minutes the update may run
    // The fetch; HttpFetch unless a test counts or replaces it.
    std::function<HttpFetchResult(const HttpFetchRequest&)> fetch;

    static SignatureUpdateSettings From(const Korvex_Configuration& config, const std::string& programFolder);
    std::string FilesFolder() const;
};

struct SignatureUpdateResult {
    bool ok = false;       // false: try again later
    bool changed = false;  // a new set is in place and its engine in use
    std::string version;   // the "Date" of the server's list ("<unknown>" without one)
};

// The update itself. When the local files' summary equals expected, logs
// "All AV files are current - no update available" and asks nothing.
// Otherwise fetches the list; a list equal to the local files changes
// nothing; else builds the new set in a staging folder (removing, creating
// and downloading as the list says, two attempts per file, files whose
// SHA-256 differs discarded), compiles an engine from it, and only then puts
// set and engine in place. Any failure leaves folder and engine as they were.
// Blocks for the fetches (each bounded by the request's time-out).
SignatureUpdateResult UpdateSignatures(const SignatureUpdateSettings& settings, const std::string& expected);

// The summary of the server list last received (chkavlist2.xml), "" when none.
std::string ExpectedSummary(const std::string& programFolder);

// The signature date of the server list last received, "<unknown>" when none.
std::string SignatureVersion(const std::string& programFolder);

// Once a day (AV_Update 0; N > 0: every N hours) after Last_Update, or when
// forced, in engine mode with AV_Update_URL set: writes AV_Current_Version,
// runs the update and on success writes AV_Current_Version and Last_Update
// (store and config). Never throws.
void CheckForUpdate(Korvex_Configuration& config, const std::string& programFolder, bool forced,
                    std::time_t now = std::time(nullptr));

// At start-up, in engine mode with AV_Update_URL set: brings the local files
// back to the list last received when they differ from it (no request when
// they match). Never throws.
void CheckSignatureFiles(const Korvex_Configuration& config, const std::string& programFolder);

// Loads the engine from the files folder once per process (see CScanner),
// naming the files of the last list that are missing. True when an engine is loaded.
bool PrepareScanEngine(const std::string& programFolder);

}  // namespace korvex
