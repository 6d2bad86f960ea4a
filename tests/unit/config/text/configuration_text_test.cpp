/*
 * Tests the semicolon-separated configuration text. Writing a filled model and reading it into a
 * fresh one must give back the same model and the same text. The text opens with a version field
 * ("44" as written here) and then fixed groups, and ';' and '?' inside values are escaped. A
 * refused text must leave the target untouched, while older versions 40 and 43 read only the
 * fields they carry. class_with_saveload_config holds a received text until EnterImmediateMode
 * applies it and saves it to the store. Every model in a test is built on the fixture's own
 * TempSettingsStore.
 */
#include <gtest/gtest.h>

#include "base/Strings.h"
#include "config/text/ConfigurationText.h"
#include "config/model/Korvex_Configuration.h"
#include "config/text/class_with_saveload_config.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

using test::Differences;
using test::TempSettingsStore;

class SettingsText : public ::testing::Test {
protected:
    // Returns a model on the fixture's store with every key set by FillEveryKey, so comparisons
    // cover each field and not just defaults.
    Korvex_Configuration filled() {
        Korvex_Configuration model(temp.store());
        test::FillEveryKey(model);
        return model;
    }
    // All models in one test share this store; its product() view is read later to check that an
    // applied text reached the store.
    TempSettingsStore temp;
};

TEST_F(SettingsText, OutThenInReproducesTheModel) {
    const Korvex_Configuration source = filled();
    const std::string text = ConfigurationText(source);

    Korvex_Configuration target(temp.store());
    ASSERT_TRUE(ParseConfigurationText(text, target));
    // The result is compared twice: the parsed model must equal the source, and writing it again
    // must give the identical string, so writing is stable as well as reversible.
    EXPECT_EQ(Differences(target, source), std::vector<std::string>{});
    EXPECT_EQ(ConfigurationText(target), text);
}

TEST_F(SettingsText, StartsWithTheFixedGroups) {
    Korvex_Configuration model(temp.store());
    // The expected text below shows the escaping: "mail;host?" becomes "mail?shost?q" and "p;w"
    // becomes "p?sw", so no value can contain a bare separator.
    model.SMTP_Server = "mail;host?";
    model.Postmaster = "pm@corp.example";
    model.Domains = {"corp.example"};
    POP3_IMAP_Properties account;
    account.Server = "pop.example";
    account.Username = "u";
    account.Password = "p;w";
    model.Accounts = {account};
    model.Use_Dialup = true;
    const std::string text = ConfigurationText(model);
    // rfind with start position 0 returns 0 only when the text begins with the expected prefix; on
    // failure the first 160 characters are printed.
    EXPECT_EQ(text.rfind("44;mail?shost?q;25;pm@corp.example;1;corp.example;1;0;;0;pop.example;110;u;p?sw;180;"
                         "0;0;;0;0;;1;0;1;0;;;;;;;0;30;0;1;;;;0;0;0;1;0;",
                         0),
              0u)
        << text.substr(0, 160);
}

struct RefusedCase {
    const char* name;
    // Builds the text to refuse, usually from a good text written for a filled model; some cases
    // ignore it and return a fixed string.
    std::function<std::string(const std::string& good)> make;
};

class RefusedTexts : public SettingsText, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTexts, LeaveTheSettingsUnchanged) {
    const std::string good = ConfigurationText(filled());
    Korvex_Configuration model(temp.store());
    model.SMTP_Server = "before.example";
    // The copy taken before parsing shows that a refused parse changed no field at all, not even
    // the fields it read before giving up.
    const Korvex_Configuration before = model;
    EXPECT_FALSE(ParseConfigurationText(GetParam().make(good), model));
    EXPECT_EQ(Differences(model, before), std::vector<std::string>{});
}

