// An IMAP server's every reply: greeting, LOGIN, SELECT with its counts,
// SEARCH, the FETCH of UID and size, and one FETCH literal.
#include "FuzzDownload.h"
#include "net/fetch/ImapSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvex::fuzz::FuzzDownload<korvex::ImapSession>(data, size, {"imap.example", "u", "p", 10, {}});
}
