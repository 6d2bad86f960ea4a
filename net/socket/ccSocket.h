#pragma once
// A plain TCP connection. Client conversations use the blocking line calls
// of ccLineSocket; server-side sockets (listeners and their sessions) call
// AsyncSelect() and are driven by the thread's reactor through the On*
// handlers, which subclasses override.
//
// A handler must not destroy its own socket: an owner that drops a session
// in OnSessionClosed keeps it until its next pass (the reactor still holds
// the handler while it runs).
#include "net/socket/ccLineSocket.h"

namespace korvex {

class ccSocket : public ccLineSocket {
public:
    static constexpr size_t kReceiveChunk = kPlainChunk;

    ccSocket() = default;

    // Puts a bound stream socket into listening state.
    bool Listen(int backlog = 5);
    // Accepts one pending connection into `session` and registers it with
    // this thread's reactor. False when none was pending.
    bool Accept(ccSocket& session);
    // Hands this socket's events to the thread's reactor: accept on a
    // listener, otherwise receive, send-ready and close.
    void AsyncSelect();

    // The listener told when this session's peer closes.
    void SetOwner(ccSocket* owner) { owner_ = owner; }
    ccSocket* Owner() const { return owner_; }

    void Close() override;

    // Event handlers, run by the reactor.
    virtual void OnReceive(int error);
    virtual void OnSend(int error);
    virtual void OnAccept(int error) {}
    // The peer closed: the socket is closed and its owner told.
    virtual void OnClose(int error);
    // Called on a listener when one of its sessions has closed.
    virtual void OnSessionClosed(ccSocket& session) {}

protected:
    IoResult receiveChunk(char* buffer, size_t size) override;
    size_t sendChunk(const char* buffer, size_t size) override;
    size_t chunkSize() const override { return kReceiveChunk; }

private:
    void onEvents(short revents);
    void watch(short events);

    ccSocket* owner_ = nullptr;
    bool listening_ = false;
    bool registered_ = false;
    short watched_ = 0;
};

}  // namespace korvex
