#pragma once
// An in-process TLS server on 127.0.0.1 for one connection, with a given
// certificate: it greets, answers each line the client sends with the reply
// of the first rule whose prefix the line starts with, and right after the
// reply to the line that starts with `hangUpAfter` closes the TCP connection
// without a TLS close_notify, as many mail servers do after QUIT.
//
//   TlsHangUpPeer peer({.certFile = c, .keyFile = k, .greeting = "+OK\r\n",
//                       .replies = {{"QUIT", "+OK bye\r\n"}}, .hangUpAfter = "QUIT"});
//   ... talk TLS to 127.0.0.1:peer.Port() ...
//   peer.Wait();
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/UniqueFd.h"

namespace korvex::test {

class TlsHangUpPeer {
public:
    struct Options {
        std::string certFile;
        std::string keyFile;
        std::string greeting;
        std::vector<std::pair<std::string, std::string>> replies;  // line prefix -> reply bytes
        std::string hangUpAfter;
        // TLS 1.2 only and a client certificate demanded: a client without
        // one fails the handshake after it has seen the server's certificate.
        bool demandClientCertificate = false;
    };

    // Listens at once; the connection is served on a thread of its own.
    // Throws ccException when the certificate or the port cannot be had.
    explicit TlsHangUpPeer(Options options);
    // Waits for the conversation (at most its 10 s read time-out).
    ~TlsHangUpPeer();
    TlsHangUpPeer(const TlsHangUpPeer&) = delete;
    TlsHangUpPeer& operator=(const TlsHangUpPeer&) = delete;

    unsigned Port() const { return port_; }
    // Blocks until the conversation is over.
    void Wait();
    // Lines the client sent, without CR LF. Call after Wait.
    const std::vector<std::string>& Received() const { return received_; }

private:
    void serve();

    Options options_;
    UniqueFd listenFd_;
    unsigned port_ = 0;
    std::vector<std::string> received_;
    std::thread thread_;
};

}  // namespace korvex::test
