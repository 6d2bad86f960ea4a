#pragma once
// What a log socket client may ask: one letter per line, "t" for a processing
// cycle now, "v" for one that only delivers. Anything else is ignored; a line
// that never ends is not kept beyond a few bytes.
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

class LogSocketCommands {
public:
    static constexpr size_t kMaxLine = 64;

    // The commands completed by bytes, in order ('t' or 'v').
    std::vector<char> Feed(std::string_view bytes);

private:
    std::string line_;
    bool overlong_ = false;  // the current line passed kMaxLine: ignored whole
};

}  // namespace korvex
