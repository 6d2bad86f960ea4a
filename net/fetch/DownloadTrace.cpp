/*
 * Keeps a running byte count and a five-slot ring of the last received lines for a failure report.
 * Socket reads go through it so each one is counted, and message text is recorded only by a
 * placeholder.
 */
#include "net/fetch/DownloadTrace.h"

#include "log/Catalogue.h"
#include "base/ccException.h"
#include "net/socket/ccAbstractSocket.h"

namespace korvex {

void DownloadTrace::Received(std::string_view line) {
    bytes_ += static_cast<long long>(line.size());
    std::string bare(line);
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    last_[next_] = std::move(bare);
    // The slot index wraps modulo 5, so the sixth line overwrites slot 0 and next_ again names the
    // oldest slot.
    next_ = (next_ + 1) % last_.size();
}

std::string DownloadTrace::Report() const {
    std::string lines[5];
    // Reading from next_ onward yields oldest first; e.g. after 7 lines next_ is 2, so lines[0]
    // holds the third line.
    for (size_t i = 0; i < last_.size(); ++i) lines[i] = last_[(next_ + i) % last_.size()];
    // The formatter cuts at 1023 characters; a long line must not hide the count.
    for (auto& line : lines)
        if (line.size() > 150) line.resize(150);
    return FormatText(" [%lld bytes read, last lines: '%s/%s/%s/%s/%s']", bytes_, lines[0].c_str(),
                      lines[1].c_str(), lines[2].c_str(), lines[3].c_str(), lines[4].c_str());
}

std::string DownloadTrace::ReplyFrom(ccAbstractSocket& socket) {
    std::string text = socket.ReadReply();
    Received(text);
    return text;
}

std::string DownloadTrace::LineFrom(ccAbstractSocket& socket) {
    std::string text = socket.ReadLine();
    if (text.empty()) throw ccException(CatalogueText(Text::ReplyTimeout));
    Received(text);
    return text;
}

std::string DownloadTrace::ContentFrom(ccAbstractSocket& socket) {
    std::string text = socket.ReadLine();
    if (text.empty()) throw ccException(CatalogueText(Text::ReplyTimeout));
    Received("[message text]");
    // Received counted the placeholder's 14 bytes; taking them off leaves exactly the real line's
    // size added.
    bytes_ += static_cast<long long>(text.size()) - static_cast<long long>(std::string_view("[message text]").size());
    return text;
}

}  // namespace korvex
