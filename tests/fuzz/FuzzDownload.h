#pragma once
// The download conversation of one mailbox with the fuzzer's input as every
// byte the server sends: greeting, login, listing, one message, log-out. The
// POP3 and IMAP harnesses differ only in the session they run.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "FuzzFolder.h"
#include "FuzzSocket.h"
#include "base/ccException.h"
#include "message/cMessage.h"
#include "net/fetch/DownloadSession.h"
#include "net/fetch/DownloadTrace.h"

namespace korvex::fuzz {

template <typename Session>
int FuzzDownload(const uint8_t* data, size_t size, DownloadSessionSettings settings) {
    auto& folder = FuzzFolder::Get();
    FuzzSocket socket(std::string_view(reinterpret_cast<const char*>(data), size));
    DownloadTrace trace;
    Session session(socket, trace, std::move(settings));
    try {
        session.Login(socket.ReadReply());
        MailboxListing listing = session.List();
        if (!listing.empty()) {
            cMessage message(folder.Path(), folder.Namer());
            session.Retrieve(listing.front(), message);
            message.FlushPending();
        }
        session.Logout();
    } catch (const ccException&) {
    }
    trace.Report();
    folder.Clean();
    return 0;
}

}  // namespace korvex::fuzz
