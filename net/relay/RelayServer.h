#pragma once
// The SMTP relay server: the listeners on Advanced\In_SMTP_Listen, the open
// sessions, the judgement of who may connect and the hand-over of accepted
// messages. Everything runs on the thread that opened it, driven by that
// thread's reactor; a one-second timer there ends silent sessions.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/UniqueFd.h"
#include "net/socket/AllowedNetworks.h"
#include "net/relay/RelaySettings.h"

namespace korvex {

class MessageFileNamer;
class ccSMTP_Server_Socket;
class ccSocket;
class ccSocket_Master_SMTPServer;
class cMessage;

class RelayServer {
public:
    using Clock = std::chrono::steady_clock;
    // Takes finished messages (state 1, envelope set, files complete in the
    // settings' folder, not yet synced: the hand-over makes them durable with
    // their records, all with one sync of the queue). True once all are
    // durably queued; false when they could not be (the messages and their
    // files are then gone) - the clients are told to try again later.
    using HandOver = std::function<bool(std::vector<std::unique_ptr<cMessage>>)>;

    // namer: names the message files (nullptr: the process-wide namer).
    RelayServer(RelaySettings settings, HandOver handOver, MessageFileNamer* namer = nullptr);
    // Closes the listeners and every session; messages still in DATA are dropped.
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Opens a listener on every listen address; logs each that fails. True
    // when at least one listens.
    bool Open();
    // Ends every session (421) and closes the listeners.
    void Close();
    bool IsOpen() const { return !listeners_.empty(); }
    // Takes new limits and allowed networks; the listen addresses and the
    // port keep their values until the next Open.
    void UpdateSettings(const RelaySettings& settings);

    const RelaySettings& Settings() const { return settings_; }
    MessageFileNamer* Namer() const { return namer_; }
    // The port of the first listener (0 when none listens).
    unsigned Port() const;
    // Sessions open now.
    size_t Sessions() const;
    // Ends the sessions that were silent or open too long, frees ended ones.
    void CheckTimers(Clock::time_point now);
    Clock::time_point Now() const { return clock_(); }
    void SetClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

    // For the listeners and sessions.
    void AcceptFrom(ccSocket_Master_SMTPServer& listener);
    void SessionEnded(ccSocket& session);
    // Queues session's message with the others that end in this pass of the
    // reactor; the session is told by Committed().
    void Commit(ccSMTP_Server_Socket& session, std::unique_ptr<cMessage> message);

private:
    void refuse(ccSocket& connection, const std::string& reply);
    void freeEnded();
    void startTimer();
    void commitPending();

    struct PendingCommit {
        ccSMTP_Server_Socket* session;  // nullptr once it ended
        std::unique_ptr<cMessage> message;
    };

    RelaySettings settings_;
    AllowedNetworks allowed_;
    HandOver handOver_;
    MessageFileNamer* namer_;
    std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
    std::vector<std::unique_ptr<ccSocket_Master_SMTPServer>> listeners_;
    std::vector<std::unique_ptr<ccSMTP_Server_Socket>> sessions_;
    // Sessions that ended inside their own handler wait here for the next tick.
    std::vector<std::unique_ptr<ccSMTP_Server_Socket>> ended_;
    UniqueFd timer_;
    std::vector<PendingCommit> pending_;
    UniqueFd commitEvent_;  // eventfd: set while pending_ waits for the reactor
};

}  // namespace korvex
