// The forwarding's OAuth login in the token cache: its rotated refresh token
// written to section Send (scrambled) before use, a refused grant logged once
// with the command that signs the forwarding in again, and no further asking
// - also after a restart - until its settings change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "config/model/Scramble.h"
#include "config/model/SettingKeys.h"
#include "config/store/ccRegistry_Key.h"
#include "log/LogWriter.h"
#include "net/forward/SmarthostLogin.h"
#include "support/ScriptedFormPoster.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

class SmarthostTokens : public ::testing::Test {
protected:
    SmarthostTokens() : model(settings.store()), cache([this] { return now; }, poster.Poster()) {
        model.Out_SMTP_Server = "smtp.corp.example";
        model.Out_SMTP_Username = "sender@corp.example";
        model.Out_SMTP_Auth_Method = kAuthOAuth;
        model.Out_SMTP_OAuth_Token_URL = "https://idp.example/token";
        model.Out_SMTP_OAuth_Client_ID = "cid";
        model.Out_SMTP_OAuth_Refresh_Token = "r1";
        save();
    }
    void save() {
        ccRegistry_Key section = settings.product().CreateSection("Send");
        for (const SettingKey& key : SettingKeys())
            if (key.section == "Send") SaveSettingKey(key, section, model);
    }
    std::string storedRefreshToken() {
        Korvex_Configuration loaded(settings.store());
        ccRegistry_Key section = settings.product().Section("Send");
        LoadSettingKey(*FindSettingKey("Send", "Out_SMTP_OAuth_Refresh_Token"), section, loaded);
        return loaded.Out_SMTP_OAuth_Refresh_Token;
    }
    std::optional<std::string> token(OAuthTokenCache& from) { return from.AccessToken(SmarthostLogin(model)); }

    test::TempSettingsStore settings;
    Korvex_Configuration model;
    test::ScriptedFormPoster poster;
    std::time_t now = 1'000'000;
    OAuthTokenCache cache;
};

TEST_F(SmarthostTokens, RotatedRefreshTokenIsStoredScrambledAndUsedNext) {
    poster.Answer(200, R"({"access_token":"a1","refresh_token":"r2","expires_in":30})");
    poster.Answer(200, R"({"access_token":"a2","expires_in":3600})");
    EXPECT_EQ(token(cache), "a1");
    EXPECT_EQ(storedRefreshToken(), "r2");
    EXPECT_EQ(settings.product().ReadNumber("Send", "Out_SMTP_OAuth_Refresh_Token_is_encrypted", 0), kPasswordScrambleV3);
    EXPECT_NE(settings.product().ReadText("Send", "Out_SMTP_OAuth_Refresh_Token", ""), "r2");
    // 30 s is less than the minute a token must live: renewed at once with
    // the rotated token, although the loaded settings still hold r1.
    EXPECT_EQ(token(cache), "a2");
    ASSERT_EQ(poster.Requests().size(), 2u);
    EXPECT_EQ(poster.Requests()[1].Field("refresh_token"), "r2");
}

TEST_F(SmarthostTokens, RefusedGrantIsLoggedOnceAndNotAskedAgainUntilTheSettingsChange) {
    poster.Answer(400, R"({"error":"invalid_grant"})");
    EXPECT_EQ(token(cache), std::nullopt);
    for (int offer = 0; offer < 3; ++offer) EXPECT_EQ(token(cache), std::nullopt);
    OAuthTokenCache restarted([this] { return now; }, poster.Poster());
    EXPECT_EQ(token(restarted), std::nullopt);
    EXPECT_EQ(poster.Requests().size(), 1u);
    const auto log = Log().Backlog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.find("smtp.corp.example abgelehnt (invalid_grant)") != std::string::npos &&
                                       line.find("korvexctl send oauth-login") != std::string::npos;
                            }),
              1);

    model.Out_SMTP_OAuth_Refresh_Token = "after-login";
    save();
    poster.Answer(200, R"({"access_token":"a9","expires_in":3600})");
    EXPECT_EQ(token(restarted), "a9");
    EXPECT_EQ(poster.Requests().back().Field("refresh_token"), "after-login");
}

}  // namespace
}  // namespace korvex
