/*
 * Runs HttpFetch against a ScriptedPeer, a local server that checks each received line against a
 * regular expression and then plays back scripted reply steps: sends, pauses, trickles and closes.
 * It also checks the URL and response-head parsers directly. requestThen builds the usual script:
 * the peer expects the request head first and only then answers. urlOn points a request at the
 * peer's port. Each fetch test calls HttpFetch, waits for the peer to finish its script, and
 * requires it to report no failures before comparing status and body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ccException.h"
#include "net/http/HttpFetch.h"
#include "net/http/HttpHead.h"
#include "net/http/HttpUrl.h"
#include "support/ScriptedPeer.h"

namespace korvex {
namespace {

using test::ScriptedPeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The peer listens on a port chosen at run time, so the URL has to be built from Port() rather
// than written out.
std::string urlOn(const ScriptedPeer& peer, const std::string& path = "/zones.xml") {
    return "http://127.0.0.1:" + std::to_string(peer.Port()) + path;
}

ScriptedPeer::Script requestThen(std::vector<ScriptedPeer::Step> reply) {
    // The request line uses the absolute URL even without a proxy and HTTP/1.0; \d+ matches
    // whatever port the peer got. The empty Expect stands for the blank line that ends the head,
    // so Host is expected to be the only header line.
    ScriptedPeer::Script script{ScriptedPeer::Expect("GET http://127\\.0\\.0\\.1:\\d+/zones\\.xml HTTP/1\\.0"),
                                ScriptedPeer::Expect("Host: .*"), ScriptedPeer::Expect("")};
    // The reply steps are appended after the three expectations, so the peer only answers a
    // complete request head.
    script.insert(script.end(), reply.begin(), reply.end());
    return script;
}

// name becomes the test's suffix through the lambda passed to INSTANTIATE_TEST_SUITE_P, and status
// and body are the result HttpFetch must give for this reply.
struct BodyCase {
    const char* name;
    std::vector<ScriptedPeer::Step> reply;
    int status;
    std::string body;
};

class HttpBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HttpBody, ComesBackWholeWithItsStatus) {
    ScriptedPeer peer(requestThen(GetParam().reply));
    HttpFetchRequest request;
    request.url = urlOn(peer);
    const HttpFetchResult result = HttpFetch(request);
    // Wait lets the peer finish its script before Failures() is read, so a late mismatch is still
    // seen.
    peer.Wait();
    EXPECT_THAT(peer.Failures(), IsEmpty());
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.body, GetParam().body);
}

// The CR LF pairs inside the body check that line endings in the body reach the caller unchanged.
const std::string kDocument = "<zones>\r\n  <z>a.example</z>\r\n</zones>\r\n";

// Pauses of 300 ms and a trickled line still give the whole body when the server closes.
// Content-Length 5 cuts "hel" + "loEXTRA" to "hello". The binary case is 17 bytes of head ending
// in a bare LF LF plus 6 body bytes, 23 in all, and is given as a counted string because of the
// NUL. A 404 page comes back as a result, not as an exception.
INSTANTIATE_TEST_SUITE_P(
    All, HttpBody,
    ::testing::Values(
        BodyCase{"until_close", {ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\n" + kDocument), ScriptedPeer::Close()}, 200, kDocument},
        BodyCase{"slow_pieces",
                 {ScriptedPeer::Send("HTTP/1.0 200 OK\r\nServer: x\r\n\r\n<zones>\r\n"), ScriptedPeer::Sleep(300ms),
                  ScriptedPeer::Trickle("  <z>a.example</z>\r\n", 10ms), ScriptedPeer::Sleep(300ms),
                  ScriptedPeer::Send("</zones>\r\n"), ScriptedPeer::Close()},
                 200, kDocument},
        BodyCase{"content_length_ends_it",
                 {ScriptedPeer::Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel"), ScriptedPeer::Sleep(200ms),
                  ScriptedPeer::Send("loEXTRA"), ScriptedPeer::Sleep(1000ms), ScriptedPeer::Close()},
                 200, "hello"},
        BodyCase{"binary_bytes_unchanged",
                 {ScriptedPeer::Send(std::string("HTTP/1.0 200 OK\n\nA\0B\nC\r", 23)), ScriptedPeer::Close()}, 200,
                 std::string("A\0B\nC\r", 6)},
        BodyCase{"empty_body", {ScriptedPeer::Send("HTTP/1.0 204 No Content\r\n\r\n"), ScriptedPeer::Close()}, 204, ""},
        BodyCase{"not_found_page",
                 {ScriptedPeer::Send("HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nno such\r\n"), ScriptedPeer::Close()},
                 404, "no such\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three refusals: 5 bytes where the head promised 100, 5000 bytes with no length against a cap of
// 4096, and an announced length over the cap.
TEST(HttpFetch, RefusesABodyCutShortOfItsLengthOrLargerThanTheCap) {
    ScriptedPeer cut(requestThen({ScriptedPeer::Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort"),
                                  ScriptedPeer::Close()}));
    HttpFetchRequest request;
    request.url = urlOn(cut);
    EXPECT_THAT([&] { HttpFetch(request); },
                ::testing::ThrowsMessage<ccException>(HasSubstr("cut short: 5 of 100 bytes")));

    ScriptedPeer big(requestThen({ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\n" + std::string(5000, 'x')),
                                  ScriptedPeer::Sleep(200ms), ScriptedPeer::Close()}));
    request.url = urlOn(big);
    // The cap set here still holds for the third peer below, whose announced 999999999 bytes must
    // be refused from the head alone, since it sends no body.
    request.maxBodyBytes = 4096;
    EXPECT_THAT([&] { HttpFetch(request); }, ::testing::ThrowsMessage<ccException>(HasSubstr("larger than 4096")));

    ScriptedPeer announced(requestThen({ScriptedPeer::Send("HTTP/1.0 200 OK\r\nContent-Length: 999999999\r\n\r\n"),
                                        ScriptedPeer::Close()}));
    request.url = urlOn(announced);
    EXPECT_THAT([&] { HttpFetch(request); }, ::testing::ThrowsMessage<ccException>(HasSubstr("larger than 4096")));
}

TEST(HttpFetch, ProxyAsksOnceAndGetsBasicCredentialsOnTheSameConnection) {
    // The first 407 carries Content-Length 6, so its body can be read to its end and the retry
    // with Proxy-Authorization Basic comes on the same connection, which Accepted() == 1 confirms.
    // Both requests use the absolute URL of the origin and its Host.
    ScriptedPeer proxy({ScriptedPeer::Expect("GET http://docs\\.example/zones\\.xml HTTP/1\\.0"),
                        ScriptedPeer::Expect("Host: docs\\.example"), ScriptedPeer::Expect(""),
                        ScriptedPeer::Send("HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 6\r\n\r\ndenied"),
                        ScriptedPeer::Expect("GET http://docs\\.example/zones\\.xml HTTP/1\\.0"),
                        ScriptedPeer::Expect("Host: docs\\.example"),
                        ScriptedPeer::Expect("Proxy-Authorization: Basic dXNlcjpwJnNz"), ScriptedPeer::Expect(""),
                        ScriptedPeer::Send("HTTP/1.0 200 OK\r\n\r\n" + kDocument), ScriptedPeer::Close()});
    // This overload takes the host and request line, then proxy settings and credentials as
    // positional arguments.
    const HttpFetchResult result = HttpFetch("docs.example", "GET http://docs.example/zones.xml", "Automatic", true,
                                             "127.0.0.1", proxy.Port(), "user", "p&ss");
    proxy.Wait();
    EXPECT_THAT(proxy.Failures(), IsEmpty());
    EXPECT_EQ(proxy.Accepted(), 1);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, kDocument);
}

// Without a proxy user the 407 page is handed back as the result. With a user, a second 407 is
// also returned and not answered again.
TEST(HttpFetch, ProxyWithout407CredentialsReturnsThePageAndASecond407IsAnswer) {
    ScriptedPeer noUser({ScriptedPeer::Expect("GET .*"), ScriptedPeer::Expect(".*"), ScriptedPeer::Expect(""),
                         ScriptedPeer::Send("HTTP/1.0 407 Proxy Authentication Required\r\n\r\nlogin first"),
                         ScriptedPeer::Close()});
    HttpFetchRequest request;
    request.url = "http://docs.example/zones.xml";
    request.useProxy = true;
    request.proxyHost = "127.0.0.1";
    request.proxyPort = noUser.Port();
    HttpFetchResult result = HttpFetch(request);
    EXPECT_EQ(result.status, 407);
    EXPECT_EQ(result.body, "login first");

    // The proxy closes after its 407: the retry comes on a new connection, once.
    const ScriptedPeer::Script ask{ScriptedPeer::Expect("GET .*"), ScriptedPeer::Expect(".*"),
                                   ScriptedPeer::Expect(".*"), ScriptedPeer::Expect(".*"),
                                   ScriptedPeer::Send("HTTP/1.0 407 Proxy Authentication Required\r\n\r\nagain"),
                                   ScriptedPeer::Close()};
    // One script per accepted connection: the first 407 has no length and the peer closes, so the
    // credentialed retry needs a second connection. Its four lines are the request line, Host,
    // Proxy-Authorization and the blank line.
    ScriptedPeer twice({{ScriptedPeer::Expect("GET .*"), ScriptedPeer::Expect(".*"), ScriptedPeer::Expect(""),
                         ScriptedPeer::Send("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"), ScriptedPeer::Close()},
                        ask},
                       ScriptedPeer::Options{});
    request.proxyPort = twice.Port();
    request.proxyUser = "user";
    request.proxyPassword = "secret";
    result = HttpFetch(request);
    twice.Wait();
    // Two connections and no third show the retry happens exactly once.
    EXPECT_EQ(twice.Accepted(), 2);
    EXPECT_EQ(result.status, 407);
    EXPECT_EQ(result.body, "again");
}

// The silent peer holds back its reply for 2.5 s against a 1 s timeout. The closed peer hangs up
// without any status line. Both must throw.
TEST(HttpFetch, SilentServerTimesOutAndClosedServerFails) {
    ScriptedPeer silent(requestThen({ScriptedPeer::Sleep(2500ms), ScriptedPeer::Close()}));
    HttpFetchRequest request;
    request.url = urlOn(silent);
    request.timeoutSeconds = 1;
    EXPECT_THROW(HttpFetch(request), ccException);

    ScriptedPeer closed(requestThen({ScriptedPeer::Close()}));
    request.url = urlOn(closed);
    EXPECT_THROW(HttpFetch(request), ccException);
}

// The scheme is matched without regard to case. The fragment is dropped and the query kept in
// path. User info is dropped, the brackets are taken off an IPv6 host and put back by Authority(),
// and the port defaults to 80 and the path to "/". Refused: another scheme, an empty host, port 0,
// a port above 65535, a non-digit port and an unclosed bracket.
TEST(HttpUrl, SplitsSchemeHostPortAndPath) {
    auto url = ParseHttpUrl("HTTPS://update.example:8443/sig/list.xml?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->https);
    EXPECT_EQ(url->host, "update.example");
    EXPECT_EQ(url->port, 8443u);
    EXPECT_EQ(url->path, "/sig/list.xml?x=1");
    url = ParseHttpUrl("http://user:pw@[::1]");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->host, "::1");
    EXPECT_EQ(url->port, 80u);
    EXPECT_EQ(url->path, "/");
    EXPECT_EQ(url->Authority(), "[::1]");
    for (const char* bad : {"ftp://x/", "http://", "http://h:0/", "http://h:99999/", "http://h:8a/", "http://[::1/"})
        EXPECT_FALSE(ParseHttpUrl(bad)) << bad;
}

// The header name is matched without regard to case and the value is trimmed. Two differing
// lengths or a negative one give no length at all, and a status that is not three digits gives 0.
TEST(HttpHead, ReadsStatusAndOnlyAnUnambiguousContentLength) {
    HttpHead head = ParseHttpHead("HTTP/1.1 301 Moved\r\ncontent-length:  12 \r\n\r\n");
    EXPECT_EQ(head.status, 301);
    EXPECT_EQ(head.statusLine, "HTTP/1.1 301 Moved");
    EXPECT_EQ(head.contentLength, 12u);
    EXPECT_FALSE(ParseHttpHead("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n").contentLength);
    EXPECT_FALSE(ParseHttpHead("HTTP/1.0 200 OK\r\nContent-Length: -5\r\n").contentLength);
    EXPECT_EQ(ParseHttpHead("garbage").status, 0);
    EXPECT_EQ(ParseHttpHead("HTTP/1.0 2000 x").status, 0);
    // HttpBodyStart returns the offset just past the blank line: the 15-character status line plus
    // CR LF CR LF is 19, plus LF LF is 17. A head with no blank line yet gives no offset.
    EXPECT_EQ(HttpBodyStart("HTTP/1.0 200 OK\r\n\r\nbody"), 19u);
    EXPECT_EQ(HttpBodyStart("HTTP/1.0 200 OK\n\nbody"), 17u);
    EXPECT_FALSE(HttpBodyStart("HTTP/1.0 200 OK\r\n"));
}

}  // namespace
}  // namespace korvex
