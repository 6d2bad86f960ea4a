/*
 * Runs a local Unix stream socket server on its own thread, feeding the log writer's lines out to
 * connected monitors and taking one-letter commands back from them. Start creates the socket and
 * the eventfd used for wakes, then launches run(), which polls the eventfd, the listener and every
 * client. Each accepted connection is held twice: once in the thread's clients_ list, and once by
 * the log writer as a SocketPipeClient. The writer enqueues lines and pokes the eventfd, and the
 * thread flushes queued bytes when a socket can take them. A connection marked gone by either side
 * is erased on the next pass, which records a note for overflowed ones and publishes the client
 * count under sharedLock_.
 */
#include "log/pipe/LogSocketServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "log/pipe/LogSocketCommands.h"
#include "log/pipe/LogSocketConnection.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

// Writing 1 to the eventfd adds to its counter and makes it readable, so the poll in run() returns
// at once; the result is ignored because a write that fails on a nearly full counter still leaves
// the eventfd readable.
void poke(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// The log writer's handle on a connection. Dropping it (the client is gone or
// fell behind) tells the socket thread to let the connection go.
class SocketPipeClient : public LogPipeClient {
public:
    SocketPipeClient(std::shared_ptr<LogSocketConnection> connection, std::shared_ptr<UniqueFd> wake)
        : connection_(std::move(connection)), wake_(std::move(wake)) {}
    // Marking the connection gone and then waking the thread lets it be dropped within one pass,
    // not after the poll's one-second timeout.
    ~SocketPipeClient() override {
        connection_->MarkGone();
        poke(wake_->get());
    }
    bool Write(std::string_view bytes) override {
        const bool ok = connection_->Enqueue(bytes);
        // the thread sends the rest once the client reads again
        if (ok && connection_->HasQueued()) poke(wake_->get());
        return ok;
    }

private:
    std::shared_ptr<LogSocketConnection> connection_;
    std::shared_ptr<UniqueFd> wake_;
};

// Reads errno at once, so it must be called straight after the failing call, before anything else
// can change errno.
std::string errnoText(const char* call, const std::string& path) {
    return FormatText("%s(%s): %s", call, path, std::strerror(errno));
}

}  // namespace

// The command parser lives beside the connection so that a command split over two reads is still
// put together.
struct LogSocketServer::Client {
    std::shared_ptr<LogSocketConnection> connection;
    LogSocketCommands commands;
};

LogSocketServer::LogSocketServer(LogWriter& log) : log_(log) {}

LogSocketServer::~LogSocketServer() { Stop(); }

void LogSocketServer::Start(const std::string& folder, CommandHandler onCommand) {
    path_ = (fs::path(folder) / kSocketName).string();
    onCommand_ = std::move(onCommand);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so the longest path is one byte less than the
    // field; on Linux's 108-byte field that is 107 characters.
    if (path_.size() >= sizeof address.sun_path)
        throw ccException(FormatText("bind(%s): the path is longer than %d bytes", path_,
                                     static_cast<int>(sizeof address.sun_path) - 1));
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

    // The eventfd exists before any client, since every SocketPipeClient shares it to wake the
    // thread.
    wakeFd_ = std::make_shared<UniqueFd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!*wakeFd_) throw ccException(errnoText("eventfd", path_));
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_) throw ccException(errnoText("socket", path_));
    ::unlink(path_.c_str());
    // The unlink just above removes a stale socket file, because bind on an existing path fails.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw ccException(errnoText("bind", path_));
    // Before listen: nobody can connect while the mode is still the umask's.
    if (::chmod(path_.c_str(), kSocketMode) != 0) throw ccException(errnoText("chmod", path_));
    struct stat folderInfo {};
    // The group of the program folder may follow the log; failing that
    // (not root), the socket keeps the service's own group.
    if (::stat(folder.c_str(), &folderInfo) == 0) [[maybe_unused]] int ignored = ::chown(path_.c_str(), -1, folderInfo.st_gid);
    if (::listen(listener_.get(), 16) != 0) throw ccException(errnoText("listen", path_));
    // Cleared here so that a Start after a Stop runs the new thread rather than having it return
    // on its first wake.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

