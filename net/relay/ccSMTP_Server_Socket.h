#pragma once
// One connection of a client (the local mail server) to the relay server:
// the SMTP conversation that takes its outgoing mail into message files. A
// command is a table entry with one short handler; the session never blocks
// for long (a reply the client does not take in time ends it).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/socket/ccSocket.h"

namespace korvex {

class RelayMessageData;
class RelayServer;
class cMessage;

class ccSMTP_Server_Socket : public ccSocket {
public:
    using Clock = std::chrono::steady_clock;
    // The states by their old numbers, which the log and the tests name.
    enum class State { Connected = 0, Ready = 1, Greeted = 2, Sender = 3, Recipients = 4, Data = 5 };

    explicit ccSMTP_Server_Socket(RelayServer& server);
    ~ccSMTP_Server_Socket() override;

    // The first send-ready event greets the client.
    void OnSend(int error) override;
    // Handles every complete line received, in order.
    void OnReceive(int error) override;
    // The peer closed: a message still in DATA is thrown away.
    void OnClose(int error) override;

    // The message it handed over is durably queued (or could not be): the
    // client hears 250 (or 451), and what it sent meanwhile is handled.
    void Committed(bool queued);

    // Ends the session with 421 when it was silent for the command time-out
    // or ran longer than the session time-out.
    void CheckTimers(Clock::time_point now);
    // Ends the session at once (service stop): 421, nothing queued.
    void Shutdown(const std::string& reason);

    State state() const { return state_; }
    bool Finished() const { return finished_; }
    // True while one of its handlers runs (it may wait in a reply).
    bool Busy() const { return handling_; }
    const std::string& Peer() const { return peer_; }
    void SetPeer(std::string peer) { peer_ = std::move(peer); }

private:
    struct CommandRule;
    static const CommandRule kCommands[];

    void processLines();
    void handleLine(std::string line);
    void handleData(const std::string& line);
    void reply(const std::string& text);
    void finish();
    void dropMessage();
    void resetTransaction();
    void endOfData();

    void onHelo(const std::string& argument);
    void onEhlo(const std::string& argument);
    void onMail(const std::string& argument);
    void onRcpt(const std::string& argument);
    void onData(const std::string& argument);
    void onRset(const std::string& argument);
    void onNoop(const std::string& argument);
    void onQuit(const std::string& argument);

    RelayServer& server_;
    std::string peer_;
    State state_ = State::Connected;
    bool finished_ = false;
    bool handling_ = false;         // inside OnReceive: a wait in a reply must not re-enter it
    bool closing_ = false;          // Shutdown under way
    bool awaitingCommit_ = false;   // its message waits for the queue's sync
    std::string committedSender_;   // for the log line once it is queued
    std::string committedRecipient_;
    long long committedBytes_ = 0;
    bool skippingLongLine_ = false; // the rest of an overlong command line is dropped
    std::string sender_;
    std::vector<std::string> recipients_;
    std::unique_ptr<cMessage> message_;
    std::unique_ptr<RelayMessageData> data_;
    Clock::time_point started_;
    Clock::time_point lastActivity_;
};

}  // namespace korvex
