// The signature update against a local HTTPS update server that carries the
// test CA's certificate: lists and files published by the test, requests
// counted, failures scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "config/model/Korvex_Configuration.h"
#include "filter/update/SignatureList.h"
#include "filter/update/SignatureUpdate.h"
#include "filter/virus/CScanner.h"
#include "filter/virus/VirusScan.h"
#include "log/LogWriter.h"
#include "support/ChildProcess.h"
#include "support/SettingsTestSupport.h"
#include "support/TempFolder.h"
#include "support/TestServers.h"
#include "support/VirusTestSupport.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test runs against its own update server, a Python child process that serves root over HTTPS
// with the test CA's server certificate, records each requested path in root/requests and writes
// its port to root/port.
class SignatureUpdate : public test::TestServersTest {
protected:
    void SetUp() override {
        test::TestServersTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string ca = Env().Value("KORVEX_TEST_DIR") + "/ca/";
        // Published .dat files go under this folder; the list itself sits one level up, in av/.
        fs::create_directories(root / "av/updates2");
        const std::string portFile = (root / "port").string();
        server = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", std::string(KORVEX_SOURCE_DIR) + "/tests/support/update_server.py",
                                     "--root", root.str(), "--requests", (root / "requests").string(), "--port-file",
                                     portFile, "--cert", ca + "server.pem", "--key", ca + "server.key"},
            (root / "server.log").string());
        // The base URL can only be built once the server has written its chosen port; the log path
        // is for the failure message.
        const int port = test::WaitForPortFile(*server, portFile, (root / "server.log").string(), "update server");
        settings.programFolder = program.str();
        settings.baseUrl = "https://" + Env().tlsName() + ":" + std::to_string(port) + "/av/";
        settings.request.tls.caFile = Env().caFile();
        // The scanner is a process-wide singleton: unloading it here and in TearDown keeps one
        // test's engine from answering the scans of the next.
        CScanner::Instance().Unload();
    }
    void TearDown() override { CScanner::Instance().Unload(); }

    // Puts files on the server and lists them; wrongHash names a file whose
    // listed hash is not its own.
    void publish(const std::map<std::string, std::string>& files, const std::string& wrongHash = "") {
        // Each file is published as av/updates2/<path>.dat and listed under its path with the
        // SHA-256 hex of its content. The list document replaces av/chkavlist2.xml, so earlier
        // entries vanish unless they are passed again.
        SignatureList list;
        // This date is what the update reports as its version and logs after "Now using".
        list.date = "13.12.2026";
        for (const auto& [path, content] : files) {
            const fs::path file = root / ("av/updates2/" + path + ".dat");
            fs::create_directories(file.parent_path());
            test::WriteFileText(file, content);
            // For the wrongHash file the hash is taken over content plus "x", so the listed hash
            // can never match the bytes served.
            list.entries.push_back({path, Sha256Hex(path == wrongHash ? content + "x" : content)});
        }
        test::WriteFileText(root / "av/chkavlist2.xml", SignatureListDocument(list));
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        // The server adds one path per request; once the file is removed, this reads no lines
        // until the next request.
        std::ifstream in(root / "requests");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Log lines since the last mark that contain text. The backlog keeps the
    // last 100 lines, so the mark is a line of its own, not a position.
    size_t logged(const std::string& text) const {
        const auto backlog = Log().Backlog();
        size_t n = 0;
        // Walks the backlog from the newest line back and stops at the line holding the current
        // mark, so only lines logged after markLog count. Example: with two download lines since
        // the mark, the result is 2, however many earlier updates logged.
        for (auto line = backlog.rbegin(); line != backlog.rend() && line->find(markText()) == std::string::npos; ++line)
            if (line->find(text) != std::string::npos) ++n;
        return n;
    }
    void markLog() {
        // A new number on each call, so an older mark line cannot end the walk in logged().
        ++mark;
        LogLine(markText());
    }
    std::string markText() const { return "---- signature update test mark " + std::to_string(mark); }
    std::string liveFile(const std::string& path) const {
        return test::ReadFileText(program / (std::string(kEngineFilesFolder) + "/" + path));
    }
    std::string scan(const std::string& data) const { return CScanner::Instance().ScanData(data, "test"); }
    // Installs the two test databases through a first update.
    void installTestSet() {
        publish({{"korvex-test.ndb", test::MarkerDatabase()}, {"korvex-test.hdb", test::HashDatabase()}});
        ASSERT_TRUE(UpdateSignatures(settings, ExpectedSummary(program.str())).changed);
        // Clears the request record so the test's own update is judged on its requests alone.
        fs::remove(root / "requests");
    }

    test::TempFolder root;
    test::TempFolder program;
    std::unique_ptr<test::ChildProcess> server;
    SignatureUpdateSettings settings;
    size_t mark = 0;
};

