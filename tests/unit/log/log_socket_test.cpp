/*
 * Drives LogSocketServer over real Unix stream sockets in a temporary folder. Each connected
 * client is registered with the LogWriter, gets the last 100 lines first and then every new line.
 * A client that stops reading is dropped without blocking the writer, and the drop is reported
 * once through TakeNotes. Command lines sent by clients reach the handler given to Start.
 * LogSocketCommands is also checked alone, fed with every possible split of its input.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/UniqueFd.h"
#include "log/LogWriter.h"
#include "log/pipe/LogSocketCommands.h"
#include "log/pipe/LogSocketServer.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {
using namespace std::chrono_literals;

// A failed connect only marks the test as failed; the descriptor is still returned, so later reads
// simply get nothing.
UniqueFd connectTo(const std::string& path, int receiveBuffer = 0) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A small receive buffer lets a client that never reads fill up quickly.
    if (receiveBuffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size-1 bytes are copied, so sun_path stays
    // NUL-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
}

// Reads until `want` lines have come or a second of silence.
std::string readLines(int fd, size_t want) {
    std::string got;
    // Counts line feeds over everything read so far, so one recv can carry the result past `want`.
    while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) < want) {
        pollfd p{fd, POLLIN, 0};
        // A one-second timeout or a poll error ends the wait with whatever has arrived.
        if (::poll(&p, 1, 1000) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Polls up to 300 times at 10 ms, about three seconds, then checks once more, so registration done
// on another thread has time to land.
template <class Predicate>
bool eventually(Predicate done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Members are built in order (folder, then the writer, then the server) and destroyed in reverse,
// so the server goes before the writer it feeds from.
struct LogSocketFixture : ::testing::Test {
    test::TempFolder folder;
    LogWriter log{folder.str()};
    LogSocketServer server{log};
    std::string path() const { return (folder / LogSocketServer::kSocketName).string(); }
};

TEST_F(LogSocketFixture, NewClientsGetTheLast100LinesThenEveryLine) {
    // 250 lines are logged before the server starts; the last 100 of them are 150 through 249.
    for (int i = 0; i < 250; ++i) log.Line("line " + std::to_string(i));
    server.Start(folder.str(), nullptr);
    struct stat info {};
    ASSERT_EQ(::stat(path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the permission bits are compared, masked with 07777.
    EXPECT_EQ(info.st_mode & 07777, LogSocketServer::kSocketMode);

    UniqueFd first = connectTo(path());
    UniqueFd second = connectTo(path());
    const std::string backlog = readLines(first.get(), 100);
    EXPECT_EQ(std::count(backlog.begin(), backlog.end(), '\n'), 100);
    EXPECT_NE(backlog.find(": line 150\n"), std::string::npos);
    EXPECT_EQ(backlog.find(": line 149\n"), std::string::npos);
    EXPECT_TRUE(backlog.ends_with(": line 249\n"));
    // The second client's backlog is drained so that its next read returns only the live line.
    readLines(second.get(), 100);
    // Registration happens off the test thread, so both the server's count and the writer's client
    // count are waited for.
    ASSERT_TRUE(eventually([&] { return server.ClientCount() == 2 && log.PipeClientCount() == 2; }));

    log.Line("live");
    EXPECT_TRUE(readLines(first.get(), 1).ends_with(": live\n"));
    EXPECT_TRUE(readLines(second.get(), 1).ends_with(": live\n"));
    // closing one leaves the other served
    first.reset();
    ASSERT_TRUE(eventually([&] { return server.ClientCount() == 1; }));
    log.Line("after");
    EXPECT_TRUE(readLines(second.get(), 1).ends_with(": after\n"));
    EXPECT_EQ(log.PipeClientCount(), 1u);
    // An ordinary disconnect adds no note; only a forced drop does.
    EXPECT_TRUE(server.TakeNotes().empty()) << "a client that leaves is no news";

    server.Stop();
    // Stop removes the socket file from the folder.
    EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(LogSocketFixture, AClientThatNeverReadsIsDroppedAndTheWriterGoesOn) {
    server.Start(folder.str(), nullptr);
    // 4096 bytes of receive buffer on a client that never reads fill after a few lines.
    UniqueFd stalled = connectTo(path(), 4096);
    UniqueFd reader = connectTo(path());
    ASSERT_TRUE(eventually([&] { return log.PipeClientCount() == 2; }));
    const std::string text(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    // far more than the queue limit and any socket buffer
    for (int i = 0; i < 4000; ++i) {
        log.Line(text);
        if (i % 50 == 0) {  // the reader keeps up
            char drain[65536];
            // MSG_DONTWAIT drains whatever is queued without blocking the logging loop.
            while (::recv(reader.get(), drain, sizeof drain, MSG_DONTWAIT) > 0) {}
        }
    }
    // Ten seconds is the bound that shows Line did not block on the stalled client.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the writer waited for a client";
    ASSERT_TRUE(eventually([&] { return log.PipeClientCount() == 1; }));
    ASSERT_TRUE(eventually([&] { return server.ClientCount() == 1; }));
    const auto notes = server.TakeNotes();
    // Exactly one note is expected: the one for the dropped stalled client.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("Log-Client getrennt"), std::string::npos) << notes[0];
    log.Line("still here");
    std::string tail;
    // The reader may still hold older queued lines, so reads repeat up to 50 times until the new
    // line shows up.
    for (int i = 0; i < 50 && tail.find("still here") == std::string::npos; ++i) tail += readLines(reader.get(), 1);
    EXPECT_NE(tail.find(": still here\n"), std::string::npos);
}

TEST_F(LogSocketFixture, CommandLinesReachTheHandler) {
    // The handler runs on the server's side, so the string it fills is guarded by a mutex shared
    // with the check below.
    std::mutex lock;
    std::string commands;
    server.Start(folder.str(), [&](char c) {
        std::lock_guard guard(lock);
        commands += c;
    });
    UniqueFd client = connectTo(path());
    const std::string sent = "t\nx\nv\n";
    ASSERT_EQ(::send(client.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        // The "x" line is not a command, so only t and v reach the handler, in the order sent.
        return commands == "tv";
    })) << commands;
}

// Only a whole line holding just t or v counts. A trailing CR and surrounding spaces are ignored,
// while "tv", an unterminated "t" and empty lines count as nothing.
TEST(LogSocketCommands, OnlyWholeLinesOfTOrVCount) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    const Case cases[] = {
        {"t\n", "t"},     {"v\r\n", "v"},     {" t \n", "t"},   {"tv\n", ""},    {"t", ""},
        {"x\nt\n", "t"},  {"\n\n", ""},       {std::string(100, 't') + "\nt\n", "t"},
    };
    for (const auto& c : cases) {
        // split at every offset: the socket may deliver any piece
        for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            LogSocketCommands parser;
            std::string got;
            for (char command : parser.Feed(std::string_view(c.bytes).substr(0, cut))) got += command;
            for (char command : parser.Feed(std::string_view(c.bytes).substr(cut))) got += command;
            EXPECT_EQ(got, c.want) << "bytes '" << c.bytes << "' cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace korvex
