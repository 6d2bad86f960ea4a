// HTTPS fetches against a TLS document server that carries the test CA's
// certificate, directly and through a CONNECT proxy that wants credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/ccException.h"
#include "net/http/HttpFetch.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestServers.h"

namespace korvex {
namespace {

using ::testing::HasSubstr;

// Each test gets its own Python TLS server, started in SetUp. That server also acts as a CONNECT
// proxy that wants "user:pw", and it writes both of its ports into the file named by --port-file.
class HttpsFetch : public test::TestServersTest {
protected:
    void SetUp() override {
        test::TestServersTest::SetUp();
        // When the base fixture skipped or failed, nothing more is set up, so no server process is
        // started without the test servers.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string ca = Env().Value("KORVEX_TEST_DIR") + "/ca/";
        const std::string portFile = (folder / "ports").string();
        server = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(KORVEX_SOURCE_DIR) + "/tests/support/https_test_server.py",
                                     "--cert", ca + "server.pem", "--key", ca + "server.key", "--body", kBody,
                                     "--proxy-auth", "user:pw", "--port-file", portFile},
            (folder / "server.log").string());
        // Polls up to 150 times at 100 ms, about 15 seconds. The stream read succeeds only once
        // both numbers are in the file, so a file that is missing or only partly written keeps the
        // loop waiting.
        for (int i = 0; i < 150 && !(std::ifstream(portFile) >> httpsPort >> proxyPort); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // proxyPort stays 0 unless both ports were read, and on failure the server's log is shown
        // with the assertion.
        ASSERT_GT(proxyPort, 0) << test::ReadFileText(folder / "server.log");
        // Trusting the test CA here is what lets the direct fetch verify. The first test clears it
        // again to see the failure.
        request.tls.caFile = Env().caFile();
    }

    std::string url(const std::string& path) {
        return "https://" + Env().tlsName() + ":" + std::to_string(httpsPort) + path;
    }

    static constexpr const char* kBody = "<zones><z>bl.example</z></zones>";
    test::TempFolder folder;
    std::unique_ptr<test::ChildProcess> server;
    int httpsPort = 0;
    int proxyPort = 0;
    HttpFetchRequest request;
};

TEST_F(HttpsFetch, DirectFetchIsVerifiedAgainstTheTrustedCa) {
    request.url = url("/doc");
    HttpFetchResult result = HttpFetch(request);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, kBody);

    request.url = url("/missing");
    // A missing document comes back as a status code, not as an exception.
    EXPECT_EQ(HttpFetch(request).status, 404);

    request.tls.caFile.clear();  // the system store does not know the test CA
    request.url = url("/doc");
    EXPECT_THAT([&] { HttpFetch(request); },
                ::testing::ThrowsMessage<ccException>(HasSubstr("certificate verify failed")));
}

TEST_F(HttpsFetch, ThroughAProxyTunnelAfterItsCredentialRequest) {
    request.url = url("/doc");
    request.useProxy = true;
    request.proxyHost = "127.0.0.1";
    // The proxy user and password below must match the "--proxy-auth user:pw" passed to the server
    // in SetUp.
    request.proxyPort = static_cast<uint32_t>(proxyPort);
    request.proxyUser = "user";
    request.proxyPassword = "pw";
    HttpFetchResult result = HttpFetch(request);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, kBody);

    // With the wrong password the proxy refuses the tunnel, and HttpFetch reports that as a
    // ccException.
    request.proxyPassword = "wrong";
    EXPECT_THAT([&] { HttpFetch(request); }, ::testing::ThrowsMessage<ccException>(HasSubstr("refused CONNECT")));
}

}  // namespace
}  // namespace korvex