TEST_F(SignatureUpdate, FirstUpdateInstallsTheSetAndItsEngineThenAnUnchangedFolderAsksNothing) {
    markLog();
    // The file in a subfolder checks that a listed path containing a slash is installed below the
    // engine files folder.
    publish({{"korvex-test.ndb", test::MarkerDatabase()}, {"sub/korvex-test.hdb", test::HashDatabase()}});
    const SignatureUpdateResult result = UpdateSignatures(settings, ExpectedSummary(program.str()));
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.version, "13.12.2026");
    EXPECT_EQ(logged("Downloading new AV file "), 2u);
    EXPECT_EQ(logged("Now using 13.12.2026"), 1u);
    EXPECT_EQ(liveFile("sub/korvex-test.hdb"), test::HashDatabase());
    EXPECT_THAT(scan(test::kTestMarker), HasSubstr("Korvex.Test.Marker"));
    EXPECT_THAT(scan(test::kHashedFileContent), HasSubstr("Korvex.Test.Hash"));
    EXPECT_TRUE(fs::exists(program / kServerListFile));
    EXPECT_TRUE(fs::exists(program / kNewListFile));

    fs::remove(root / "requests");
    markLog();
    // Given the summary of what is installed and an unchanged server, the update makes no request
    // at all, not even for the list.
    EXPECT_TRUE(UpdateSignatures(settings, ExpectedSummary(program.str())).ok);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(logged("All AV files are current - no update available"), 1u);
}

TEST_F(SignatureUpdate, ADroppedFileIsRemovedWithOneLine) {
    installTestSet();
    markLog();
    publish({{"korvex-test.ndb", test::MarkerDatabase()}});
    fs::remove(root / "av/updates2/korvex-test.hdb.dat");
    // With an empty expected summary the list is fetched; the request check below shows it is the
    // only fetch when no file changed.
    const SignatureUpdateResult result = UpdateSignatures(settings, "");
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(logged("Removing old AV file "), 1u);
    EXPECT_EQ(logged("Removing old AV file korvex-test.hdb"), 1u);
    EXPECT_FALSE(fs::exists(program / kEngineFilesFolder / "korvex-test.hdb"));
    // The hash database is gone from the engine, so its test content no longer scans as infected,
    // while the marker still does.
    EXPECT_EQ(scan(test::kHashedFileContent), "");
    EXPECT_THAT(scan(test::kTestMarker), HasSubstr("Korvex.Test.Marker"));
    EXPECT_EQ(requests(), std::vector<std::string>{"/av/chkavlist2.xml"});  // nothing new to fetch
}

