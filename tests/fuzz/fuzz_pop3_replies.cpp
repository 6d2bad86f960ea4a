// A POP3 server's every reply: greeting, login, the UIDL/LIST listings and
// one RETR, as a download reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzFolder.h"
#include "FuzzSocket.h"
#include "message/cMessage.h"
#include "net/fetch/Pop3Session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    auto& folder = fuzz::FuzzFolder::Get();
    fuzz::FuzzSocket socket(std::string_view(reinterpret_cast<const char*>(data), size));
    DownloadTrace trace;
    Pop3Session session(socket, trace, {"pop.example", "u", "p", 10, [](std::chrono::milliseconds) {}});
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
    trace.Report();
    folder.Clean();
    return 0;
}
