// OAuth mailboxes against the test Dovecot, whose oauth2 passdb checks every
// bearer token with the test OAuth server (tests/support/oauth_server.py):
// the token is renewed over HTTPS before the connection, a rotated refresh
// token lands in the settings store, a revoked grant sets the account aside,
// and neither token ever reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "config/model/ListSettings.h"
#include "config/store/ProductKey.h"
#include "log/LogWriter.h"
#include "net/fetch/OAuthTokens.h"
#include "net/oauth/HttpsPost.h"
#include "support/DownloadTestSupport.h"
#include "support/TestServers.h"

namespace korvex {
namespace {

using test::DownloadBench;
using test::TestEnv;

// The mailbox the test Dovecot checks bearer tokens for.
constexpr const char* kUser = "dave";

// A control request to the test OAuth server; its JSON answer.
nlohmann::json control(const std::string& path, FormFields form) {
    const TestEnv& env = TestEnv::Get();
    const HttpsReply reply = HttpsPostForm(env.Value("OAUTH_URL") + path, form, {env.caFile(), 10});
    return nlohmann::json::parse(reply.body);
}

// A line counts once however often the text appears in it.
size_t countLines(const std::string& file, const std::string& text) {
    std::ifstream in(file);
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
    return count;
}

// imap picks IMAPS over POP3S; both cases use TLS.
struct Protocol {
    const char* name;
    bool imap;
};

class OAuthDovecot : public test::TestServersTest, public ::testing::WithParamInterface<Protocol> {
protected:
    // Tests are skipped when the test servers run without the OAuth server. The client id joins
    // the protocol and the process id, for example fetch-pop3s-4242, so server-side counters and
    // tokens belong to this run only. The account has an empty password and an initial refresh
    // token. It is saved to the store so that storedRefreshToken can read back what the download
    // rewrites.
    void SetUp() override {
        test::TestServersTest::SetUp();
        if (IsSkipped()) return;
        if (Env().Value("OAUTH_URL").empty()) GTEST_SKIP() << "test servers without the OAuth server";
        test::ClearMailbox(Env(), kUser);
        client = std::string("fetch-") + GetParam().name + "-" + std::to_string(::getpid());
        bench.configuration.CA_File = Env().caFile();
        POP3_IMAP_Properties a = DownloadBench::Account(kUser, "", GetParam().imap ? Env().imapsPort() : Env().pop3sPort(),
                                                        GetParam().imap, Env().tlsName());
        a.SSL = true;
        a.Displayname = std::string("OAuth-Postfach-") + GetParam().name;
        a.Auth_Method = kAuthOAuth;
        a.OAuth_Token_URL = Env().Value("OAUTH_URL") + "/token";
        a.OAuth_Client_ID = client;
        a.OAuth_Refresh_Token = "rt-initial-" + client;
        bench.configuration.Accounts = {a};
        SaveAccounts(ProductKey(bench.files.store(), kProductKey), bench.configuration.Accounts);
        // The token cache is a fixture member, so every Download in one test shares it.
        bench.tokens = &cache;
    }
    // The account as saved in SetUp; the download may change its refresh token in the store.
    const POP3_IMAP_Properties& account() { return bench.configuration.Accounts[0]; }
    // Reads the accounts back from the store, so the result is what persisted and not the
    // in-memory copy.
    std::string storedRefreshToken() {
        return LoadAccounts(ProductKey(bench.files.store(), kProductKey), "")[0].OAuth_Refresh_Token;
    }
    // Server-side counters for this client only, such as refreshes and the current refresh_token.
    nlohmann::json stats() { return control("/admin/stats", {{"client_id", client}}); }

