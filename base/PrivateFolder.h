#pragma once
// A fresh folder only this process's user can enter (mode 0700, made by
// mkdtemp), removed with everything in it when the holder goes.
#include <string>

namespace korvex {

class PrivateFolder {
public:
    // Creates parent/<prefix>XXXXXX. Throws ccException (errnoText) when it
    // cannot be made.
    PrivateFolder(const std::string& parent, const std::string& prefix);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& Path() const { return path_; }
    // Keeps the folder: the destructor leaves it alone (it was moved into place).
    void Release() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace korvex
