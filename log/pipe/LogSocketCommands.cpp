/*
 * Splits the incoming bytes into lines ending in "\n" and keeps only those that trim to exactly
 * "t" or "v". A partial line waits in line_ across Feed calls.
 */
#include "log/pipe/LogSocketCommands.h"

#include "base/Strings.h"

namespace korvex {

std::vector<char> LogSocketCommands::Feed(std::string_view bytes) {
    std::vector<char> commands;
    for (char c : bytes) {
        if (c != '\n') {
            if (line_.size() < kMaxLine)
                line_ += c;
            else
                overlong_ = true;
            continue;
        }
        const std::string word = Trimmed(line_);
        // A line longer than kMaxLine is dropped even when its first bytes read "t".
        if (!overlong_ && (word == "t" || word == "v")) commands.push_back(word[0]);
        line_.clear();
        overlong_ = false;
    }
    return commands;
}

}  // namespace korvex
