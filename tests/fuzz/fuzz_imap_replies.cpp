// An IMAP server's every reply: greeting, LOGIN, SELECT with its counts,
// SEARCH, the FETCH of UID and size, and one FETCH literal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzFolder.h"
#include "FuzzSocket.h"
#include "message/cMessage.h"
#include "net/fetch/ImapSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    auto& folder = fuzz::FuzzFolder::Get();
    fuzz::FuzzSocket socket(std::string_view(reinterpret_cast<const char*>(data), size));
    DownloadTrace trace;
    ImapSession session(socket, trace, {"imap.example", "u", "p", 10, {}});
    try {
        session.Login(socket.ReadReply());
        MailboxListing listing = session.List();
        for (auto& entry : listing) {
            cMessage message(folder.Path(), folder.Namer());
            session.Retrieve(entry, message);
            message.FlushPending();
            break;
        }
        session.Logout();
    } catch (const ccException&) {
    }
    folder.Clean();
    return 0;
}
