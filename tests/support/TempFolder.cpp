/*
 * Creates and removes per-test /tmp folders, and reads or writes whole files in binary mode so
 * bytes such as CR pass through unchanged.
 */
#include "support/TempFolder.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvex::test {

TempFolder::TempFolder() {
    std::string pattern = "/tmp/korvex-test-XXXXXX";
    // mkdtemp writes the generated name into pattern's own buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Removal errors are collected, not thrown, so the destructor cannot throw.
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFileText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace korvex::test
