#pragma once
// Fetches one document over HTTP/1.0 with GET, directly or through an HTTP
// proxy (one retry with Basic credentials after "407"). http:// goes over a
// plain connection; https:// over TLS verified like every other TLS
// connection of the service, tunnelled with CONNECT when a proxy is used.
// Runs on the calling thread; every wait is bounded by the time-out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket/ConnectionOptions.h"

namespace korvex {

class SocketClock;

struct HttpFetchRequest {
    std::string url;                // absolute http:// or https:// URL
    // Host: header; "" = the URL's host (and port when it is not the default).
    std::string hostHeader;
    // Local address rule: "Default" and "Automatic" bind nothing, any other
    // text is the address to bind (External_source_IP).
    std::string bindAddress = "Default";
    bool useProxy = false;          // UseHTTPProxy
    std::string proxyHost;          // HTTPProxy
    uint32_t proxyPort = 0;         // HTTPProxyPort
    std::string proxyUser;          // HTTPProxyuser; "" = no proxy authentication
    std::string proxyPassword;      // HTTPProxypassword; never logged
    // TLS trust (CA_File); sslVerify is ignored: an https fetch is always verified.
    ConnectionOptions tls;
    int timeoutSeconds = 60;        // per wait
    size_t maxBodyBytes = 32u * 1024 * 1024;
    std::shared_ptr<const SocketClock> clock;  // nullptr: the real clock
};

struct HttpFetchResult {
    int status = 0;          // the final response's status code (0: no code in the status line)
    std::string statusLine;  // trimmed
    std::string body;        // exactly the bytes received after the head
};

// Fetches request.url. Any status is returned to the caller, who judges it
// (a 404 page is not a document). Throws ccException: the socket layer's
// texts (68 time-out, 69 unreachable, 70 connect time-out, 99 closed before
// the status line), a TLS failure, a URL that is not http(s), a proxy that
// refuses CONNECT, a body cut short of its Content-Length, and a body larger
// than maxBodyBytes.
HttpFetchResult HttpFetch(const HttpFetchRequest& request);

// The classic call: requestLine is "GET " + absolute URL; host goes into the
// Host: header.
HttpFetchResult HttpFetch(const std::string& host, const std::string& requestLine, const std::string& bindAddress,
                          bool useProxy, const std::string& proxyHost, uint32_t proxyPort,
                          const std::string& proxyUser, const std::string& proxyPassword);

}  // namespace korvex