TEST_F(SignatureUpdate, AFileThatFailsOnceIsFetchedAtTheSecondAttempt) {
    // Scripts a failure for the ndb download; the two requests counted below show the update tried
    // again within the same run instead of leaving it for later.
    test::WriteFileText(root / "fail-once", "/av/updates2/korvex-test.ndb.dat\n");
    markLog();
    publish({{"korvex-test.ndb", test::MarkerDatabase()}});
    EXPECT_TRUE(UpdateSignatures(settings, "").changed);
    EXPECT_EQ(logged("Downloading new AV file korvex-test.ndb"), 1u);
    EXPECT_EQ(logged("failed - retrying later"), 0u);
    const auto asked = requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/av/updates2/korvex-test.ndb.dat"), 2);
    EXPECT_THAT(scan(test::kTestMarker), HasSubstr("Korvex.Test.Marker"));
}

// One refused update: content replaces korvex-test.ndb, wrongHash lists that file with a hash that
// does not match, and wantLog is a log text expected at least once.
struct RefusedSetCase {
    const char* name;
    std::string content;    // of the changed file
    bool wrongHash;
    const char* wantLog;
};
class RefusedSet : public SignatureUpdate, public ::testing::WithParamInterface<RefusedSetCase> {};

TEST_P(RefusedSet, LeavesFolderAndEngineAsTheyWere) {
    installTestSet();
    // Snapshots the installed list and the live engine, so the refused update can be shown to have
    // changed neither.
    const SignatureList before = LocalSignatureList(settings.FilesFolder());
    const auto engine = CScanner::Instance().Engine();
    markLog();
    publish({{"korvex-test.ndb", GetParam().content}, {"korvex-test.hdb", test::HashDatabase()}},
            GetParam().wrongHash ? "korvex-test.ndb" : "");
    const SignatureUpdateResult result = UpdateSignatures(settings, "");
    EXPECT_FALSE(result.ok);
    EXPECT_GE(logged(GetParam().wantLog), 1u);
    EXPECT_EQ(SignatureSummary(LocalSignatureList(settings.FilesFolder())), SignatureSummary(before));
    // The same engine handle as before: the refused set never replaced the loaded one.
    EXPECT_EQ(CScanner::Instance().Engine(), engine);
    EXPECT_THAT(scan(test::kTestMarker), HasSubstr("Korvex.Test.Marker"));
    // Staged files carry ".new." in their names; none may remain after a refusal.
    for (const auto& entry : fs::directory_iterator(program.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".new.")));  // no staging left
}

INSTANTIATE_TEST_SUITE_P(
    All, RefusedSet,
    ::testing::Values(RefusedSetCase{"wrong_hash", "Korvex.Other:0:*:4b4f52564558\n", true, "does not match its SHA-256: discarded"},
                      RefusedSetCase{"does_not_compile", "this is no signature line\n", false, "New signature set not used"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(SignatureUpdate, TheDailyCheckWritesVersionAndTimeOnlyWhenDue) {
    test::TempSettingsStore store;
    Korvex_Configuration config(store.store());
    config.Enable_Antivirus = 2;
    config.AV_Update_URL = settings.baseUrl;
    config.CA_File = Env().caFile();
    publish({{"korvex-test.ndb", test::MarkerDatabase()}});
    // A fixed clock: Last_Update is compared with it and stored as a 32-bit number, which
    // 1800000000 fits.
    const std::time_t now = 1800000000;
    // With the flag false and the last update only an hour before now, no request is made.
    config.Last_Update = now - 3600;  // an hour ago: not due
    CheckForUpdate(config, program.str(), false, now);
    EXPECT_TRUE(requests().empty());

    // With the flag true the same call updates: it stores now as Last_Update and the list date as
    // the current version, and the engine loads the marker database.
    CheckForUpdate(config, program.str(), true, now);
    EXPECT_EQ(config.Last_Update, now);
    EXPECT_EQ(store.product().ReadText("Antivirus", "AV_Current_Version", ""), "13.12.2026");
    EXPECT_EQ(store.product().ReadNumber("Antivirus", "Last_Update", 0), static_cast<uint32_t>(now));
    EXPECT_THAT(scan(test::kTestMarker), HasSubstr("Korvex.Test.Marker"));
}

}  // namespace
}  // namespace korvex
