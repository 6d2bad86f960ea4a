#pragma once
// A program folder for message tests: a temporary folder with its own settings
// store and a message namer on a clock the test sets.
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "config/store/RegistryStore.h"
#include "message/MessageFileNamer.h"
#include "message/cMessage.h"
#include "support/TempFolder.h"

namespace korvex::test {

// The local time of the given date and time.
std::time_t LocalTime(int year, int month, int day, int hour = 12, int minute = 0, int second = 0);

class MessageTestFolder {
public:
    MessageTestFolder();

    std::string folder() const { return temp_.str(); }
    std::string path(const std::string& name) const { return (temp_ / name).string(); }
    RegistryStore& store() { return *store_; }
    MessageFileNamer& namer() { return *namer_; }

    // A message in this folder, with text appended (and flushed when flush).
    std::unique_ptr<cMessage> NewMessage(std::string_view text = {}, bool flush = true);
    // The message file's bytes.
    std::string FileOf(const cMessage& message) const;

    std::time_t now;  // the namer's clock

private:
    TempFolder temp_;
    std::unique_ptr<RegistryStore> store_;
    std::unique_ptr<MessageFileNamer> namer_;
};

// True when the last `lines` log lines contain text.
bool LoggedRecently(const std::string& text, size_t lines = 20);

}  // namespace korvex::test
