/*
 * Backs message tests with a temporary folder, its own registry store and a MessageFileNamer whose
 * clock reads the public now member, so a test moves time by assigning now. NewMessage creates
 * messages in that folder, and FileOf reads their bytes back.
 */
#include "support/message_TestFolder.h"

#include "log/LogWriter.h"
#include "base/DurableFile.h"

namespace korvex::test {

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies, so the result is the given wall-clock
    // time in the local zone.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// Members initialise in declaration order: now, then temp_, store_ and namer_. The folder
// therefore exists before the store's file path is built. The namer's lambda captures this and
// reads now at every call.
MessageTestFolder::MessageTestFolder()
    : now(LocalTime(2016, 3, 3)),
      store_(std::make_unique<RegistryStore>((temp_ / "registry.db").string())),
      namer_(std::make_unique<MessageFileNamer>(store_.get(), [this] { return now; })) {}

std::unique_ptr<cMessage> MessageTestFolder::NewMessage(std::string_view text, bool flush) {
    auto message = std::make_unique<cMessage>(folder(), namer_.get());
    if (!text.empty()) message->AppendText(text);
    if (flush) message->FlushPending();
    return message;
}

std::string MessageTestFolder::FileOf(const cMessage& message) const {
    std::string bytes;
    ReadWholeFile(message.FilePath(), bytes);
    return bytes;
}

bool LoggedRecently(const std::string& text, size_t lines) {
    const auto backlog = Log().Backlog();
    const size_t from = backlog.size() > lines ? backlog.size() - lines : 0;
    for (size_t i = from; i < backlog.size(); ++i)
        if (backlog[i].find(text) != std::string::npos) return true;
    return false;
}

}  // namespace korvex::test
