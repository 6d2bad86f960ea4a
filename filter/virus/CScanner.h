#pragma once
// The process-wide scanning engine. Loaded once per process and kept; after
// a signature update a newly compiled engine takes its place in one step, so
// a scan always has a whole engine and a bad update leaves the old one.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filter/virus/ClamEngine.h"

namespace korvex {

class CScanner {
public:
    static CScanner& Instance();

    // Starts the engine library; logs "Ok. API version: " and its version.
    // A failure is logged as "ERROR: LoadAPI exception" and the reason; false then.
    bool LoadAPI();
    // Builds the engine from the databases in folder and logs its signature
    // information; each of expectedFiles (relative to folder) that is missing
    // is logged with "  is not found". False, with a log line, when no engine
    // could be built (the current one, if any, stays).
    bool LoadSettings(const std::string& folder, const std::vector<std::string>& expectedFiles = {});
    // The scan options are fixed in ClamEngine (archives, mail, code on);
    // marks the scanner initialised once an engine is loaded.
    void SetOptions();
    // Drops the engine; the next Initialise loads again.
    void Unload();

    // LoadAPI, LoadSettings and SetOptions, once per process: true when an
    // engine is loaded (now or earlier). False: unavailable, tried again at
    // the next call.
    bool Initialise(const std::string& folder, const std::vector<std::string>& expectedFiles = {});
    bool Initialised() const;

    // Puts a compiled engine in place of the one in use and logs its information.
    void Install(std::unique_ptr<ClamEngine> engine);

    // The virus found in the file or the data, "" when clean. Throws
    // ccException when no engine is loaded or the scan fails.
    std::string ScanFile(const std::string& path) const;
    std::string ScanData(std::string_view data, const std::string& name) const;

    // The engine in use (nullptr when none); holding it keeps it alive across a swap.
    std::shared_ptr<const ClamEngine> Engine() const;

private:
    CScanner() = default;
    mutable std::mutex lock_;  // guards engine_ and initialised_
    std::shared_ptr<const ClamEngine> engine_;
    bool initialised_ = false;
    bool apiLoaded_ = false;
};

// "dd.mm.yyyy" of a local time; "<unknown>" for 0.
std::string SignatureDateText(std::time_t when);

}  // namespace korvex
