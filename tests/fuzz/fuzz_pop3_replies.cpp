// A POP3 server's every reply: greeting, login, the UIDL/LIST listings and
// one RETR, as a download reads them.
#include "FuzzDownload.h"
#include "net/fetch/Pop3Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvex::fuzz::FuzzDownload<korvex::Pop3Session>(
        data, size, {"pop.example", "u", "p", 10, [](std::chrono::milliseconds) {}});
}
