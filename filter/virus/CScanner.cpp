/*
 * Holds the process's one engine behind a mutex and hands it out as a shared pointer. Initialise
 * starts the library once (LoadAPI), builds and installs an engine (LoadSettings, then Install)
 * and marks the scanner ready (SetOptions). Scans copy the pointer under the lock and scan outside
 * it. Install can therefore swap in a new engine while scans run, and the old engine lives until
 * the last of those scans drops it.
 */
#include "filter/virus/CScanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/UniqueFd.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

void logEngineInfo(const ClamEngine& engine) {
    const EngineInfo& info = engine.Info();
    LogLine(FormatText("Signatures: %u, database version %u of %s", info.signatures, info.databaseVersion,
                       SignatureDateText(info.databaseTime)));
}

}  // namespace

std::string SignatureDateText(std::time_t when) {
    // Zero is what the engine reports when it has no database time. tm_mon counts from 0 and
    // tm_year from 1900, so tm_mon 2 prints as "03".
    if (when == 0) return "<unknown>";
    std::tm local{};
    localtime_r(&when, &local);
    return FormatText("%02d.%02d.%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
}

// The function-local static is constructed once, on the first call, even when threads race to it.
CScanner& CScanner::Instance() {
    static CScanner scanner;
    return scanner;
}

bool CScanner::LoadAPI() {
    try {
        LogLine("Ok. API version: " + ClamEngine::InitialiseLibrary());
        // apiLoaded_ is set only after the library has started, so a failure leaves it false and
        // the next Initialise tries LoadAPI again.
        std::lock_guard guard(lock_);
        apiLoaded_ = true;
        return true;
    } catch (const std::exception& error) {
        LogLine(std::string("ERROR: LoadAPI exception ") + error.what());
        return false;
    }
}

bool CScanner::LoadSettings(const std::string& folder, const std::vector<std::string>& expectedFiles) {
    // Missing files are only logged; the engine is still built from whatever the folder holds.
    for (const auto& file : expectedFiles) {
        struct stat info {};
        if (::stat((folder + "/" + file).c_str(), &info) != 0) LogLine(file + "  " + folder + "/" + file + "  is not found");
    }
    try {
        std::unique_ptr<ClamEngine> engine = ClamEngine::Build(folder);
        Install(std::move(engine));
        return true;
    } catch (const std::exception& error) {
        LogLine(std::string("Scan engine not loaded: ") + error.what());
        return false;
    }
}

void CScanner::SetOptions() {
    std::lock_guard guard(lock_);
    initialised_ = engine_ != nullptr;
}

void CScanner::Unload() {
    std::lock_guard guard(lock_);
    engine_.reset();
    initialised_ = false;
}

bool CScanner::Initialise(const std::string& folder, const std::vector<std::string>& expectedFiles) {
    if (Initialised()) return true;
    bool apiLoaded = false;
    {
        std::lock_guard guard(lock_);
        apiLoaded = apiLoaded_;
    }
    if (!apiLoaded && !LoadAPI()) return false;
    if (!LoadSettings(folder, expectedFiles)) {
        // On failure the engine is dropped and initialised_ is cleared, so the next call starts
        // over.
        Unload();
        return false;
    }
    // initialised_ becomes true only when Install actually placed an engine.
    SetOptions();
    return Initialised();
}

bool CScanner::Initialised() const {
    std::lock_guard guard(lock_);
    return initialised_;
}

void CScanner::Install(std::unique_ptr<ClamEngine> engine) {
    if (!engine) return;
    logEngineInfo(*engine);
    std::shared_ptr<const ClamEngine> replaced;
    {
        std::lock_guard guard(lock_);
        // replaced takes the old engine out of the member, so it is released after the lock is
        // gone.
        replaced = std::exchange(engine_, std::shared_ptr<const ClamEngine>(std::move(engine)));
    }
    // the old engine goes outside the lock; a scan still holding it finishes first
}

std::shared_ptr<const ClamEngine> CScanner::Engine() const {
    std::lock_guard guard(lock_);
    return engine_;
}

std::string CScanner::ScanFile(const std::string& path) const {
    // This local copy keeps the engine alive for the whole scan, even if Install swaps it
    // meanwhile.
    const auto engine = Engine();
    if (!engine) throw ccException("no scan engine loaded");
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) throw ccException(errnoText("open", path));
    return engine->ScanDescriptor(fd.get(), path);
}

std::string CScanner::ScanData(std::string_view data, const std::string& name) const {
    const auto engine = Engine();
    if (!engine) throw ccException("no scan engine loaded");
    return engine->Scan(data, name);
}

}  // namespace korvex
