#pragma once
// One viewer connection: it gets the log lines, and each chunk it sends is a
// command (net/viewer/ViewerCommand.h) or text for the log. Text is logged
// with the peer's address in front, without control characters and cut to
// kMaxLoggedText. What the peer does not read is queued up to kMaxQueued;
// beyond that the session is given up rather than let it hold the service.
#include <string>
#include <string_view>

#include "net/socket/ccSocket.h"

namespace korvex {

struct ViewerContext;
class ccSocket_Master_Viewer;

class ccSocket_Viewer : public ccSocket {
public:
    static constexpr size_t kMaxQueued = 1024 * 1024;
    static constexpr size_t kMaxLoggedText = 500;
    // A text line this long without its line end is logged as it stands.
    static constexpr size_t kMaxLineBuffer = 8192;

    ccSocket_Viewer(ViewerContext& context, ccSocket_Master_Viewer& owner);

    // The peer's address, set by the listener after the accept.
    void SetPeer(std::string peer) { peer_ = std::move(peer); }
    const std::string& Peer() const { return peer_; }

    // Queues bytes for the peer and sends what the socket takes now. False
    // when the session is finished or has just fallen too far behind (it is
    // then closed; DropReason() says why).
    bool Send(std::string_view bytes);
    const std::string& DropReason() const { return dropReason_; }
    // Closed and waiting for the listener to destroy it.
    bool Finished() const { return !IsConnected(); }

    void OnReceive(int error) override;
    void OnSend(int error) override;

private:
    void handleChunk(std::string_view chunk);
    void handleUpload(int step, std::string text);
    void appendText(std::string_view text);
    void logText(std::string_view line);
    bool flush();
    void finish(std::string reason);

    ViewerContext& context_;
    std::string peer_;
    std::string queued_;
    std::string lineBuffer_;
    std::string dropReason_;
};

// The text as it may go into the log: control characters removed, at most
// limit characters (then "...").
std::string LoggableViewerText(std::string_view text, size_t limit);

}  // namespace korvex
