/*
 * Performs one HTTP/1.0 GET. HttpFetch parses the URL, chooses a plain or TLS connection type and
 * runs a Fetch over it. Fetch connects to the proxy or the host, opens a CONNECT tunnel for https
 * through a proxy, and sends the GET. It reads the head and then the body from the socket's
 * Received buffer, erasing each part once consumed. A proxy's 407 is answered once with Basic
 * credentials. The second overload turns a host and an old-style request line into a request.
 */
#include "net/http/HttpFetch.h"

#include <functional>
#include <memory>

#include "base/Base64.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "net/http/HttpHead.h"
#include "net/http/HttpSockets.h"
#include "net/http/HttpUrl.h"

namespace korvex {
namespace {

// A head this long is no web server's: refused before it fills memory.
constexpr size_t kMaxHeadBytes = 64 * 1024;

// The user and password are joined by a colon before encoding: user "a" and password "b" give
// "a:b", encoded "YTpi".
std::string proxyAuthorization(const HttpFetchRequest& request) {
    return "Proxy-Authorization: Basic " + Base64Encode(request.proxyUser + ":" + request.proxyPassword) + "\r\n";
}

// One fetch over connections of type C (plain or TLS); makeSocket builds a
// fresh one whenever the proxy closed after its 407.
template <class C>
class Fetch {
public:
    // request and url are held by reference and must outlive the Fetch; HttpFetch keeps both alive
    // until Run returns.
    Fetch(const HttpFetchRequest& request, const HttpUrl& url, std::function<std::unique_ptr<C>()> makeSocket)
        : request_(request), url_(url), makeSocket_(std::move(makeSocket)) {}

    HttpFetchResult Run() {
        connect();
        if (url_.https && request_.useProxy) openTunnel();
        // Over https the server behind the tunnel gets only the path. Plain http sends request.url
        // whole, which is the absolute form a proxy needs, also when connecting directly.
        const std::string target = url_.https ? url_.path : request_.url;
        const std::string host = request_.hostHeader.empty() ? url_.Authority() : request_.hostHeader;
        // The closing empty line is left off here: exchange adds it, so a retry can first append
        // Proxy-Authorization.
        const std::string get = "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n";
        // Behind an open tunnel the proxy has had its credentials already.
        HttpHead head = exchangeWithProxyRetry(get, !url_.https);
        HttpFetchResult result{head.status, head.statusLine, readBody(head)};
        socket_->Close();
        return result;
    }

private:
    std::string peerText() const {
        return request_.useProxy ? request_.proxyHost + ":" + std::to_string(request_.proxyPort) : url_.Authority();
    }

    void connect() {
        socket_ = makeSocket_();
        socket_->SetTimeout(request_.timeoutSeconds);
        if (request_.clock) socket_->SetClock(request_.clock);
        // The limit is body cap plus head cap, so both readHead and readBody can see their limit
        // passed instead of waiting on a full kernel buffer.
        socket_->SetReceiveLimit(request_.maxBodyBytes + kMaxHeadBytes);
        ConnectionOptions bind;
        bind.sourceIp = request_.bindAddress;  // "Automatic" with no address binds nothing
        socket_->Create(bind);
        const bool connected = request_.useProxy ? socket_->Connect(request_.proxyHost, request_.proxyPort)
                                                 : socket_->Connect(url_.host, url_.port);
        if (!connected) throw ccException(CatalogueText(Text::HostUnreachable));
    }

    // Sends request (without its closing empty line) and reads the head; a
    // 407 from the proxy is answered once with the configured credentials, on
    // the same connection unless the proxy has closed it.
    HttpHead exchangeWithProxyRetry(const std::string& request, bool proxyMayAsk) {
        HttpHead head = exchange(request);
        // The 407 goes back to the caller unchanged when the request runs inside the tunnel, when
        // no proxy is used, or when no proxy user is set.
        if (head.status != 407 || !proxyMayAsk || !request_.useProxy || request_.proxyUser.empty()) return head;
        // The 407 page is consumed so the next head starts at its own first byte; readBody has
        // moved the buffer's contents out, so it is cleared before reuse.
        readBody(head);  // the 407 page, discarded
        socket_->Received().clear();
        const std::string again = request + proxyAuthorization(request_);
        // A proxy that kept the connection open gets the retry on it; if the proxy closes it
        // during that exchange, the retry moves to a new connection.
        if (!socket_->PeerClosed()) {
            try {
                return exchange(again);
            } catch (const ccException&) {
                if (!socket_->PeerClosed()) throw;  // closed under us: ask again on a new connection
            }
        }
        // A fresh connection is made even for a CONNECT, which is fine because no tunnel has
        // opened yet.
        connect();
        return exchange(again);
    }

    HttpHead exchange(const std::string& request) {
        socket_->SendLine(request + "\r\n");
        return readHead();
    }

    void openTunnel() {
        // An IPv6 host gets brackets: host "::1" on port 443 gives "[::1]:443".
        const std::string authority = url_.host.find(':') != std::string::npos
                                          ? "[" + url_.host + "]:" + std::to_string(url_.port)
                                          : url_.host + ":" + std::to_string(url_.port);
        const HttpHead head =
            exchangeWithProxyRetry("CONNECT " + authority + " HTTP/1.0\r\nHost: " + authority + "\r\n", true);
        // Any 2xx status accepts the tunnel.
        if (head.status / 100 != 2)
            throw ccException(FormatText("HTTP proxy %s refused CONNECT %s: %s", peerText(), authority, head.statusLine));
        // Bytes left over after the proxy's head are dropped, so the TLS handshake starts on an
        // empty buffer.
        socket_->Received().clear();
        socket_->StartTlsIfTunnel(url_.host, url_.port);
    }

