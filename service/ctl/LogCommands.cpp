// korvexctl log and watch: the log of the daemon, followed live through its
// log socket.
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "base/Strings.h"
#include "base/ccException.h"
#include "log/LogWriter.h"
#include "service/ctl/CtlCommands.h"
#include "service/ctl/LogSocketClient.h"
#include "service/shell/CKorvexSrvApp.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

// Lines printed by log when no -n is given.
constexpr size_t kDefaultLines = 20;
// The backlog arrives in one burst on connect; this much quiet ends it.
constexpr std::chrono::milliseconds kBacklogQuiet{300};

// Puts the terminal into single-key mode without echo; restores it on destruction.
class RawTerminal {
public:
    // Leaves the terminal untouched when fd is not a terminal (for example piped input) or its
    // attributes cannot be read; active_ then stays false and the destructor restores nothing.
    explicit RawTerminal(int fd) : fd_(fd) {
        if (!::isatty(fd_) || ::tcgetattr(fd_, &saved_) != 0) return;
        termios raw = saved_;
        // Without ICANON a key arrives without waiting for Enter; without ECHO the pressed key is
        // not printed over the view.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // VMIN 1 with VTIME 0: a read waits for one byte with no timer.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Parses the count digit by digit, so signs, spaces and other characters are refused. The bound is
// checked before each digit is added, which keeps the multiply from overflowing: "12345678" throws
// at its eighth digit because 1234567 already exceeds it.
size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > 1000000) throw ccException("korvexctl log: -n takes a number of lines");
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    // An empty argument skips the loop with n = 0, so it is refused here.
    if (text.empty()) throw ccException("korvexctl log: -n takes a number of lines");
    return n;
}

// Drops from the front, keeping the newest count lines; count 0 empties the deque.
void keepLast(std::deque<std::string>& lines, size_t count) {
    while (lines.size() > count) lines.pop_front();
}

// Holds at most count lines while reading the whole file; a missing log file leaves the stream
// failed, so nothing is returned.
std::deque<std::string> fileTail(const std::string& folder, size_t count) {
    std::ifstream log(fs::path(folder) / LogWriter::kLogFileName);
    std::deque<std::string> last;
    for (std::string line; std::getline(log, line);) {
        last.push_back(line);
        keepLast(last, count);
    }
    return last;
}

// Reads the backlog burst that follows the connect.
std::deque<std::string> backlogOf(LogSocketClient& client, bool& open) {
    // Keeps reading while each wait of kBacklogQuiet brings new lines; the first quiet wait ends
    // the backlog. open tells the caller whether the socket is still open.
    std::vector<std::string> lines;
    do {
        const size_t before = lines.size();
        open = client.Read(kBacklogQuiet, lines);
        // Bytes that complete no line also count as quiet here.
        if (lines.size() == before) break;
    } while (open);
    return {lines.begin(), lines.end()};
}

std::string statusLine(const std::string& folder) {
    std::ifstream status(fs::path(folder) / kStatusFileName);
    std::string line;
    std::getline(status, line);
    return line.empty() ? "-" : line;
}

int terminalRows() {
    winsize size{};
    // A failing query (output not a terminal) or a window of 8 rows or fewer falls back to 24
    // rows, so rows minus 5 in CmdWatch stays at least 4.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 8) return size.ws_row;
    return 24;
}

void drawWatch(std::ostream& out, const std::string& folder, const std::deque<std::string>& lines) {
    const auto pid = RunningDaemonPid(folder);
    // ANSI cursor home and clear screen, so each draw replaces the previous one.
    out << "\x1b[H\x1b[2J";
    out << "KorvexSrv " << (pid ? "PID " + std::to_string(*pid) : std::string("not running")) << "  Status: "
        << TerminalSafe(statusLine(folder)) << "\n\n";
    for (const auto& line : lines) out << TerminalSafe(line) << "\n";
    out << "\n[t] cycle now   [v] deliver only   [q] quit\n";
    out.flush();
}

}  // namespace

// Without -f the lines come from the log file, which needs no running daemon; with -f they come
// from the daemon's log socket. An -n with no value after it falls into the usage error.
int CmdLog(const CtlArgs& args, CtlContext& ctx) {
    bool follow = false;
    size_t count = kDefaultLines;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-f" || args[i] == "--follow")
            follow = true;
        else if (args[i] == "-n" && i + 1 < args.size())
            count = lineCount(args[++i]);
        else
            throw ccException("usage: korvexctl log [-f] [-n N]");
    }
    if (!follow) {
        for (const auto& line : fileTail(ctx.programFolder, count)) ctx.out << TerminalSafe(line) << "\n";
        return 0;
    }
    LogSocketClient client(ctx.programFolder);
    bool open = true;
    std::deque<std::string> first = backlogOf(client, open);
    // The socket backlog can be longer than asked for; only its newest count lines are printed.
    keepLast(first, count);
    for (const auto& line : first) ctx.out << TerminalSafe(line) << "\n";
    ctx.out.flush();
    // The one-second waits only pace the loop; it ends only when Read reports the socket closed.
    while (open) {
        std::vector<std::string> lines;
        open = client.Read(std::chrono::seconds(1), lines);
        for (const auto& line : lines) ctx.out << TerminalSafe(line) << "\n";
        ctx.out.flush();
    }
    ctx.err << "korvexctl log: the daemon closed the log socket\n";
    return 0;
}

int CmdWatch(const CtlArgs& args, CtlContext& ctx) {
    if (!args.empty()) throw ccException("usage: korvexctl watch");
    LogSocketClient client(ctx.programFolder);
    // Built after the connect, so a missing daemon throws before the terminal mode changes.
    RawTerminal terminal(STDIN_FILENO);
    bool open = true;
    std::deque<std::string> lines = backlogOf(client, open);
    // Five rows go to the header, blank lines and key line: a 24-row terminal shows 19 log lines.
    const size_t shown = static_cast<size_t>(terminalRows() - 5);
    keepLast(lines, shown);
    bool input = true;
    while (open) {
        drawWatch(ctx.out, ctx.programFolder, lines);
        // Once stdin has ended its event mask is 0, so only the socket is watched; the one-second
        // timeout redraws at least once a second, keeping PID and status current.
        pollfd fds[2] = {{client.Fd(), POLLIN, 0}, {STDIN_FILENO, static_cast<short>(input ? POLLIN : 0), 0}};
        // An interrupting signal just repeats the loop; any other poll failure ends the watch.
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char key = 0;
            // End of input or a read error stops key handling; continue skips the socket this
            // round, and the next poll reports it again.
            if (::read(STDIN_FILENO, &key, 1) != 1) {
                input = false;  // no keyboard (end of input): only watch
                continue;
            }
            if (key == 'q' || key == 'Q') break;
            // Only lowercase t and v are sent to the daemon; other keys are ignored.
            if (key == 't' || key == 'v') client.Send(key);
        }
        if (fds[0].revents) {
            std::vector<std::string> fresh;
            // A zero timeout is enough because poll already reported the socket; a hang-up makes
            // Read return false and ends the loop.
            open = client.Read(std::chrono::milliseconds(0), fresh);
            lines.insert(lines.end(), fresh.begin(), fresh.end());
            keepLast(lines, shown);
        }
    }
    // Quitting with q leaves open true, so this is printed only when the daemon went away.
    if (!open) ctx.out << "The daemon has stopped.\n";
    return 0;
}

}  // namespace korvex
