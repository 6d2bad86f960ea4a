/*
 * The listener of one address. OnAccept accepts a session, drops it when the peer is not allowed
 * or the limit of open sessions is reached, and otherwise sends the greeting and the log backlog
 * and keeps it. Fanout hands log bytes to every live session and collects drop lines for the
 * caller, and Sweep destroys finished sessions between handler calls.
 */
#include "net/viewer/ccSocket_Master_Viewer.h"

#include <sys/socket.h>

#include <algorithm>

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "net/viewer/ViewerContext.h"
#include "net/viewer/ccSocket_Viewer.h"

namespace korvex {

ccSocket_Master_Viewer::ccSocket_Master_Viewer(ViewerContext& context, unsigned port)
    : context_(context), port_(port) {}

ccSocket_Master_Viewer::~ccSocket_Master_Viewer() {
    // The sessions are destroyed afterwards with the vector.
    for (auto& session : sessions_) session->Close();
}

void ccSocket_Master_Viewer::OnAccept(int) {
    auto session = std::make_unique<ccSocket_Viewer>(context_, *this);
    // When the accept fails, the unaccepted session is destroyed on return.
    if (!Accept(*session)) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername(session->Fd(), reinterpret_cast<sockaddr*>(&peer), &length);
    const std::string address = AddressText(peer);
    session->SetPeer(address);
    // A refused session is never stored; the local pointer destroys it when OnAccept returns.
    if (!context_.allowed.Contains(peer)) return refuse(*session, address, "not in Advanced\\Viewer_Allowed");
    // Closed sessions that Sweep has not yet removed do not count, so with the limit of 20 the
    // 21st open viewer is refused.
    if (OpenSessions() >= context_.maxSessions)
        return refuse(*session, address,
                      FormatText("already %d viewers connected", static_cast<int>(context_.maxSessions)));
    std::string welcome = CatalogueText(Text::ViewerGreeting, context_.hostName, port_);
    // Each backlog line loses its LF and gets CR LF, the line end the viewers receive.
    for (std::string line : Log().Backlog()) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        welcome += line + "\r\n";
    }
    session->Send(welcome);
    sessions_.push_back(std::move(session));
}

void ccSocket_Master_Viewer::refuse(ccSocket_Viewer& session, const std::string& peer, const std::string& reason) {
    session.Close();
    context_.log.WriteLogLine(CatalogueText(Text::ViewerRefused, peer, reason));
}

void ccSocket_Master_Viewer::Fanout(std::string_view bytes, std::vector<std::string>& dropped) {
    // by index: a session's send never adds sessions, but stay safe against it
    for (size_t i = 0; i < sessions_.size(); ++i) {
        ccSocket_Viewer& session = *sessions_[i];
        if (session.Finished()) continue;
        // A drop line is made only when the session has a drop reason, that is, when it fell too
        // far behind; a peer that has gone returns false with no reason and is not reported.
        if (!session.Send(bytes) && !session.DropReason().empty())
            dropped.push_back(CatalogueText(Text::ViewerDropped, session.Peer(), session.DropReason()));
    }
}

void ccSocket_Master_Viewer::Sweep() {
    // Called by ViewerSockets::Sweep from the outer loop, where no handler of these sessions is
    // running.
    std::erase_if(sessions_, [](const auto& session) { return session->Finished(); });
}

size_t ccSocket_Master_Viewer::OpenSessions() const {
    return static_cast<size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s->Finished(); }));
}

}  // namespace korvex