    std::string client;
    OAuthTokenCache cache;
    DownloadBench bench;
    test::MailboxLease lease{kUser};
};

TEST_P(OAuthDovecot, RenewedTokenFetchesTheMailAndTheRotatedRefreshTokenIsStored) {
    const std::string access = "at-fixed-" + client;
    // 30 s to live is less than the minute we ask for: every call renews it.
    control("/admin/client", {{"client_id", client}, {"user", kUser}, {"refresh_token", account().OAuth_Refresh_Token},
                              {"rotate", "1"}, {"lifetime", "30"}, {"access_token", access}});
    test::FillMailbox(Env(), kUser, {.count = 2});
    bench.Download(account());
    EXPECT_EQ(bench.MessageFiles().size(), 2u);
    nlohmann::json now = stats();
    // One download made exactly one renewal, and the rotated refresh token reached the store.
    EXPECT_EQ(now["refreshes"], 1);
    const std::string firstRotated = now["refresh_token"];
    EXPECT_EQ(storedRefreshToken(), firstRotated);

    test::FillMailbox(Env(), kUser, {.count = 1});
    bench.Download(account());
    EXPECT_EQ(bench.MessageFiles().size(), 3u);
    now = stats();
    // A second renewal shows the cached 30 s token was not reused, and the stored refresh token
    // moves on to the newest one.
    EXPECT_EQ(now["refreshes"], 2) << "an access token with 30 s left was used again";
    EXPECT_NE(now["refresh_token"], firstRotated);
    EXPECT_EQ(storedRefreshToken(), now["refresh_token"]);

    // Dovecot's own log shows the login used OAUTHBEARER for dave.
    EXPECT_GE(countLines(Env().dovecotLog(), "user=<dave>, method=OAUTHBEARER"), 1u);
    // No log line may contain the access token, any rotated refresh token or the initial one.
    for (const std::string& line : Log().Backlog()) {
        EXPECT_EQ(line.find(access), std::string::npos) << line;
        EXPECT_EQ(line.find(firstRotated), std::string::npos) << line;
        EXPECT_EQ(line.find("rt-initial-"), std::string::npos) << line;
    }
}

TEST_P(OAuthDovecot, RevokedGrantIsLoggedOnceAndTheAccountSetAside) {
    // After the revoke, the token endpoint is expected to refuse this client's grant.
    control("/admin/client", {{"client_id", client}, {"user", kUser}, {"refresh_token", account().OAuth_Refresh_Token}});
    control("/admin/revoke", {{"client_id", client}});
    test::FillMailbox(Env(), kUser, {.count = 1});
    // Three cycles check that the refusal is remembered, not retried.
    for (int cycle = 0; cycle < 3; ++cycle) bench.Download(account());
    EXPECT_TRUE(bench.MessageFiles().empty());
    // Only the first cycle asked the token endpoint; the later ones skipped the account.
    EXPECT_EQ(stats()["refreshes"], 1) << "a refused grant was asked again";
    const auto backlog = Log().Backlog();
    // The one expected line names the account's display name, the invalid_grant refusal and the
    // korvexctl command to log in again.
    const std::string refused = account().Displayname + " abgelehnt (invalid_grant)";
    EXPECT_EQ(std::count_if(backlog.begin(), backlog.end(),
                            [&refused](const std::string& line) {
                                return line.find(refused) != std::string::npos &&
                                       line.find("korvexctl account oauth-login 1") != std::string::npos;
                            }),
              1);
}

TEST_P(OAuthDovecot, TokenTheServerDoesNotKnowIsRefusedByDovecot) {
    // The token endpoint answers, but with a token the introspection denies:
    // the server's refusal ends the call like a wrong password.
    control("/admin/client", {{"client_id", client}, {"user", "somebody-else"}, {"refresh_token", account().OAuth_Refresh_Token}});
    test::FillMailbox(Env(), kUser, {.count = 1});
    bench.Download(account());
    EXPECT_TRUE(bench.MessageFiles().empty());
    // The refusal is logged as a password refusal.
    EXPECT_TRUE(test::LoggedRecently("Passwort wurde von POP3 Host nicht anerkannt", 30));
}

// One case per TLS protocol; the name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(All, OAuthDovecot, ::testing::Values(Protocol{"pop3s", false}, Protocol{"imaps", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
