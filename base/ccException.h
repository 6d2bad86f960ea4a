#pragma once
// The program's one exception type. It carries a finished message text, in
// most cases a catalogue text with its arguments (see the catalogue in log/). Each
// conversation or phase catches it at its end and writes one log line.
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvex {

class ccException : public std::runtime_error {
public:
    explicit ccException(const std::string& text) : std::runtime_error(text) {}
    // The message text, as written into the log.
    std::string Text() const { return what(); }
};

// "op(object): strerror(errno)" for a failed system call, read from errno now.
std::string errnoText(std::string_view operation, std::string_view object);

}  // namespace korvex
