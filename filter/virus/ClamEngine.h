#pragma once
// One compiled scanning engine (libclamav) and the signature databases it was
// built from. Built whole or not at all: a folder that does not load or
// compile yields no engine, so a caller can keep the one it has.
#include <clamav.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace korvex {

struct EngineInfo {
    unsigned signatures = 0;
    unsigned databaseVersion = 0;  // of the official databases; 0 with custom ones only
    std::time_t databaseTime = 0;  // their signing time; 0 with custom ones only
};

class ClamEngine {
public:
    // Initialises the library once per process (cl_init) and routes its
    // warnings and errors to the log. Returns the library's version text.
    static std::string InitialiseLibrary();

    // Loads every database in folder (signed databases are verified by the
    // library; unsigned bytecode is never loaded) and compiles the engine.
    // Throws ccException with the library's text when it cannot.
    static std::unique_ptr<ClamEngine> Build(const std::string& folder);

    ~ClamEngine();
    ClamEngine(const ClamEngine&) = delete;
    ClamEngine& operator=(const ClamEngine&) = delete;

    const EngineInfo& Info() const { return info_; }

    // The name of the virus found in data, "" when clean. Archives, mail,
    // documents and executables are looked into; content beyond the engine's
    // limits counts as found ("Heuristics.Limits.Exceeded"). Throws
    // ccException when the scan itself fails. Safe to call from several
    // threads at once.
    std::string Scan(std::string_view data, const std::string& name) const;
    // The same on an open file.
    std::string ScanDescriptor(int fd, const std::string& name) const;

private:
    explicit ClamEngine(cl_engine* engine) : engine_(engine) {}
    cl_engine* engine_;
    EngineInfo info_;
};

}  // namespace korvex
