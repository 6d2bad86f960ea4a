// A POP3 server that offers PIPELINING: the CAPA reply, and a window of RETR
// and DELE replies read in order, as a pipelined download reads them.
#include "FuzzDownload.h"
#include "net/fetch/Pop3Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvex::fuzz::FuzzDownload<korvex::Pop3Session>(
        data, size, {"pop.example", "u", "p", 10, [](std::chrono::milliseconds) {}, true});
}
