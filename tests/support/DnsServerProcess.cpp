/*
 * Starts the Python DNS test server in a fresh /tmp directory that holds its port file, query log
 * and server log. Zone lists become repeated flag and value pairs. Construction returns only once
 * the server has written its port, and destruction stops it and deletes the directory.
 */
#include "support/DnsServerProcess.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/ccException.h"

namespace fs = std::filesystem;

namespace korvex::test {

DnsServerProcess::DnsServerProcess(const DnsZones& zones) {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
    char tmpl[] = "/tmp/korvex-dns-XXXXXX";
    if (!::mkdtemp(tmpl)) throw ccException(errnoText("mkdtemp", tmpl));
    dir_ = tmpl;
    const std::string portFile = dir_ + "/port";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KORVEX_SOURCE_DIR) + "/tests/support/dns_server.py",
                                     "--port-file", portFile, "--query-log", dir_ + "/questions",
                                     "--delay-ms", std::to_string(zones.delayMs)};
    for (const auto& z : zones.listed) argv.insert(argv.end(), {"--listed", z});
    for (const auto& z : zones.broken) argv.insert(argv.end(), {"--broken", z});
    for (const auto& z : zones.silent) argv.insert(argv.end(), {"--silent", z});
    try {
        process_ = std::make_unique<ChildProcess>(argv, dir_ + "/server.log");
        port_ = WaitForPortFile(*process_, portFile, dir_ + "/server.log", "dns server");
    } catch (...) {
        // The server is stopped before its directory is removed.
        process_.reset();
        fs::remove_all(dir_);
        throw;
    }
}

DnsServerProcess::~DnsServerProcess() {
    // Same order as on failure. The error_code overload keeps the destructor from throwing.
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Empty when the query log does not exist yet.
std::vector<std::string> DnsServerProcess::Questions() const {
    std::vector<std::string> names;
    std::ifstream in(dir_ + "/questions");
    for (std::string line; std::getline(in, line);) names.push_back(line);
    return names;
}

}  // namespace korvex::test
