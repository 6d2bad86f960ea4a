#pragma once
// The log socket "KorvexSrv.sock" in the program folder: a Unix stream socket
// (mode 0660, the group of the program folder) through which local monitors
// follow the log. A new client first gets the backlog of the last 100 lines,
// then every new line; it may send "t" or "v" lines to start a cycle.
//
// One thread accepts clients, reads their commands and sends what their
// sockets did not take at once. Lines are queued per client up to a limit: a
// client that stops reading is dropped, the service never waits for it.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"

namespace korvex {

class LogWriter;
class LogSocketConnection;

class LogSocketServer {
public:
    static constexpr const char* kSocketName = "KorvexSrv.sock";
    static constexpr mode_t kSocketMode = 0660;
    // Bytes a client may fall behind (beyond its socket buffer) before it is dropped.
    // A follower on a busy machine may lag through a burst of a cycle's
    // protocol lines; this is far beyond such a lag and small beside the heap.
    static constexpr size_t kClientQueueLimit = 1024 * 1024;
    // Called in the log socket thread with 't' or 'v'; must only set flags.
    using CommandHandler = std::function<void(char command)>;

    explicit LogSocketServer(LogWriter& log);
    ~LogSocketServer();
    LogSocketServer(const LogSocketServer&) = delete;
    LogSocketServer& operator=(const LogSocketServer&) = delete;

    // Creates folder/KorvexSrv.sock (a file left by an earlier run is
    // replaced: the instance lock says none is running) and starts the
    // thread. Throws ccException naming the step that failed.
    void Start(const std::string& folder, CommandHandler onCommand);
    // Ends the thread within one poll step, drops every client and removes
    // the socket file. Safe to call twice.
    void Stop();

    // Lines the server has to log (a dropped client), oldest first. The
    // server never writes the log itself: it runs inside the log writer's
    // fan-out, so the service thread takes these and logs them.
    std::vector<std::string> TakeNotes();
    size_t ClientCount() const;

    std::string SocketPath() const { return path_; }

private:
    struct Client;
    void run();
    void acceptClient();
    // Reads commands; false when the client has gone.
    bool readFrom(Client& client);
    void dropGoneClients();
    void note(std::string text);
    void wake();

    LogWriter& log_;
    std::string path_;
    UniqueFd listener_;
    std::shared_ptr<UniqueFd> wakeFd_;  // eventfd, shared with the clients in the log writer
    CommandHandler onCommand_;
    std::thread thread_;
    bool stopping_ = false;  // read by the thread only after a wake

    std::vector<std::unique_ptr<Client>> clients_;  // the thread's own list
    mutable std::mutex sharedLock_;  // guards notes_, clientCount_ and stopping_
    std::vector<std::string> notes_;
    size_t clientCount_ = 0;
};

}  // namespace korvex
