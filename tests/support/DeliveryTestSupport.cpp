#include "support/DeliveryTestSupport.h"

#include <algorithm>
#include <filesystem>

namespace korvex::test {

void RecordingProtocolLogger::Write(std::string_view text) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.emplace_back(text);
}

// Returns a copy taken under the lock, so callers can iterate while a conversation keeps writing.
std::vector<std::string> RecordingProtocolLogger::Lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
}

// A line shorter than prefix compares unequal. An empty prefix matches every line.
size_t RecordingProtocolLogger::Count(std::string_view prefix) const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; });
}

// Example: MailText("a@x", "", "Hi") yields From, To and Subject lines, a blank line, then
// "Hello.\r\n".
std::string MailText(const std::string& from, const std::string& envelopeTo, const std::string& subject,
                     const std::string& messageId, const std::string& body) {
    std::string text;
    if (!from.empty()) text += "From: " + from + "\r\n";
    if (!envelopeTo.empty()) text += "X-Envelope-To: " + envelopeTo + "\r\n";
    text += "To: undisclosed-recipients:;\r\n";
    text += "Subject: " + subject + "\r\n";
    if (!messageId.empty()) text += "Message-ID: " + messageId + "\r\n";
    text += "\r\n" + body + "\r\n";
    return text;
}

// The context holds pointers to this fixture's folder namer, sent list and logger, so it is valid
// only while the fixture lives.
DeliveryFixture::DeliveryFixture(int port) : config(folder.store()) {
    config.SMTP_Server = "127.0.0.1";
    config.SMTP_Port = static_cast<uint32_t>(port);
    config.SMTP_Timeout = 10;
    config.Postmaster = kPostmaster;
    config.Domains = {kDomain};
    config.HELO_Domain = "korvex.test";
    context.programFolder = folder.folder();
    context.namer = &folder.namer();
    context.sentIds = &sent;
    context.protocolLogger = &protocol;
    context.hostName = "testhost";
}

cMessage& DeliveryFixture::Add(const std::string& text) {
    queue.push_back(folder.NewMessage(text));
    return *queue.back();
}

// A missing subfolder gives an empty list. Sorting makes the order independent of directory
// iteration.
std::vector<std::string> DeliveryFixture::FilesIn(const std::string& subfolder) const {
    std::vector<std::string> names;
    const auto dir = std::filesystem::path(folder.folder()) / subfolder;
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace korvex::test
