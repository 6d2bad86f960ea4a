// korvexctl doctor without servers: each broken setting gives its finding
// with what to do; a sound configuration gives none that fails.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "config/model/Korvex_Configuration.h"
#include "service/ctl/SetupDoctor.h"
#include "support/TempFolder.h"

namespace korvex {
namespace {

// A configuration that passes every check that needs no server.
Korvex_Configuration soundConfig(const std::string& folder) {
    Korvex_Configuration config;
    config.ResetToDefaults(folder);
    config.Postmaster = "postmaster@corp.example";
    config.Domains = {"corp.example"};
    // One account with a server and a user, so the mailboxes check finds an active account.
    POP3_IMAP_Properties account;
    account.Server = "pop.example";
    account.Username = "alice";
    config.Accounts = {account};
    return config;
}

// network = false keeps every check offline. The optional user becomes the service user.
std::vector<DoctorFinding> runOffline(const Korvex_Configuration& config, std::string user = "") {
    DoctorOptions options;
    options.network = false;
    options.serviceUser = std::move(user);
    return SetupDoctor(config, options).Run();
}

// One formatted finding per line, for failure messages and substring searches.
std::string allLines(const std::vector<DoctorFinding>& findings) {
    std::string text;
    for (const auto& f : findings) text += FormatFinding(f) + "\n";
    return text;
}

// The PATH without nmcli for the lifetime of the object.
class EmptyPath {
public:
    // Keeps the old PATH, or "" when it is unset, and points PATH at the given folder. The
    // destructor puts the saved value back.
    explicit EmptyPath(const std::string& folder) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", folder.c_str(), 1);
    }
    ~EmptyPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

// One broken setting and the finding it must cause: the check, its level, and a piece of its
// formatted line.
struct BrokenCase {
    const char* name;
    std::function<void(Korvex_Configuration&, const test::TempFolder&)> breakIt;
    FindingLevel level;
    const char* check;
    const char* wantText;  // in the finding's line, with what to do
};

class DoctorOffline : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(DoctorOffline, NamesTheFaultAndWhatToDo) {
    const BrokenCase& c = GetParam();
    test::TempFolder folder;
    Korvex_Configuration config = soundConfig(folder.str());
    c.breakIt(config, folder);
    // Set after breakIt and before the run. The temporary folder holds no nmcli.
    EmptyPath path(folder.str());  // no nmcli
    const auto findings = runOffline(config);
    const DoctorFinding* hit = nullptr;
    for (const auto& f : findings)
        if (f.check == c.check && f.level == c.level) hit = &f;
    ASSERT_NE(hit, nullptr) << "no " << c.check << " finding of the wanted level in:\n" << allLines(findings);
    EXPECT_NE(FormatFinding(*hit).find(c.wantText), std::string::npos) << FormatFinding(*hit);
    if (c.level != FindingLevel::Ok) EXPECT_FALSE(hit->todo.empty()) << "finding without advice";
    EXPECT_EQ(NothingWrong(findings), c.level != FindingLevel::Problem) << allLines(findings);
}

// A Postmaster of " " counts as empty. A Min_Free_MB of 4000000000 is more than any disk has free.
// A server starting with "!" leaves no active account. EngineWithDatabase puts one daily.cld file
// under Korvex_AV_Files/daily in the program folder, and the finding counts 1 file.
INSTANTIATE_TEST_SUITE_P(
    All, DoctorOffline,
    ::testing::Values(
        BrokenCase{"EmptyPostmaster", [](auto& c, auto&) { c.Postmaster = " "; }, FindingLevel::Problem, "postmaster",
                   "korvexctl set SMTP Postmaster"},
        BrokenCase{"PostmasterNotAnAddress", [](auto& c, auto&) { c.Postmaster = "postmaster"; },
                   FindingLevel::Problem, "postmaster", "is not a mail address"},
        BrokenCase{"NoLocalDomain", [](auto& c, auto&) { c.Domains.clear(); }, FindingLevel::Problem,
                   "local domains", "korvexctl domain add"},
        BrokenCase{"MissingFolder", [](auto& c, auto& f) { c.ProgramFolder = (f / "gone/").string(); },
                   FindingLevel::Problem, "program folder", "does not exist -- install -d"},
        BrokenCase{"TooLittleDisk", [](auto& c, auto&) { c.Min_Free_MB = 4000000000u; }, FindingLevel::Problem,
                   "disk space", "downloads are stopped"},
        BrokenCase{"TinySmtpTimeout", [](auto& c, auto&) { c.SMTP_Timeout = 2; }, FindingLevel::Warning,
                   "time-outs", "SMTP Timeout is 2 s"},
        BrokenCase{"HugeMailboxTimeout", [](auto& c, auto&) { c.Accounts[0].Timeout = 86400; },
                   FindingLevel::Warning, "time-outs", "POP3/1 Timeout is 86400 s"},
        BrokenCase{"DialUpWithoutNmcli", [](auto& c, auto&) { c.Use_Dialup = true; }, FindingLevel::Problem,
                   "dial-up", "nmcli is not on the PATH"},
        BrokenCase{"ScannerMissing",
                   [](auto& c, auto& f) {
                       // With Enable_Antivirus 1, the scanner check looks at Scanner_EXE, which
                       // here names a file that does not exist.
                       c.Enable_Antivirus = 1;
                       c.Scanner_EXE = (f / "noscan").string();
                   },
                   FindingLevel::Problem, "virus scanner", "Scanner_EXE"},
        BrokenCase{"EngineWithoutDatabase", [](auto& c, auto&) { c.Enable_Antivirus = 2; }, FindingLevel::Problem,
                   "virus engine", "no signature database in"},
        BrokenCase{"EngineWithDatabase",
                   [](auto& c, auto& f) {
                       // With Enable_Antivirus 2, the engine check looks for signature files in
                       // the program folder.
                       c.Enable_Antivirus = 2;
                       std::filesystem::create_directories(f / "Korvex_AV_Files" / "daily");
                       test::WriteFileText(f / "Korvex_AV_Files" / "daily" / "daily.cld", "x");
                   },
                   FindingLevel::Ok, "virus engine", "1 signature database files"},
        BrokenCase{"NoAccount", [](auto& c, auto&) { c.Accounts[0].Server = "!pop.example"; }, FindingLevel::Warning,
                   "mailboxes", "no active mailbox account"}),
    [](const auto& info) { return std::string(info.param.name); });

// Warnings are allowed, but no finding may be a Problem.
TEST(DoctorOfflineSound, SoundConfigurationHasNothingWrong) {
    test::TempFolder folder;
    const auto findings = runOffline(soundConfig(folder.str()));
    for (const auto& f : findings) EXPECT_NE(f.level, FindingLevel::Problem) << FormatFinding(f);
    EXPECT_TRUE(NothingWrong(findings));
}

// The folder belongs to its creator with mode 0700: no other user may write it.
TEST(DoctorServiceUser, FolderOfAnotherUserIsNotWritableForTheService) {
    // Skipped when there is no user nobody, or when the test already runs as nobody.
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || nobody->pw_uid == ::geteuid()) GTEST_SKIP() << "needs a user nobody other than us";
    test::TempFolder folder;
    ::chmod(folder.str().c_str(), 0700);
    // The expected line shows the format: level, check, folder and user, then "--" and the command
    // to run.
    const auto findings = runOffline(soundConfig(folder.str()), "nobody");
    const std::string lines = allLines(findings);
    EXPECT_NE(lines.find("PROBLEM program folder: " + folder.str() + " is not writable by nobody -- chown -R nobody"),
              std::string::npos)
        << lines;
    EXPECT_FALSE(NothingWrong(findings));
}

TEST(DoctorServiceUser, UnknownServiceUserIsAProblem) {
    test::TempFolder folder;
    // A service user who does not exist is reported, with useradd as the advice.
    const std::string lines = allLines(runOffline(soundConfig(folder.str()), "no-such-user-korvex"));
    EXPECT_NE(lines.find("the service user 'no-such-user-korvex' does not exist -- create it: useradd"),
              std::string::npos)
        << lines;
}

// A file root left in a folder the service owns would stop the service later.
TEST(DoctorServiceUser, FileTheServiceCannotWriteIsNamed) {
    // Only root can give the folder to nobody while leaving a file in it that nobody cannot write.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    test::TempFolder folder;
    ASSERT_EQ(::chown(folder.str().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    test::WriteFileText(folder / "registry.db", "x");
    ::chmod((folder / "registry.db").c_str(), 0644);  // root's, not writable by nobody
    const std::string lines = allLines(runOffline(soundConfig(folder.str()), "nobody"));
    // The finding counts the unwritable entries and names them in brackets.
    EXPECT_NE(lines.find("1 entries in " + folder.str() + " are not writable by nobody (registry.db)"),
              std::string::npos)
        << lines;
}

}  // namespace
}  // namespace korvex
