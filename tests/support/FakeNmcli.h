#pragma once
// Puts tests/fixtures/fake-nmcli/nmcli first on the PATH for one test and
// gives the test its state folder: which profiles exist and are active,
// whether "up" and "down" fail, and the record of every call.
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace korvex::test {

class FakeNmcli {
public:
    FakeNmcli();   // PATH and FAKE_NMCLI_STATE point at a fresh copy
    ~FakeNmcli();  // both restored
    FakeNmcli(const FakeNmcli&) = delete;
    FakeNmcli& operator=(const FakeNmcli&) = delete;

    // Writes or removes (content nullptr) one state file, e.g. "active", "up-fails".
    void Set(const std::string& file, const char* content);
    std::string Get(const std::string& file) const;

    // Every call so far, one argument vector each (without the program name).
    std::vector<std::vector<std::string>> Calls() const;
    // The calls whose subcommand is `verb` ("show", "up", "down").
    std::vector<std::vector<std::string>> Calls(const std::string& verb) const;

    // Leaves only an empty folder on the PATH: nmcli is not installed.
    void RemoveFromPath();

    const TempFolder& folder() const { return folder_; }

private:
    TempFolder folder_;
    std::string savedPath_;
    bool hadState_ = false;
    std::string savedState_;
};

}  // namespace korvex::test