    HttpHead readHead() {
        std::string& received = socket_->Received();
        for (;;) {
            // Once the head is erased, received begins exactly at the first body byte.
            if (const auto start = HttpBodyStart(received)) {
                HttpHead head = ParseHttpHead(std::string_view(received).substr(0, *start));
                received.erase(0, *start);
                return head;
            }
            // This check is only reached while no head end has arrived.
            if (received.size() > kMaxHeadBytes)
                throw ccException(FormatText("HTTP response head from %s longer than %d bytes", peerText(),
                                             static_cast<int>(kMaxHeadBytes)));
            if (socket_->PeerClosed()) {
                if (received.empty()) throw ccException(CatalogueText(Text::ConnectionClosed));
                // When the server closes inside the head, the status is 0 if no valid status line
                // arrived.
                HttpHead head = ParseHttpHead(received);  // closed inside the head: no body
                received.clear();
                return head;
            }
            socket_->ReceiveMore();
        }
    }

    // The body ends with the connection or after Content-Length bytes; a
    // slow server is waited for up to the time-out between its pieces.
    std::string readBody(const HttpHead& head) {
        std::string& received = socket_->Received();
        const size_t cap = request_.maxBodyBytes;
        const auto tooLarge = [&] {
            return ccException(FormatText("HTTP body from %s larger than %d bytes: refused", peerText(),
                                          static_cast<int64_t>(cap)));
        };
        // A declared length above the cap is refused before any body byte is read.
        if (head.contentLength && *head.contentLength > cap) throw tooLarge();
        for (;;) {
            if (head.contentLength && received.size() >= *head.contentLength) {
                // Bytes beyond Content-Length are cut off: with a length of 100 and 120 received,
                // 100 are returned.
                received.resize(*head.contentLength);
                return std::move(received);
            }
            // Without a length, the cap is checked on each round; the receive limit of cap plus
            // head size ensures this check can be reached.
            if (received.size() > cap) throw tooLarge();
            if (socket_->PeerClosed()) {
                if (!head.contentLength && socket_->UncleanClose())
                    throw ccException(FormatText("HTTP body from %s may be cut short: the TLS connection ended "
                                                 "without close_notify and without Content-Length",
                                                 peerText()));
                // Content-Length 100 with only 60 received at close throws "60 of 100 bytes".
                if (head.contentLength)
                    throw ccException(FormatText("HTTP body from %s cut short: %d of %d bytes", peerText(),
                                                 static_cast<int64_t>(received.size()),
                                                 static_cast<int64_t>(*head.contentLength)));
                // Without a length and with a clean close, the body is everything received.
                return std::move(received);
            }
            socket_->ReceiveMore();
        }
    }

    const HttpFetchRequest& request_;
    const HttpUrl& url_;
    std::function<std::unique_ptr<C>()> makeSocket_;
    std::unique_ptr<C> socket_;
};

// Plain connections have no tunnel to start.
struct PlainConnection : HttpPlainConnection {
    // These no-ops let Fetch call StartTlsIfTunnel and UncleanClose on either connection type.
    void StartTlsIfTunnel(const std::string&, unsigned) {}
    bool UncleanClose() const { return false; }
};
struct TlsConnection : HttpTlsConnection {
    using HttpTlsConnection::HttpTlsConnection;
    // Only used for tunnels; a direct TLS socket starts its handshake when it connects.
    void StartTlsIfTunnel(const std::string& host, unsigned port) { StartTls(host, port); }
};

std::string logTarget(const HttpFetchRequest& request) {
    std::string text = "HTTP GET " + request.url;
    if (request.useProxy) {
        text += " via proxy " + request.proxyHost + ":" + std::to_string(request.proxyPort);
        if (!request.proxyUser.empty()) text += " as " + request.proxyUser;  // never the password
    }
    return text;
}

}  // namespace

HttpFetchResult HttpFetch(const HttpFetchRequest& request) {
    const std::optional<HttpUrl> url = ParseHttpUrl(request.url);
    if (!url) throw ccException("HTTP GET: not an http:// or https:// URL: " + request.url);
    LogLine(logTarget(request));
    HttpFetchResult result;
    if (url->https) {
        ConnectionOptions tls = request.tls;
        // Verification is forced on whatever request.tls says.
        tls.sslVerify = true;
        // The factory captures tls and request by reference; both live until Run returns within
        // this statement.
        result = Fetch<TlsConnection>(request, *url, [&] {
                     return std::make_unique<TlsConnection>(tls, request.useProxy);
                 }).Run();
    } else {
        result = Fetch<PlainConnection>(request, *url, [] { return std::make_unique<PlainConnection>(); }).Run();
    }
    // Only a fetch that returned is logged with its status; a throw skips this line.
    LogLine(FormatText("%s: %s, %d bytes", logTarget(request), result.statusLine,
                       static_cast<int64_t>(result.body.size())));
    return result;
}

HttpFetchResult HttpFetch(const std::string& host, const std::string& requestLine, const std::string& bindAddress,
                          bool useProxy, const std::string& proxyHost, uint32_t proxyPort,
                          const std::string& proxyUser, const std::string& proxyPassword) {
    HttpFetchRequest request;
    const size_t blank = requestLine.find(' ');
    request.url = blank == std::string::npos ? requestLine : requestLine.substr(blank + 1);
    request.hostHeader = host;
    request.bindAddress = bindAddress;
    request.useProxy = useProxy;
    request.proxyHost = proxyHost;
    request.proxyPort = proxyPort;
    request.proxyUser = proxyUser;
    request.proxyPassword = proxyPassword;
    return HttpFetch(request);
}

}  // namespace korvex
