#include "base/ProgramFolder.h"

#include <cstdlib>
#include <filesystem>

namespace korvex {

std::string ProgramFolder() {
    namespace fs = std::filesystem;
    if (const char* home = std::getenv("KORVEX_HOME"); home && *home) {
        std::error_code ec;
        const fs::path absolute = fs::absolute(home, ec);
        return (ec ? fs::path(home) : absolute).lexically_normal().string();
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path().string();
    return exe.parent_path().string();
}

}  // namespace korvex
