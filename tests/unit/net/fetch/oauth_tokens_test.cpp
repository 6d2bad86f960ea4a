// Access tokens of OAuth accounts: reused while they live, renewed before
// they run out, a rotated refresh token stored before use, a refused grant
// logged once and the account set aside until its settings change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/ccException.h"
#include "config/model/ListSettings.h"
#include "log/LogWriter.h"
#include "net/fetch/OAuthTokens.h"
#include "support/ScriptedFormPoster.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

// Two OAuth accounts that differ only in Username, with the one under test at index 1. A write to
// the wrong stored entry therefore shows up at index 0. The clock is the member now, which tests
// advance by hand, and poster scripts the token endpoint.
class TokenCache : public ::testing::Test {
protected:
    TokenCache() : model(settings.store()), cache([this] { return now; }, poster.Poster()) {
        POP3_IMAP_Properties account;
        account.Server = "imap.example";
        account.Username = "box@corp.example";
        account.Displayname = "Postfach Nord";
        account.Auth_Method = kAuthOAuth;
        account.OAuth_Token_URL = "https://idp.example/token";
        account.OAuth_Client_ID = "cid";
        account.OAuth_Refresh_Token = "r1";
        POP3_IMAP_Properties other = account;
        other.Username = "other@corp.example";
        model.Accounts = {other, account};
        // The accounts are also saved, so the cache has a stored entry to check and rewrite when a
        // refresh token rotates.
        SaveAccounts(settings.product(), model.Accounts);
    }
    // Returns a reference into model.Accounts, so edits to model.Accounts[1] are seen through
    // account().
    const POP3_IMAP_Properties& account() const { return model.Accounts[1]; }
    std::string storedRefreshToken() {
        // Reads the refresh token back from the saved settings rather than the model, which shows
        // what the cache actually stored.
        return LoadAccounts(settings.product(), "")[1].OAuth_Refresh_Token;
    }
    size_t posts() const { return poster.Requests().size(); }

    test::TempSettingsStore settings;
    Korvex_Configuration model;
    test::ScriptedFormPoster poster;
    std::time_t now = 1'000'000;
    OAuthTokenCache cache;
};

// The token lives 3600 s. At now + 3600 - kMinTokenLifetime exactly kMinTokenLifetime is left, so
// it is reused. One second later less is left, which triggers the second request and returns a2.
TEST_F(TokenCache, ReusesATokenWithAMinuteLeftAndRenewsItAfter) {
    poster.Answer(200, R"({"access_token":"a1","expires_in":3600})");
    poster.Answer(200, R"({"access_token":"a2","expires_in":3600})");
    EXPECT_EQ(cache.AccessToken(account(), model), "a1");
    ASSERT_EQ(posts(), 1u);
    EXPECT_EQ(poster.Requests()[0].url, "https://idp.example/token");
    EXPECT_EQ(poster.Requests()[0].Field("grant_type"), "refresh_token");
    EXPECT_EQ(poster.Requests()[0].Field("refresh_token"), "r1");

    now += 3600 - kMinTokenLifetime;
    EXPECT_EQ(cache.AccessToken(account(), model), "a1");
    EXPECT_EQ(posts(), 1u);
    now += 1;
    EXPECT_EQ(cache.AccessToken(account(), model), "a2");
    EXPECT_EQ(posts(), 2u);
}

// The rotated r2 is saved only into the entry at index 1. The next request sends r2 even though
// model still holds r1.
TEST_F(TokenCache, StoresARotatedRefreshTokenAndUsesItNext) {
    poster.Answer(200, R"({"access_token":"a1","refresh_token":"r2","expires_in":30})");
    poster.Answer(200, R"({"access_token":"a2","refresh_token":"r3","expires_in":30})");
    EXPECT_EQ(cache.AccessToken(account(), model), "a1");
    EXPECT_EQ(storedRefreshToken(), "r2");
    EXPECT_EQ(LoadAccounts(settings.product(), "")[0].OAuth_Refresh_Token, "r1") << "another account was changed";
    // 30 s is less than the minute a token must live: renewed at once, with
    // the rotated token although the loaded settings still hold r1.
    EXPECT_EQ(cache.AccessToken(account(), model), "a2");
    EXPECT_EQ(poster.Requests()[1].Field("refresh_token"), "r2");
    EXPECT_EQ(storedRefreshToken(), "r3");
}

