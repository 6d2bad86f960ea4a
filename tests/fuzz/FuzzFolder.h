#pragma once
// One private temporary folder per fuzzing process, with a settings store and
// a message file namer in it, so that harnesses can make message files.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/store/RegistryStore.h"
#include "message/MessageFileNamer.h"

namespace korvex::fuzz {

class FuzzFolder {
public:
    static FuzzFolder& Get() {
        static FuzzFolder folder;
        return folder;
    }
    const std::string& Path() const { return path_; }
    MessageFileNamer* Namer() { return namer_.get(); }
    RegistryStore& Store() { return *store_; }
    // Removes every file the last input left behind except the store.
    void Clean() {
        for (const auto& item : std::filesystem::directory_iterator(path_))
            if (item.path().filename() != "registry.db") std::filesystem::remove_all(item.path());
    }

private:
    FuzzFolder() {
        char name[] = "/tmp/korvex-fuzz-XXXXXX";
        path_ = ::mkdtemp(name);
        store_ = std::make_unique<RegistryStore>(path_ + "/registry.db");
        namer_ = std::make_unique<MessageFileNamer>(store_.get());
    }
    ~FuzzFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string path_;
    std::unique_ptr<RegistryStore> store_;
    std::unique_ptr<MessageFileNamer> namer_;
};

}  // namespace korvex::fuzz
