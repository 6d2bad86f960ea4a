#pragma once
// One message already downloaded from a mailbox, by its UID key and the time
// it was stored.
#include <ctime>
#include <string>

namespace korvex {

struct cUID_Downloaded {
    std::string uid;
    std::time_t stored = 0;
    bool removed = false;  // in memory only: marked by the downloader for dropping
};

}  // namespace korvex