TEST_F(TokenCache, RotatedTokenThatCannotBeStoredIsNotUsed) {
    // The admin signed in anew meanwhile: the stored account no longer holds r1.
    POP3_IMAP_Properties changed = account();
    // The stored entry now holds "fresh" instead of the r1 the cache will send.
    changed.OAuth_Refresh_Token = "fresh";
    SaveAccounts(settings.product(), {model.Accounts[0], changed});
    poster.Answer(200, R"({"access_token":"a1","refresh_token":"r2","expires_in":3600})");
    // The cache gets r2 but cannot store it over an entry that no longer holds r1, so it throws
    // rather than use a token it could not keep, and "fresh" survives.
    EXPECT_THROW(cache.AccessToken(account(), model), ccException);
    EXPECT_EQ(storedRefreshToken(), "fresh");
}

// A 400 with invalid_grant yields nullopt rather than an exception. One log line names the display
// name and the login command with 2, the account's place in the list.
TEST_F(TokenCache, RefusedGrantIsLoggedOnceAndSetsTheAccountAsideUntilItsSettingsChange) {
    poster.Answer(400, R"({"error":"invalid_grant","error_description":"revoked"})");
    EXPECT_EQ(cache.AccessToken(account(), model), std::nullopt);
    const auto backlog = Log().Backlog();
    ASSERT_FALSE(backlog.empty());
    EXPECT_THAT(backlog.back(), ::testing::HasSubstr("Postfach Nord"));
    EXPECT_THAT(backlog.back(), ::testing::HasSubstr("korvexctl account oauth-login 2"));

    // Three more calls send no request and add no further log line about the refusal.
    for (int cycle = 0; cycle < 3; ++cycle) EXPECT_EQ(cache.AccessToken(account(), model), std::nullopt);
    EXPECT_EQ(posts(), 1u);
    const auto after = Log().Backlog();
    EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& line) {
                  return line.find("Postfach Nord") != std::string::npos && line.find("invalid_grant") != std::string::npos;
              }),
              1);

    // A restart (a new cache) finds the refusal in the store and does not ask either.
    OAuthTokenCache restarted([this] { return now; }, poster.Poster());
    EXPECT_EQ(restarted.AccessToken(account(), model), std::nullopt);
    EXPECT_EQ(posts(), 1u);

    // Saving a new refresh token is the settings change that lifts the refusal, both for the
    // restarted cache and for the original one.
    model.Accounts[1].OAuth_Refresh_Token = "after-login";
    SaveAccounts(settings.product(), model.Accounts);
    poster.Answer(200, R"({"access_token":"a8","expires_in":3600})");
    EXPECT_EQ(restarted.AccessToken(account(), model), "a8");
    poster.Answer(200, R"({"access_token":"a9","expires_in":3600})");
    EXPECT_EQ(cache.AccessToken(account(), model), "a9");
    EXPECT_EQ(poster.Requests().back().Field("refresh_token"), "after-login");
}

// Each queued answer is used once. invalid_client and a 502 throw, but unlike invalid_grant they
// do not set the account aside, so the third call succeeds.
TEST_F(TokenCache, OtherFailuresAreTriedAgainNextTime) {
    poster.Answer(400, R"({"error":"invalid_client"})");
    poster.Answer(502, "<html>bad gateway</html>");
    poster.Answer(200, R"({"access_token":"a1","expires_in":3600})");
    EXPECT_THROW(cache.AccessToken(account(), model), ccException);
    EXPECT_THROW(cache.AccessToken(account(), model), ccException);
    EXPECT_EQ(cache.AccessToken(account(), model), "a1");
}

TEST_F(TokenCache, NoRefreshTokenNamesTheLoginCommand) {
    // The token is cleared only in the model. The cache throws before any request, and its message
    // names the login command.
    model.Accounts[1].OAuth_Refresh_Token.clear();
    try {
        cache.AccessToken(account(), model);
        FAIL() << "no error";
    } catch (const ccException& error) {
        EXPECT_THAT(error.Text(), ::testing::HasSubstr("korvexctl account oauth-login 2"));
    }
    EXPECT_EQ(posts(), 0u);
}

}  // namespace
}  // namespace korvex
