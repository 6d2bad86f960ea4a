/*
 * Runs the relay on one thread's reactor. Open sets up the listeners, a one-second timerfd and an
 * eventfd, and AcceptFrom admits connections by allowed network and session count. Sessions report
 * back through SessionEnded and Commit. Ended sessions are parked in ended_ and freed on a later
 * tick once they are no longer busy. Messages finished in one reactor pass gather in pending_, and
 * commitPending hands them over together, after which each session still open learns the outcome
 * through Committed.
 */
#include "net/relay/RelayServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/LogWriter.h"
#include "log/Catalogue.h"
#include "message/cMessage.h"
#include "net/relay/ccSMTP_Server_Socket.h"
#include "net/relay/ccSocket_Master_SMTPServer.h"
#include "net/socket/Reactor.h"

namespace korvex {

// allowed_ is built from settings_ rather than the moved-from parameter, which relies on settings_
// being declared before allowed_.
RelayServer::RelayServer(RelaySettings settings, HandOver handOver, MessageFileNamer* namer)
    : settings_(std::move(settings)), allowed_(settings_.allowedNetworks), handOver_(std::move(handOver)),
      namer_(namer) {}

RelayServer::~RelayServer() { Close(); }

void RelayServer::UpdateSettings(const RelaySettings& settings) {
    // The current listen addresses and port are put back after the copy, so the values in the
    // passed settings for these two have no effect here.
    const std::vector<std::string> listen = settings_.listenAddresses;
    const unsigned port = settings_.port;
    settings_ = settings;
    settings_.listenAddresses = listen;
    settings_.port = port;
    allowed_ = AllowedNetworks(settings_.allowedNetworks);
    for (const std::string& entry : allowed_.Rejected())
        LogLine(FormatText("Advanced\\In_SMTP_Allowed: \"%s\" is no network and is ignored", entry));
}

bool RelayServer::Open() {
    if (IsOpen()) return true;
    for (const std::string& entry : allowed_.Rejected())
        LogLine(FormatText("Advanced\\In_SMTP_Allowed: \"%s\" is no network and is ignored", entry));
    for (const std::string& address : settings_.listenAddresses) {
        auto listener = std::make_unique<ccSocket_Master_SMTPServer>(*this);
        if (!listener->Create(settings_.port, SOCK_STREAM, ccSocket::kAllEvents, address) ||
            !listener->Listen(64)) {
            LogLine(FormatText("SMTP relay: cannot listen on %s port %u: %s", address, settings_.port,
                               std::string(strerror(errno))));
            continue;
        }
        listener->AsyncSelect();
        LogLine(FormatText("SMTP relay listens on %s port %u", address, listener->LocalPort()));
        listeners_.push_back(std::move(listener));
    }
    // The timer starts only when some listener opened, but the commit eventfd is made in any case;
    // if eventfd fails, Commit hands messages over at once instead.
    if (IsOpen()) startTimer();
    commitEvent_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (commitEvent_)
        Reactor::ForThisThread().Add(commitEvent_.get(), POLLIN, [this](short) { commitPending(); });
    return IsOpen();
}

void RelayServer::startTimer() {
    timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_) return;
    itimerspec every{{1, 0}, {1, 0}};
    ::timerfd_settime(timer_.get(), 0, &every, nullptr);
    Reactor::ForThisThread().Add(timer_.get(), POLLIN, [this](short) {
        uint64_t ticks = 0;
        // Reading drains the counter so POLLIN clears; several missed ticks arrive as one
        // CheckTimers call.
        [[maybe_unused]] const ssize_t n = ::read(timer_.get(), &ticks, sizeof ticks);
        CheckTimers(Now());
    });
}

void RelayServer::Close() {
    commitPending();  // what is complete is queued before the sessions end
    if (commitEvent_) Reactor::ForThisThread().Remove(commitEvent_.get());
    commitEvent_.reset();
    if (timer_) Reactor::ForThisThread().Remove(timer_.get());
    timer_.reset();
    // Shutdown moves each session to ended_: walk a copy of the pointers.
    std::vector<ccSMTP_Server_Socket*> open;
    for (auto& session : sessions_) open.push_back(session.get());
    for (ccSMTP_Server_Socket* session : open) session->Shutdown("4.3.2 Service shutting down");
    sessions_.clear();
    // Clearing destroys the sessions, ended ones included, without waiting for them to stop being
    // busy.
    ended_.clear();
    for (auto& listener : listeners_) listener->Close();
    listeners_.clear();
}

