#pragma once
// An in-process TCP server on 127.0.0.1 (or ::1) that plays a script against
// the client under test: expect a line, send bytes, sleep, close. Each
// accepted connection plays the next script of the list. Everything the
// client sent is recorded, and every step that did not go as scripted is
// reported by Failures().
//
//   ScriptedPeer peer({ScriptedPeer::Send("+OK ready\r\n"),
//                      ScriptedPeer::Expect("USER .*"), ScriptedPeer::Send("+OK\r\n"),
//                      ScriptedPeer::Expect("QUIT"), ScriptedPeer::Close()});
//   ... connect to 127.0.0.1:peer.Port() ...
//   peer.Wait();
//   EXPECT_THAT(peer.Failures(), IsEmpty());
//
// With a certificate in the options the peer speaks TLS: from the start
// (implicitTls) or from a StartTls() step on. What it records is the text
// inside TLS.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvex::test {

class ScriptedPeer {
public:
    struct Step {
        enum class Kind { Expect, ReadUntil, Send, Trickle, Sleep, Close, ExpectClose, StartTls };
        Kind kind;
        std::string text;
        std::chrono::milliseconds delay{0};
    };
    using Script = std::vector<Step>;

    // Waits for one line (ended by CR LF) and checks it against an
    // ECMAScript regular expression matching the whole line without CR LF.
    static Step Expect(std::string pattern) { return {Step::Kind::Expect, std::move(pattern)}; }
    // Reads until the received bytes end with `terminator` (e.g. "\r\n.\r\n").
    static Step ReadUntil(std::string terminator) { return {Step::Kind::ReadUntil, std::move(terminator)}; }
    // Sends bytes as they are, in one write.
    static Step Send(std::string bytes) { return {Step::Kind::Send, std::move(bytes)}; }
    // Sends bytes one at a time with a pause before each.
    static Step Trickle(std::string bytes, std::chrono::milliseconds pause) {
        return {Step::Kind::Trickle, std::move(bytes), pause};
    }
    static Step Sleep(std::chrono::milliseconds pause) { return {Step::Kind::Sleep, {}, pause}; }
    // Closes the connection (the remaining steps of the script are skipped).
    static Step Close() { return {Step::Kind::Close, {}}; }
    // Waits until the client closes, recording what it still sends.
    static Step ExpectClose() { return {Step::Kind::ExpectClose, {}}; }
    // Takes the TLS handshake now (after the peer's go-ahead to STARTTLS).
    static Step StartTls() { return {Step::Kind::StartTls, {}}; }

    struct Options {
        bool ipv6 = false;
        // How long Expect/ReadUntil/ExpectClose wait before they fail.
        std::chrono::milliseconds stepTimeout{10000};
        // The certificate chain and its key (PEM) for TLS; implicitTls makes
        // every connection TLS from its start.
        std::string certFile;
        std::string keyFile;
        bool implicitTls = false;
    };

    explicit ScriptedPeer(Script script);
    ScriptedPeer(std::vector<Script> sessions, Options options);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    unsigned Port() const { return port_; }
    // Blocks until every script has been played (or the step time-outs ended it).
    void Wait();
    // Lines the client sent, CR LF removed, in order, over all sessions.
    std::vector<std::string> Received() const;
    // Every byte the client sent, over all sessions.
    std::string ReceivedBytes() const;
    // One text per step that did not go as scripted; empty when all did.
    std::vector<std::string> Failures() const;
    // Connections accepted so far.
    int Accepted() const { return accepted_; }

private:
    void run();
    void play(int fd, const Script& script);
    int readMore(int fd, std::string& buffer);
    bool sendBytes(int fd, const char* bytes, size_t size);
    bool startTls(int fd);
    void fail(std::string text);

    struct SslCtxDelete {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    struct SslDelete {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    std::vector<Script> sessions_;
    Options options_;
    std::unique_ptr<SSL_CTX, SslCtxDelete> tls_;  // when a certificate was given
    std::unique_ptr<SSL, SslDelete> ssl_;         // of the connection being played, once TLS
    int listenFd_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex lock_;  // guards the three records below
    std::vector<std::string> received_;
    std::string receivedBytes_;
    std::vector<std::string> failures_;
    std::thread thread_;
};

}  // namespace korvex::test
