#include "filter/virus/ClamEngine.h"

#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/DurableFile.h"
#include "base/UniqueFd.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

// The library's own messages name what it parsed, which comes from strangers:
// one line each, control characters made visible.
void onLibraryMessage(enum cl_msg severity, const char*, const char* message, void*) {
    if (severity < CL_MSG_WARN || message == nullptr) return;
    std::string text = Trimmed(message);
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    LogLine("Scan engine: " + text);
}

// folder and every folder below it that holds a file, symbolic links not followed.
std::vector<std::string> foldersWithFiles(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<std::string> folders;
    std::error_code ec;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path current = pending.back();
        pending.pop_back();
        bool hasFile = false;
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_symlink(typeError)) continue;
            if (it->is_directory(typeError))
                pending.push_back(it->path());
            else if (it->is_regular_file(typeError))
                hasFile = true;
        }
        if (hasFile) folders.push_back(current.string());
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

cl_scan_options scanOptions() {
    cl_scan_options options{};
    options.general = CL_SCAN_GENERAL_HEURISTICS;
    options.parse = ~0u;  // archives, mail, documents, executables: everything the engine can open
    // what the engine cannot look into whole counts as found, not as clean
    options.heuristic = CL_SCAN_HEURISTIC_EXCEEDS_MAX;
    return options;
}

}  // namespace

std::string ClamEngine::InitialiseLibrary() {
    static std::once_flag once;
    static cl_error_t result = CL_SUCCESS;
    std::call_once(once, [] {
        cl_set_clcb_msg(onLibraryMessage);
        result = cl_init(CL_INIT_DEFAULT);
    });
    if (result != CL_SUCCESS) throw ccException(std::string("cl_init: ") + cl_strerror(result));
    return cl_retver();
}

std::unique_ptr<ClamEngine> ClamEngine::Build(const std::string& folder) {
    InitialiseLibrary();
    cl_engine* raw = cl_engine_new();
    if (raw == nullptr) throw ccException("cl_engine_new: out of memory");
    std::unique_ptr<ClamEngine> engine(new ClamEngine(raw));
    unsigned signatures = 0;
    // the library reads one folder level; the lists may name subfolders
    for (const std::string& level : foldersWithFiles(folder)) {
        // CL_DB_STDOPT loads signed bytecode only; CL_DB_BYTECODE_UNSIGNED stays off
        const cl_error_t rc = cl_load(level.c_str(), raw, &signatures, CL_DB_STDOPT);
        if (rc != CL_SUCCESS) throw ccException("cl_load(" + level + "): " + cl_strerror(rc));
    }
    if (signatures == 0) throw ccException("cl_load(" + folder + "): no signatures");
    const cl_error_t rc = cl_engine_compile(raw);
    if (rc != CL_SUCCESS) throw ccException("cl_engine_compile(" + folder + "): " + cl_strerror(rc));
    engine->info_.signatures = signatures;
    int err = 0;
    engine->info_.databaseVersion = static_cast<unsigned>(cl_engine_get_num(raw, CL_ENGINE_DB_VERSION, &err));
    engine->info_.databaseTime = static_cast<std::time_t>(cl_engine_get_num(raw, CL_ENGINE_DB_TIME, &err));
    return engine;
}

ClamEngine::~ClamEngine() { cl_engine_free(engine_); }

std::string ClamEngine::Scan(std::string_view data, const std::string& name) const {
    // an anonymous memory file: the attachment never gets a name on disk
    UniqueFd fd{::memfd_create("korvex-scan", MFD_CLOEXEC)};
    if (!fd) throw ccException(errnoText("memfd_create", name));
    if (!WriteAll(fd.get(), data) || ::lseek(fd.get(), 0, SEEK_SET) != 0)
        throw ccException(errnoText("write", "memory file of " + name));
    return ScanDescriptor(fd.get(), name);
}

std::string ClamEngine::ScanDescriptor(int fd, const std::string& name) const {
    cl_scan_options options = scanOptions();
    const char* virus = nullptr;
    unsigned long scanned = 0;
    const cl_error_t rc = cl_scandesc(fd, nullptr, &virus, &scanned, engine_, &options);
    if (rc == CL_VIRUS) return virus != nullptr && *virus != '\0' ? Trimmed(virus) : "(unnamed)";
    if (rc == CL_CLEAN) return {};
    throw ccException("cl_scandesc(" + name + "): " + cl_strerror(rc));
}

}  // namespace korvex
