#pragma once
// One delivered copy: which identity went to which recipient, and when. The
// cycle skips a later copy with the same identity, recipient and subject.
#include <ctime>
#include <string>

namespace korvex {

struct cMessage_Sent {
    std::string messageIdentity;
    std::time_t stored = 0;
    std::string recipient;
    std::string subject;
};

}  // namespace korvex
