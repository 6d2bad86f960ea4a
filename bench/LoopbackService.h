#pragma once
// A program a benchmark starts on a loopback port of its choosing (Postfix's
// smtp-sink, delay_proxy), for the life of the object.
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace korvex::bench {

// A loopback port nobody listens on right now; 0 when none could be had.
int FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool AcceptsOnLoopback(int port);

class LoopbackService {
public:
    // Starts argv (its output appended to logFile) and waits up to 5 s until
    // 127.0.0.1:port accepts. Throws ccException naming what when it does not.
    LoopbackService(const std::vector<std::string>& argv, int port, const std::string& logFile, const std::string& what);
    int port() const { return port_; }

private:
    int port_;
    std::unique_ptr<korvex::test::ChildProcess> process_;
};

}  // namespace korvex::bench
