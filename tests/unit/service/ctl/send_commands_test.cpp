// korvexctl send oauth: a preset fills the provider's SMTP server, port,
// STARTTLS and sending scope, explicit options win, the client secret comes
// from standard input and is stored scrambled (scheme 3), an earlier refresh
// token is cleared, and what is missing is a usage error that changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "config/model/Korvex_Configuration.h"
#include "config/model/Scramble.h"
#include "service/ctl/SettingsCommands.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

// One call of RunSendCommand. The expected server, port and scope are checked only when exitCode
// is 0.
struct SendCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* server;  // Send\Out_SMTP_Server afterwards ("" when unchanged)
    unsigned port;
    const char* scope;
};

// Exit code 2 is a usage error. The explicit --server and --port win over the preset, but the
// preset's scope stays. --client-secret takes no value, because the secret is read from standard
// input. The Custom case expects port 8025 without being given --port.
const SendCase kSendCases[] = {
    {"BusinessCloud", {"oauth", "business-cloud", "--user", "out@corp.example", "--client-id", "cid"}, 0,
     "smtp.office365.com", 587, "https://outlook.office.com/SMTP.Send offline_access"},
    {"MailCloud", {"oauth", "mail-cloud", "--user", "out@corp.example", "--client-id", "cid"}, 0, "smtp.gmail.com", 587,
     "https://mail.google.com/"},
    {"PresetWithItsOwnServer",
     {"oauth", "mail-cloud", "--user", "u", "--client-id", "c", "--server", "relay.corp.example", "--port", "2525"}, 0,
     "relay.corp.example", 2525, "https://mail.google.com/"},
    {"Custom",
     {"oauth", "custom", "--token-url", "https://idp.example/token", "--scope", "smtp offline", "--user", "u",
      "--client-id", "c", "--server", "smtp.idp.example", "--client-secret"},
     0, "smtp.idp.example", 8025, "smtp offline"},
    {"NoClientId", {"oauth", "business-cloud", "--user", "u"}, 2, "", 0, ""},
    {"NoUser", {"oauth", "business-cloud", "--client-id", "c"}, 2, "", 0, ""},
    {"UnknownPreset", {"oauth", "cloud9", "--user", "u", "--client-id", "c"}, 2, "", 0, ""},
    {"CustomWithoutServer",
     {"oauth", "custom", "--token-url", "https://idp.example/token", "--user", "u", "--client-id", "c"}, 2, "", 0, ""},
};

class SendOAuth : public ::testing::TestWithParam<SendCase> {};

// Before the send command runs, TLS is set to 0 and a refresh token is stored. These values show
// whether the command changed them or left them alone.
TEST_P(SendOAuth, SetsUpTheForwardingOrChangesNothing) {
    const SendCase& c = GetParam();
    test::TempSettingsStore temp;
    ProductKey product = temp.product();
    product.WriteNumber("Send", "Out_SMTP_TLS", 0);
    std::ostringstream out, err;
    std::istringstream earlierLogin("old-login\n");
    // RunPasswordCommand reads the token from its input stream. Asserting 0 makes sure the earlier
    // login really exists.
    ASSERT_EQ(RunPasswordCommand(temp.store(), {"Send", "Out_SMTP_OAuth_Refresh_Token"}, earlierLogin, out, err), 0);
    std::istringstream in("Summer2024secret\n");
    // Clears the output left by the password command, so the later checks see only the send
    // command's output.
    out.str("");
    EXPECT_EQ(RunSendCommand(temp.store(), c.args, in, out, err), c.exitCode) << err.str();

    // The settings are reloaded with writeBack off, so loading writes no defaults back and only
    // what the command stored is checked.
    Korvex_Configuration after(temp.store());
    Korvex_Configuration::LoadOptions load;
    load.programFolder = temp.folder().string();
    load.writeBack = false;
    after.LoadConfiguration(kProductKey, load);
    // On any usage error, nothing may have changed: the authentication method is still 0, the old
    // token is still there, and TLS is still off.
    if (c.exitCode != 0) {
        EXPECT_EQ(after.Out_SMTP_Auth_Method, 0u);
        EXPECT_EQ(after.Out_SMTP_OAuth_Refresh_Token, "old-login");
        EXPECT_EQ(after.Out_SMTP_TLS, 0u);
        return;
    }
    EXPECT_EQ(after.Out_SMTP_Server, c.server);
    EXPECT_EQ(after.Out_SMTP_Port, c.port);
    EXPECT_EQ(after.Out_SMTP_OAuth_Scope, c.scope);
    EXPECT_EQ(after.Out_SMTP_TLS, 1u) << "the token goes only over TLS";
    EXPECT_TRUE(after.Out_SMTP_needs_Auth);
    EXPECT_EQ(after.Out_SMTP_Auth_Method, 1u);
    EXPECT_EQ(after.Out_SMTP_OAuth_Refresh_Token, "") << "a new setup needs its own login";
    EXPECT_THAT(out.str(), ::testing::HasSubstr("korvexctl send oauth-login"));
    // A client secret is expected only when --client-secret was given. Otherwise the line on
    // standard input is ignored and the secret stays empty.
    const bool secret = std::find(c.args.begin(), c.args.end(), "--client-secret") != c.args.end();
    EXPECT_EQ(after.Out_SMTP_OAuth_Client_Secret, secret ? "Summer2024secret" : "");
    if (secret) {
        // Underneath the clear secret the model returns, the store holds the scheme 3 flag and the
        // ScrambleV3Encode text. The printed output never contains the secret.
        EXPECT_EQ(product.ReadNumber("Send", "Out_SMTP_OAuth_Client_Secret_is_encrypted", 0), kPasswordScrambleV3);
        EXPECT_EQ(product.ReadText("Send", "Out_SMTP_OAuth_Client_Secret", ""), ScrambleV3Encode("Summer2024secret"));
        EXPECT_EQ(out.str().find("Summer2024secret"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(All, SendOAuth, ::testing::ValuesIn(kSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
