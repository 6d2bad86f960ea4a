// An IMAP server in a pipelined download: the capabilities in the LOGIN reply
// or from CAPABILITY, the listing of a message set, a window of FETCH
// literals, the UID STORE and (UID) EXPUNGE replies.
#include "FuzzDownload.h"
#include "net/fetch/ImapSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvex::fuzz::FuzzDownload<korvex::ImapSession>(data, size, {"imap.example", "u", "p", 10, {}, true});
}