// A thread that was never started or was already joined makes this return at once, which is what
// makes a second call harmless.
void LogSocketServer::Stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(sharedLock_);
        stopping_ = true;
    }
    // The flag is set under the lock before the wake, so the thread sees it when it reads the
    // eventfd.
    poke(wakeFd_->get());
    thread_.join();
    // The thread has ended, so clients_ is handled here without the lock.
    for (auto& client : clients_) client->connection->MarkGone();
    clients_.clear();
    {
        std::lock_guard lock(sharedLock_);
        clientCount_ = 0;
    }
    listener_.reset();
    ::unlink(path_.c_str());
}

// The poll list is rebuilt on every pass: entry 0 is the eventfd, entry 1 the listener, and entry
// i from 2 up is clients_[i - 2]. POLLOUT is requested only while a connection has bytes queued.
void LogSocketServer::run() {
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_->get(), POLLIN, 0});
        fds.push_back({listener_.get(), POLLIN, 0});
        for (const auto& client : clients_)
            fds.push_back({client->connection->Fd(),
                           static_cast<short>(POLLIN | (client->connection->HasQueued() ? POLLOUT : 0)), 0});
        // After EINTR every revents field is still 0, so the pass does nothing and polls again;
        // any other poll error ends the thread.
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            // Reading resets the eventfd counter to zero, so the next poll blocks again instead of
            // returning at once.
            [[maybe_unused]] ssize_t n = ::read(wakeFd_->get(), &count, sizeof count);
            std::lock_guard lock(sharedLock_);
            if (stopping_) return;
        }
        // A client accepted here is appended after fds was built; the loop below stops at
        // fds.size(), so the new client is first polled on the next pass.
        if (fds[1].revents & POLLIN) acceptClient();
        for (size_t i = 2; i < fds.size(); ++i) {
            Client& client = *clients_[i - 2];
            // Hang-ups and errors also go through readFrom, whose recv then returns 0 or an error
            // and so gives false.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !readFrom(client)) client.connection->MarkGone();
            if (fds[i].revents & POLLOUT) client.connection->Flush();
        }
        dropGoneClients();
    }
}

// A failed accept (for example a client that left again) is dropped silently; the listener stays
// in the poll list.
void LogSocketServer::acceptClient() {
    UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    auto connection = std::make_shared<LogSocketConnection>(std::move(fd), kClientQueueLimit);
    // The connection goes into clients_ before the writer gets it, because the writer may call
    // Write and wake the thread at once.
    clients_.push_back(std::make_unique<Client>(Client{connection, {}}));
    // sends the backlog first, under the writer's lock: no line slips between
    log_.AddPipeClient(std::make_unique<SocketPipeClient>(connection, wakeFd_));
}

bool LogSocketServer::readFrom(Client& client) {
    char buffer[512];
    // At most 512 bytes per pass; anything left keeps POLLIN set for the next poll.
    const ssize_t n = ::recv(client.connection->Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    // n == 0 is an orderly close and any other error means the client is gone; both return false.
    if (n <= 0) return false;
    for (char command : client.commands.Feed(std::string_view(buffer, static_cast<size_t>(n))))
        if (onCommand_) onCommand_(command);
    return true;
}

void LogSocketServer::dropGoneClients() {
    // Connections marked gone by the writer, by readFrom or by an overflow are all removed here;
    // only overflowed ones leave a note.
    std::erase_if(clients_, [this](const auto& client) {
        if (!client->connection->Gone()) return false;
        if (client->connection->Overflowed())
            note(CatalogueText(Text::LogClientDropped,
                               FormatText("reads too slowly (more than %d bytes waiting)", static_cast<int>(kClientQueueLimit))));
        return true;
    });
    std::lock_guard lock(sharedLock_);
    // The count is copied under the lock so that ClientCount on another thread never reads
    // clients_.
    clientCount_ = clients_.size();
}

void LogSocketServer::note(std::string text) {
    std::lock_guard lock(sharedLock_);
    notes_.push_back(std::move(text));
}

std::vector<std::string> LogSocketServer::TakeNotes() {
    std::lock_guard lock(sharedLock_);
    // Swapping in an empty vector hands over every note in arrival order and leaves none behind.
    return std::exchange(notes_, {});
}

size_t LogSocketServer::ClientCount() const {
    std::lock_guard lock(sharedLock_);
    return clientCount_;
}

}  // namespace korvex
