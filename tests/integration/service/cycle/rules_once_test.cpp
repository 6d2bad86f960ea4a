// Distribution rules and the VENTARO lists in whole cycles against the test
// Dovecot and a private SMTP sink: the rules through the daemon's own
// "-once" run, the VENTARO lists through in-process cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/lists/FileLists.h"
#include "support/ChildProcess.h"
#include "support/CycleTestSupport.h"
#include "support/DownloadTestSupport.h"

namespace korvex {
namespace {

using test::CycleBench;
using test::CycleMail;
using test::MailboxProtocol;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kUser = "alice";

// Builds a rule with one subject condition. The action code goes in THEN, and the target defaults
// to "" for actions that take none, such as delete.
DisRule subjectRule(const char* name, const std::string& subject, uint32_t then, const char* target = "") {
    DisRule rule;
    rule.Name = name;
    DisRuleIF condition;
    condition.IFtype = IfSubject;
    condition.IF_Parameter = subject;
    rule.conditions = {condition};
    rule.THEN = then;
    rule.THEN_Parameter = target;
    return rule;
}

// The sink is a member, so it is listening, and its port is known, before SetUp points the bench
// at it.
class RulesInCycles : public test::TestServersTest {
protected:
    void SetUp() override {
        test::TestServersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lease = std::make_unique<test::MailboxLease>(kUser);
        test::ClearMailbox(Env(), kUser);
        bench = std::make_unique<CycleBench>();
        bench->AddAccount(kUser, MailboxProtocol::Pop3);
        bench->UseLocalServer("127.0.0.1", sink.port());
    }
    void TearDown() override { bench.reset(); }

    std::unique_ptr<test::MailboxLease> lease;
    test::SmtpSinkProcess sink;
    std::unique_ptr<CycleBench> bench;
};

TEST_F(RulesInCycles, OnceRunRedirectsOneMailDeletesAnotherAndLogsBoth) {
    // The rule parameters below match the subjects of the first and second mail, as the assertions
    // on written[0] and written[1] show; the third mail matches no rule.
    const auto written = bench->Write({{kUser, "", "anna@corp.example", "", {}},
                                       {kUser, "", "anna@corp.example", "", {}},
                                       {kUser, "", "anna@corp.example", "", {}}});
    bench->app->Rules = {subjectRule("orders", "Cycle mail 1 #", ThenRedirect, "desk@corp.example"),
                         subjectRule("junk", "Cycle mail 2 #", ThenDelete)};
    // The configuration is saved because the separate "-once" process reads it, not the in-process
    // app.
    bench->app->SaveConfiguration(kProductKey);

    ::setenv("KORVEX_HOME", bench->folder.str().c_str(), 1);
    ::setenv("KORVEX_REGISTRY", (bench->folder / "registry.db").c_str(), 1);
    // The environment variables point the daemon at the bench folder and its registry file, and
    // they are removed again right after the run.
    const test::CommandResult run = test::RunCommand({std::string(KORVEX_BUILD_DIR) + "/KorvexSrv", "-once"});
    ::unsetenv("KORVEX_HOME");
    ::unsetenv("KORVEX_REGISTRY");
    ASSERT_EQ(run.exitCode, 0) << run.output;

    const auto got = sink.Messages();
    // Two messages arrive: the redirected one and the untouched one. The deleted mail never
    // reaches the sink.
    ASSERT_EQ(got.size(), 2u) << bench->LogText();
    const auto* redirected = test::FindDelivered(got, "Message-ID: " + written[0].manifest.messageId + "\r\n");
    ASSERT_NE(redirected, nullptr);
    EXPECT_THAT(redirected->rcptTos, ElementsAre("desk@corp.example"));
    // A redirect adds a header naming the new target.
    EXPECT_THAT(redirected->data, HasSubstr("X-KORVEX-TARGETADDRESS: desk@corp.example\r\n"));
    EXPECT_EQ(test::CountDelivered(got, written[1].manifest.messageId), 0u) << "deleted by the rule";
    const auto* untouched = test::FindDelivered(got, "Message-ID: " + written[2].manifest.messageId + "\r\n");
    ASSERT_NE(untouched, nullptr);
    EXPECT_THAT(untouched->rcptTos, ElementsAre("anna@corp.example"));

    const std::string log = bench->LogText();
    EXPECT_THAT(log, HasSubstr("Betreff: " + written[0].manifest.subject));
    EXPECT_THAT(log, HasSubstr("Regel 'orders' bewirkte eine Umleitung der Email an desk@corp.example."));
    EXPECT_THAT(log, HasSubstr("Betreff: " + written[1].manifest.subject));
    EXPECT_THAT(log, HasSubstr("Regel 'junk' bewirkte die Löschung der Email."));
    // Deleting by rule removes the queued file as well as skipping delivery.
    EXPECT_THAT(bench->MessageFiles(), IsEmpty()) << "the deleted mail's file is gone too";
    EXPECT_EQ(test::MessagesOnServer(kUser), 0u);
}

TEST_F(RulesInCycles, VentaroListsMapRecipientsAndABadListSendsTheWarningMail) {
    bench->app->VENTARO_enable = true;
    bench->app->VENTARO_notification_email = "ventaro@corp.example";
    bench->app->VENTARO_prefix_case_2 = "fwd.";
    test::WriteFileText(bench->folder / kVentaroRulesFile, "@sender.example;not an address\r\n");
    ASSERT_TRUE(bench->Start());
    bench->Cycle();
    auto got = sink.Messages();
    // No mail was written, so the only message is the load-failure warning, sent to the
    // postmaster.
    ASSERT_EQ(got.size(), 1u) << bench->LogText();
    EXPECT_THAT(got[0].rcptTos, ElementsAre(CycleBench::kPostmaster));
    EXPECT_THAT(got[0].data, HasSubstr("Subject: WARNING: Fehler beim Laden des Ventaro Datenfiles [Server: "));
    EXPECT_THAT(got[0].data, HasSubstr("Beim Laden des rules.txt Datenfiles trat dieser Fehler auf: VENTARO: Fehler in "
                                       "rules.txt bei Mailadresse in Zeile 1.."));

    // The UTF-8 BOM and the capitalised domain are accepted: the list now loads, and it matches
    // mail from sender.example.
    test::WriteFileText(bench->folder / kVentaroRulesFile, "\xEF\xBB\xBF@Sender.example\r\n");
    const auto written = bench->Write({{kUser, "", "anna@corp.example", "", {}}});
    bench->Cycle();
    got = sink.Messages();
    ASSERT_EQ(got.size(), 2u) << bench->LogText();
    // The list maps anna to the prefixed address; the original and the rule recipients are
    // recorded in the X-IC headers checked below.
    EXPECT_THAT(got[1].rcptTos, ElementsAre("fwd.anna@corp.example"));
    EXPECT_THAT(got[1].data, HasSubstr("X-IC-OriginalTo: anna@corp.example\r\n"));
    EXPECT_THAT(got[1].data, HasSubstr("X-IC-RuleRecipients: fwd.anna@corp.example\r\n"));
    EXPECT_THAT(got[1].data, HasSubstr("X-IC-TransferedToSMTP: 127.0.0.1\r\n"));
}

}  // namespace
}  // namespace korvex
