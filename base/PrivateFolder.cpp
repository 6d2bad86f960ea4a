#include "base/PrivateFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "base/ccException.h"

namespace korvex {

PrivateFolder::PrivateFolder(const std::string& parent, const std::string& prefix) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw ccException(errnoText("mkdtemp", pattern));
    path_ = name.data();
}

PrivateFolder::~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;  // a folder that cannot go is left for the next start to find
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace korvex
