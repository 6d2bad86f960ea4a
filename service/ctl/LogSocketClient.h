#pragma once
// The korvexctl side of the daemon's log socket: log lines in, "t"/"v" out.
#include <chrono>
#include <string>
#include <vector>

#include "base/UniqueFd.h"

namespace korvex {

class LogSocketClient {
public:
    // Connects to the log socket of the program folder. Throws ccException
    // when no daemon listens there.
    explicit LogSocketClient(const std::string& programFolder);

    // Waits at most timeout for bytes and appends the lines they complete
    // (without "\n"). False once the daemon has closed the socket.
    bool Read(std::chrono::milliseconds timeout, std::vector<std::string>& lines);
    // Asks for a cycle ('t') or a delivery-only cycle ('v').
    void Send(char command);
    int Fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    std::string partial_;
};

}  // namespace korvex
