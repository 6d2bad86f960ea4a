/*
 * Feeds downloaded text into a message file piece by piece, counting lines begun and putting
 * "Received: " before a first line that does not look like a header.
 */
#include "net/fetch/DownloadBody.h"

#include <string>

#include "message/cMessage.h"

namespace korvex {

bool NeedsReceivedPrefix(std::string_view firstLine) {
    const size_t colon = firstLine.find(':');
    if (colon == std::string_view::npos) return true;
    return firstLine.substr(0, colon).find_first_of(" ;.,") != std::string_view::npos;
}

void DownloadBody::Append(std::string_view line) {
    const bool first = atLineStart_ && lines_ == 0;
    if (atLineStart_) ++lines_;
    atLineStart_ = line.ends_with("\r\n");
    // Only the very first piece can be prefixed; for example "From bob" (no colon) or "X Y: z"
    // (blank in the name) becomes "Received: From bob".
    if (first && NeedsReceivedPrefix(line)) {
        message_.AppendForeignText("Received: " + std::string(line));
        return;
    }
    message_.AppendForeignText(line);
}

}  // namespace korvex