unsigned RelayServer::Port() const { return listeners_.empty() ? 0 : listeners_.front()->LocalPort(); }

size_t RelayServer::Sessions() const { return sessions_.size(); }

void RelayServer::refuse(ccSocket& connection, const std::string& reply) {
    try {
        // A one-second timeout keeps a client that does not read from holding the thread. Send
        // errors are ignored, and the connection is closed either way.
        connection.SetTimeout(1);
        connection.SendLine(reply + "\r\n");
    } catch (const std::exception&) {
        // the client is gone already
    }
    connection.Close();
}

void RelayServer::AcceptFrom(ccSocket_Master_SMTPServer& listener) {
    // Every pending connection: the listener's event comes once for all.
    for (;;) {
        auto session = std::make_unique<ccSMTP_Server_Socket>(*this);
        if (!listener.Accept(*session)) return;
        session->SetOwner(&listener);
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        ::getpeername(session->Fd(), reinterpret_cast<sockaddr*>(&peer), &length);
        session->SetPeer(AddressText(peer));
        // The network check comes before the session limit, so a disallowed client gets 554 even
        // when the server is full. A refused session is destroyed when the iteration ends.
        if (!allowed_.Contains(peer)) {
            // An open relay is abused within hours: only the listed networks may send.
            LogLine(FormatText("SMTP relay: connection from %s refused, not in Advanced\\In_SMTP_Allowed",
                               session->Peer()));
            refuse(*session, "554 5.7.1 Access denied");
            continue;
        }
        // Only sessions_ counts here: ended sessions waiting in ended_ take no slot.
        if (sessions_.size() >= settings_.maxSessions) {
            LogLine(FormatText("SMTP relay: connection from %s refused, %zu sessions open", session->Peer(),
                               sessions_.size()));
            refuse(*session, "421 4.7.0 Too many connections, try again later");
            continue;
        }
        sessions_.push_back(std::move(session));
    }
}

void RelayServer::SessionEnded(ccSocket& session) {
    // Pending commits forget the session so that commitPending does not call Committed on it after
    // it is freed.
    for (auto& entry : pending_)
        if (entry.session == &session) entry.session = nullptr;
    const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const auto& open) { return open.get() == &session; });
    if (it == sessions_.end()) return;
    // The session is parked rather than destroyed because this may run inside its own handler; an
    // unknown session is ignored.
    ended_.push_back(std::move(*it));
    sessions_.erase(it);
}

// A session that waits in a reply further up the stack (its client is slow
// to read) may have ended meanwhile: it is freed at a later tick.
void RelayServer::freeEnded() {
    std::erase_if(ended_, [](const auto& session) { return !session->Busy(); });
}

void RelayServer::CheckTimers(Clock::time_point now) {
    freeEnded();
    // Shutdown moves a session to ended_: walk a copy of the pointers.
    std::vector<ccSMTP_Server_Socket*> open;
    for (auto& session : sessions_) open.push_back(session.get());
    for (ccSMTP_Server_Socket* session : open) session->CheckTimers(now);
}

void RelayServer::Commit(ccSMTP_Server_Socket& session, std::unique_ptr<cMessage> message) {
    pending_.push_back(PendingCommit{&session, std::move(message)});
    const uint64_t one = 1;
    // The eventfd counter adds up, so any number of commits in one pass cause a single wakeup.
    // Without an eventfd, or if the write fails, the batch is committed at once.
    if (!commitEvent_ || ::write(commitEvent_.get(), &one, sizeof one) != sizeof one) commitPending();
}

// Runs from the reactor once the sessions that were ready have had their
// turn: every message that ended meanwhile costs one sync of the queue.
void RelayServer::commitPending() {
    if (commitEvent_) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(commitEvent_.get(), &count, sizeof count);
    }
    if (pending_.empty()) return;
    // pending_ is moved out and cleared before the callbacks, so a Commit caused by a Committed
    // call starts a fresh batch.
    std::vector<PendingCommit> batch = std::move(pending_);
    pending_.clear();
    std::vector<std::unique_ptr<cMessage>> messages;
    for (auto& entry : batch) messages.push_back(std::move(entry.message));
    bool queued = false;
    if (handOver_) {
        queued = handOver_(std::move(messages));
    } else {
        // With no hand-over the files are deleted and queued stays false, so each waiting client
        // gets 451.
        for (auto& message : messages) message->DeleteFile();
    }
    for (auto& entry : batch)
        if (entry.session != nullptr) entry.session->Committed(queued);
}

}  // namespace korvex
