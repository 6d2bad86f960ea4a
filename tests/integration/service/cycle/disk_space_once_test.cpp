// The program folder on a small tmpfs, driven by "KorvexSrv -once" runs
// against the test Dovecot and a private SMTP sink: a download that would
// not fit stops (or is cut short by the full disk), what is queued is still
// delivered, the run exits non-zero, and once space returns every mail
// arrives exactly once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/ChildProcess.h"
#include "support/CycleTestSupport.h"
#include "support/DownloadTestSupport.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using test::CycleBench;
using test::MailboxProtocol;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUser = "alice";

// A tmpfs of a given size on a fresh folder under /tmp, unmounted and removed
// at the end. problem() says why it could not be mounted (no privilege).
class TmpfsMount {
public:
    explicit TmpfsMount(int megabytes) {
        char name[] = "/tmp/korvex-tmpfs-XXXXXX";
        if (!::mkdtemp(name)) {
            problem_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        path_ = name;
        if (::mount("tmpfs", name, "tmpfs", MS_NOSUID | MS_NODEV, options(megabytes).c_str()) != 0) {
            problem_ = "mount -t tmpfs " + path_ + ": " + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~TmpfsMount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty()) ::rmdir(path_.c_str());
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // "mount -o remount,size=...": the space returns with the files in place.
    bool Resize(int megabytes) {
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                       options(megabytes).c_str()) == 0;
    }
    const std::string& path() const { return path_; }
    const std::string& problem() const { return problem_; }

private:
    static std::string options(int megabytes) { return "size=" + std::to_string(megabytes) + "m,mode=0700"; }

    std::string path_;
    std::string problem_;
    bool mounted_ = false;
};

struct SpaceCase {
    const char* name;
    uint32_t minFreeMB;
    int mails;
    int bytes;           // size of each mail
    bool stoppedByCheck;  // the free-space check stops the download before it starts
};

class DiskSpace : public test::TestServersTest, public ::testing::WithParamInterface<SpaceCase> {
protected:
    void SetUp() override {
        test::TestServersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lease = std::make_unique<test::MailboxLease>(kUser);
        test::ClearMailbox(Env(), kUser);
    }

    // One "-once" run on the tmpfs as program folder and the bench's store.
    test::CommandResult runOnce(const CycleBench& bench, const std::string& folder) {
        ::setenv("KORVEX_HOME", folder.c_str(), 1);
        ::setenv("KORVEX_REGISTRY", (bench.folder / "registry.db").c_str(), 1);
        test::CommandResult run = test::RunCommand({std::string(KORVEX_BUILD_DIR) + "/KorvexSrv", "-once"});
        ::unsetenv("KORVEX_HOME");
        ::unsetenv("KORVEX_REGISTRY");
        return run;
    }

    std::unique_ptr<test::MailboxLease> lease;
};

TEST_P(DiskSpace, NothingIsLostAndEveryMailArrivesOnceWhenSpaceReturns) {
    const SpaceCase& c = GetParam();
    TmpfsMount tmpfs(3);
    if (!tmpfs.problem().empty()) GTEST_SKIP() << "cannot mount a small file system: " << tmpfs.problem();
    const fs::path folder = tmpfs.path();

    test::SmtpSinkProcess sink;
    CycleBench bench;
    bench.app->ResetToDefaults(folder.string());
    bench.app->Domains = {CycleBench::kDomain};
    bench.app->Postmaster = CycleBench::kPostmaster;
    bench.app->CA_File = Env().caFile();
    bench.app->Enable_Antispam = false;
    bench.app->Min_Free_MB = c.minFreeMB;
    bench.AddAccount(kUser, MailboxProtocol::Pop3);
    bench.UseLocalServer("127.0.0.1", sink.port());
    bench.app->SaveConfiguration(kProductKey);

    test::FillOptions fill;
    fill.count = c.mails;
    fill.sizeMix = std::to_string(c.bytes);
    fill.envelopeTo = "anna@corp.example";
    const auto written = test::FillMailbox(Env(), kUser, fill);
    // A mail already waiting in pickup (quiet for long: finished).
    fs::create_directories(folder / "pickup");
    const std::string pickupSubject = "Subject: queued before the disk filled\r\n";
    test::WriteFileText(folder / "pickup" / "waiting.eml",
                        "From: someone@sender.example\r\nTo: anna@corp.example\r\n" + pickupSubject + "\r\nbody\r\n");
    const timespec old[2] = {{std::time(nullptr) - 60, 0}, {std::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "pickup" / "waiting.eml").c_str(), old, 0), 0);

    const test::CommandResult first = runOnce(bench, folder.string());
    const std::string firstLog = test::ReadFileText(folder / "KorvexSrv.log");
    EXPECT_NE(first.exitCode, 0) << "a cycle whose download failed is no success\n" << first.output << firstLog;
    auto got = sink.Messages();
    EXPECT_EQ(test::CountDelivered(got, pickupSubject), 1u)
        << "what is queued is still delivered\n" << firstLog;
    if (c.stoppedByCheck) {
        EXPECT_THAT(firstLog, HasSubstr("Download angehalten: " + folder.string() + " hat nur "));
        EXPECT_EQ(test::MessagesOnServer(kUser), written.size()) << "nothing was fetched";
        if (!fs::exists("/dev/log")) {  // else the event went to syslog
            EXPECT_THAT(test::ReadFileText(folder / "KorvexSrvEvents.log"), HasSubstr("Warning: Download angehalten: "));
        }
    }

    ASSERT_TRUE(tmpfs.Resize(256)) << std::strerror(errno);
    const test::CommandResult second = runOnce(bench, folder.string());
    const std::string log = test::ReadFileText(folder / "KorvexSrv.log");
    EXPECT_EQ(second.exitCode, 0) << second.output << log;
    EXPECT_THAT(log.substr(firstLog.size()), Not(HasSubstr("Download angehalten")));
    got = sink.Messages();
    EXPECT_EQ(got.size(), written.size() + 1) << log;
    for (const auto& mail : written)
        EXPECT_EQ(test::CountDelivered(got, "Message-ID: " + mail.messageId + "\r\n"), 1u) << mail.subject;
    EXPECT_EQ(test::CountDelivered(got, pickupSubject), 1u);
    EXPECT_EQ(test::MessagesOnServer(kUser), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskSpace,
                         ::testing::Values(
                             // the default 50 MB cannot be met by a 3 MB file system
                             SpaceCase{"short_by_the_setting", 50, 8, 100000, true},
                             // the check passes and 4.5 MB of mail meet a full disk part-way
                             SpaceCase{"full_during_the_download", 1, 30, 150000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex
