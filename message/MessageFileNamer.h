#pragma once
// Hands out the names of new message files: "yyyymmdd" + an 8-digit number that
// restarts at 1 each local day. The numbering's date and the last number it
// may have handed out (it takes them from the store in blocks of 100) live in
// the settings store, section Globals of product "Korvex", so that numbering
// goes on across restarts.
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

namespace korvex {

class RegistryStore;

class MessageFileNamer {
public:
    // store: where Globals lives (nullptr: the process's store, opened on first
    // use). clock: the current time (tests inject one).
    explicit MessageFileNamer(RegistryStore* store = nullptr,
                              std::function<std::time_t()> clock = [] { return std::time(nullptr); });

    // The process-wide namer every message uses unless told otherwise.
    static MessageFileNamer& Default();

    // The next free message file name ("2016030300000005.msg"). The file is
    // created empty and exclusively in folder, so a name already on disk (a
    // lost or older counter) is skipped and never shared. Throws ccException
    // when the folder refuses the creation for another reason.
    std::string NextFileName(const std::string& folder);

    // The next number in token form ("2016030300000005"), without a file.
    std::string NextToken();

private:
    struct Counter {
        unsigned number = 0;
        int day = 1, month = 1, year = 2000;
    };
    // Both under lock_.
    void loadOnce();
    std::string advance();

    RegistryStore* store_;
    std::function<std::time_t()> clock_;
    std::mutex lock_;  // guards counter_ and loaded_; one name at a time per process
    Counter counter_;
    unsigned reserved_ = 0;  // the last number of the block taken from the store
    bool loaded_ = false;
};

}  // namespace korvex
