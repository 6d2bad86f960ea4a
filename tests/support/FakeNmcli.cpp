/*
 * Swaps a private copy of the fake nmcli script into the process environment for the life of one
 * object, and reads back the state folder that the script uses. The constructor saves PATH and
 * FAKE_NMCLI_STATE, copies the script into the temporary folder's bin and puts that bin first on
 * PATH. The destructor puts both variables back. Set and Get reach single state files, and Calls
 * parses the "calls" file into argument vectors, which the verb overload then filters.
 */
#include "support/FakeNmcli.h"

#include <stdlib.h>

#include <algorithm>
#include <sstream>

namespace korvex::test {

namespace fs = std::filesystem;

FakeNmcli::FakeNmcli() {
    const char* path = std::getenv("PATH");
    // A missing PATH is saved as "/usr/bin:/bin", so the destructor sets that value instead of
    // unsetting PATH.
    savedPath_ = path ? path : "/usr/bin:/bin";
    if (const char* state = std::getenv("FAKE_NMCLI_STATE")) {
        hadState_ = true;
        savedState_ = state;
    }
    fs::create_directories(folder_ / "bin");
    fs::create_directories(folder_ / "state");
    fs::create_directories(folder_ / "empty");
    // A copy with its own mode bits: the checkout may have lost the x bit.
    const fs::path script = folder_ / "bin" / "nmcli";
    fs::copy_file(fs::path(KORVEX_SOURCE_DIR) / "tests/fixtures/fake-nmcli/nmcli", script);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ::setenv("PATH", ((folder_ / "bin").string() + ":" + savedPath_).c_str(), 1);
    ::setenv("FAKE_NMCLI_STATE", (folder_ / "state").c_str(), 1);
}

FakeNmcli::~FakeNmcli() {
    ::setenv("PATH", savedPath_.c_str(), 1);
    // hadState_ tells an unset variable from an empty one, so a variable that was absent before is
    // removed again rather than left set to "".
    if (hadState_)
        ::setenv("FAKE_NMCLI_STATE", savedState_.c_str(), 1);
    else
        ::unsetenv("FAKE_NMCLI_STATE");
}

void FakeNmcli::Set(const std::string& file, const char* content) {
    const fs::path target = folder_ / "state" / file;
    if (content)
        WriteFileText(target, content);
    else
        fs::remove(target);
}

std::string FakeNmcli::Get(const std::string& file) const { return ReadFileText(folder_ / "state" / file); }

std::vector<std::vector<std::string>> FakeNmcli::Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(Get("calls"));
    // One line per call with tab-separated arguments; a missing or empty "calls" file gives no
    // calls.
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> args;
        std::istringstream fields(line);
        for (std::string arg; std::getline(fields, arg, '\t');) args.push_back(arg);
        calls.push_back(std::move(args));
    }
    return calls;
}

std::vector<std::vector<std::string>> FakeNmcli::Calls(const std::string& verb) const {
    auto calls = Calls();
    std::erase_if(calls, [&](const std::vector<std::string>& args) {
        const auto connection = std::find(args.begin(), args.end(), "connection");
        // Keeps a call only when its first "connection" is followed by the verb; e.g.
        // {"-t","connection","up","vpn"} stays for "up", while a call without "connection" or
        // ending with it is dropped.
        return connection == args.end() || connection + 1 == args.end() || connection[1] != verb;
    });
    return calls;
}

void FakeNmcli::RemoveFromPath() { ::setenv("PATH", (folder_ / "empty").c_str(), 1); }

}  // namespace korvex::test
