#pragma once
// The download conversation of one mailbox with the fuzzer's input as every
// byte the server sends: greeting, login, listing, one message, log-out. The
// POP3 and IMAP harnesses differ only in the session they run. With
// pipelining on (and offered), a window of up to three messages is fetched
// and deleted the pipelined way instead.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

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
        if (session.Pipelines()) {
            const size_t window = std::min<size_t>(listing.size(), 3);
            std::vector<const cPOP_Message*> fetched;
            for (size_t i = 0; i < window; ++i) session.SendRetrieve(listing[i]);
            for (size_t i = 0; i < window; ++i) {
                cMessage message(folder.Path(), folder.Namer());
                if (session.ReceiveRetrieved(listing[i], message)) fetched.push_back(&listing[i]);
                message.FlushPending();
            }
            session.DeleteAll(fetched);
        } else if (!listing.empty()) {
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