// Each case is refused for one reason: an empty text, "45" in place of the first two characters,
// the first half of a good text, a count of 99999 with one field after it, 50,000 accounts with
// only 50,000 empty fields after them, or a good text padded past kMaxConfigurationText.
INSTANTIATE_TEST_SUITE_P(
    All, RefusedTexts,
    ::testing::Values(RefusedCase{"empty", [](const std::string&) { return std::string(); }},
                      RefusedCase{"version_45", [](const std::string& g) { return "45" + g.substr(2); }},
                      RefusedCase{"cut_short", [](const std::string& g) { return g.substr(0, g.size() / 2); }},
                      RefusedCase{"count_beyond_the_end",
                                  [](const std::string&) { return std::string("41;s;25;p;99999;a;"); }},
                      // 50,000 fields cannot hold 50,000 accounts of 30 fields each
                      RefusedCase{"account_count_the_rest_cannot_hold",
                                  [](const std::string&) { return "41;s;25;p;0;50000;" + std::string(50000, ';'); }},
                      RefusedCase{"longer_than_the_limit",
                                  [](const std::string& g) { return g + std::string(kMaxConfigurationText, 'x'); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsText, OlderVersionReadsOnlyItsGroups) {
    Korvex_Configuration model(temp.store());
    model.SpamSubjectTag = "[kept]";
    // A version 40 text sets the SMTP, schedule and dial-up fields it carries, and SpamSubjectTag,
    // which it does not carry, keeps "[kept]".
    ASSERT_TRUE(ParseConfigurationText("40;new.example;2525;pm@x.example;0;0;1;45;0;0;;;;0;0;0;5;0;", model));
    EXPECT_EQ(model.SMTP_Server, "new.example");
    EXPECT_EQ(model.SMTP_Port, 2525u);
    EXPECT_EQ(model.Schedule_Mode, 1u);
    EXPECT_EQ(model.Schedule_Waittime, 45u);
    EXPECT_EQ(model.DU_min_triger_when_active, 5u);
    EXPECT_EQ(model.SpamSubjectTag, "[kept]");
}

// A version 43 text (from a configuration program that knows no forwarding
// sign-in) lacks the Send\Out_SMTP_Auth_Method .. Out_SMTP_OAuth_Refresh_Token
// rows: everything else is read in its place, and those keep their values.
TEST_F(SettingsText, Version43KeepsTheForwardingSignIn) {
    // 4343 and "row44" mark the seven sign-in fields, so they can be found by value in the written
    // text and removed.
    Korvex_Configuration source = filled();
    source.Out_SMTP_Auth_Method = 4343;
    for (std::string* text : {&source.Out_SMTP_OAuth_Token_URL, &source.Out_SMTP_OAuth_Device_URL,
                              &source.Out_SMTP_OAuth_Client_ID, &source.Out_SMTP_OAuth_Client_Secret,
                              &source.Out_SMTP_OAuth_Scope, &source.Out_SMTP_OAuth_Refresh_Token})
        *text = "row44";
    std::string old;
    int dropped = 0;
    // Dropping every field equal to a marker rebuilds a version 43 text; the check that exactly 7
    // were dropped shows no other field of the filled model matched a marker.
    for (const std::string& field : Split(ConfigurationText(source), ';')) {
        if (field == "4343" || field == "row44") {
            ++dropped;
            continue;
        }
        old += field + ";";
    }
    ASSERT_EQ(dropped, 7);
    ASSERT_EQ(old.substr(0, 3), "44;");
    // The version field changes from "44" to "43" so the parser expects the shorter layout.
    old.replace(0, 2, "43");
    old.pop_back();  // the empty piece after the last separator

    Korvex_Configuration target(temp.store());
    // These target values must survive, because a version 43 text has no rows to overwrite them.
    target.Out_SMTP_OAuth_Refresh_Token = "kept";
    target.Out_SMTP_Auth_Method = 1;
    ASSERT_TRUE(ParseConfigurationText(old, target));
    EXPECT_EQ(target.Out_SMTP_OAuth_Refresh_Token, "kept");
    EXPECT_EQ(target.Out_SMTP_Auth_Method, 1u);
    // The expected model is the source with the sign-in fields set to the target's values,
    // including the empty OAuth strings the test expects of a fresh target.
    Korvex_Configuration expected = source;
    expected.Out_SMTP_Auth_Method = 1;
    expected.Out_SMTP_OAuth_Token_URL = expected.Out_SMTP_OAuth_Device_URL = expected.Out_SMTP_OAuth_Client_ID = "";
    expected.Out_SMTP_OAuth_Client_Secret = expected.Out_SMTP_OAuth_Scope = "";
    expected.Out_SMTP_OAuth_Refresh_Token = "kept";
    EXPECT_EQ(Differences(target, expected), std::vector<std::string>{});
}

TEST(ConfigurationChunks, CutsIntoPiecesOfAtMost200) {
    // 450 characters cut at 200 give pieces of 200, 200 and 50; an empty text gives no pieces
    // rather than one empty piece.
    const auto pieces = SplitIntoChunks(std::string(450, 'x'), 200);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 200u);
    EXPECT_EQ(pieces[1].size(), 200u);
    EXPECT_EQ(pieces[2].size(), 50u);
    EXPECT_TRUE(SplitIntoChunks("", 200).empty());
}

TEST_F(SettingsText, ReceivedTextWaitsUntilTheLoopIsIdle) {
    Korvex_Configuration model(temp.store());
    class_with_saveload_config transfer(model);
    Korvex_Configuration incoming = filled();
    transfer.chunks = SplitIntoChunks(ConfigurationText(incoming), class_with_saveload_config::kChunkLength);
    // Outside immediate mode the joined chunks are only held: the model's SMTP_Server is still
    // empty after the put.
    transfer.PutConfigurationChunk();

    EXPECT_TRUE(transfer.HasPendingText());
    EXPECT_EQ(model.SMTP_Server, "");
    // While it waits, the pending text is what the other side reads back.
    transfer.GetConfigurationChunks();
    std::string joined;
    for (const auto& c : transfer.chunks) joined += c;
    EXPECT_EQ(joined, ConfigurationText(incoming));

    // Entering immediate mode applies the held text, returns true in this case and clears it; the
    // model then equals the incoming one and the store holds its SMTP server.
    EXPECT_TRUE(transfer.EnterImmediateMode());
    EXPECT_FALSE(transfer.HasPendingText());
    EXPECT_EQ(Differences(model, incoming), std::vector<std::string>{});
    EXPECT_EQ(temp.product().ReadText("SMTP", "Server", ""), incoming.SMTP_Server) << "saved to the store";
}

TEST_F(SettingsText, ImmediateTextThatFailsChangesNothing) {
    Korvex_Configuration model(temp.store());
    model.SMTP_Server = "before.example";
    class_with_saveload_config transfer(model);
    // In immediate mode a put is parsed at once; this version 45 text is refused, so neither the
    // model nor the store key changes.
    transfer.EnterImmediateMode();
    transfer.chunks = {"45;x;"};
    transfer.PutConfigurationChunk();
    EXPECT_EQ(model.SMTP_Server, "before.example");
    EXPECT_FALSE(temp.store().KeyExists("HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvex"));
}

}  // namespace
}  // namespace korvex
