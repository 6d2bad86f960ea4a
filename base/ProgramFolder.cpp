/*
 * Decides where the service keeps its files: an environment variable wins, else the folder of the
 * executable read from /proc/self/exe, mapped to the packaged folder when that is a bin or sbin
 * folder.
 */
#include "base/ProgramFolder.h"

#include <cstdlib>
#include <filesystem>

namespace korvex {

std::string ProgramFolderOf(const std::string& executable) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(executable).parent_path();
    // the package puts the programs in /usr/bin and /usr/sbin, which the
    // service must not write; its files live in /var/lib/korvex
    const std::string name = folder.filename().string();
    // Example: /usr/sbin/prog has parent /usr/sbin, named sbin, so the result is /var/lib/korvex;
    // /home/u/build/prog gives /home/u/build.
    if (name == "bin" || name == "sbin") return kPackagedProgramFolder;
    return folder.string();
}

std::string ProgramFolder() {
    namespace fs = std::filesystem;
    if (const char* home = std::getenv("KORVEX_HOME"); home && *home) {
        std::error_code ec;
        // A relative KORVEX_HOME is made absolute against the current folder, or used as written
        // when that fails.
        const fs::path absolute = fs::absolute(home, ec);
        return (ec ? fs::path(home) : absolute).lexically_normal().string();
    }
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path().string();
    return ProgramFolderOf(exe.string());
}

std::string InstancesRoot() {
    namespace fs = std::filesystem;
    // Unlike ProgramFolder, a relative root stays relative, and an unreadable /proc/self/exe gives
    // the packaged folder, not the current one.
    if (const char* root = std::getenv("KORVEX_INSTANCES_ROOT"); root && *root)
        return fs::path(root).lexically_normal().string();
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? kPackagedProgramFolder : ProgramFolderOf(exe.string());
}

bool IsInstanceName(std::string_view name) {
    // No leading '.' rules out "." and "..", and the allowed set has no '/', so a name is one path
    // component.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace korvex
