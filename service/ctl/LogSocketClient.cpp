/*
 * Connects to the daemon's Unix stream socket in the program folder and turns its byte stream into
 * whole lines. Any unterminated tail waits in partial_ until a later Read completes it; Send
 * writes one command letter and a newline.
 */
#include "service/ctl/LogSocketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/pipe/LogSocketServer.h"

namespace korvex {

LogSocketClient::LogSocketClient(const std::string& programFolder) {
    const std::string path = (std::filesystem::path(programFolder) / LogSocketServer::kSocketName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null, hence >=.
    if (path.size() >= sizeof address.sun_path) throw ccException(FormatText("%s: path too long", path));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_ || ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw ccException(FormatText("connect(%s): %s (is the daemon running?)", path, std::strerror(errno)));
}

bool LogSocketClient::Read(std::chrono::milliseconds timeout, std::vector<std::string>& lines) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // An interrupted poll or a timeout returns true with no lines; only a poll error or a closed
    // or failing socket returns false.
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return ready == 0;
    char buffer[8192];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // For partial_ "ab\ncd", "ab" is appended and "cd" is kept for the next read.
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(partial_.substr(start, end - start));
    partial_.erase(0, start);
    return true;
}

void LogSocketClient::Send(char command) {
    const char line[2] = {command, '\n'};
    // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE.
    if (::send(fd_.get(), line, sizeof line, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof line))
        throw ccException(FormatText("send to the log socket: %s", std::strerror(errno)));
}

}  // namespace korvex
