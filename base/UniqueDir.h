#pragma once
// Owns one open directory stream and closes it once.
#include <dirent.h>

#include <string>
#include <utility>

namespace korvex {

class UniqueDir {
public:
    // Opens folder; check with operator bool (errno tells why it failed).
    explicit UniqueDir(const std::string& folder) : dir_(::opendir(folder.c_str())) {}
    UniqueDir(UniqueDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    UniqueDir& operator=(UniqueDir&& other) noexcept {
        if (this != &other) {
            close();
            dir_ = std::exchange(other.dir_, nullptr);
        }
        return *this;
    }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() { close(); }

    explicit operator bool() const { return dir_ != nullptr; }
    DIR* get() const { return dir_; }
    // The next entry, nullptr at the end.
    const dirent* Next() { return dir_ ? ::readdir(dir_) : nullptr; }

private:
    void close() {
        if (dir_) ::closedir(dir_);
        dir_ = nullptr;
    }
    DIR* dir_ = nullptr;
};

}  // namespace korvex
