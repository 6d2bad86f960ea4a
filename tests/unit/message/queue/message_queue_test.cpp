// The queue file "Messages.tmp", the start-up load of orphans and picked-up
// files, and the two memory files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include <filesystem>

#include "log/Catalogue.h"
#include "message/queue/QueueFileCodec.h"
#include "base/DurableFile.h"
#include "message/queue/MemoryFiles.h"
#include "message/queue/MessageQueue.h"
#include "message/queue/SentIdsJournal.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::LoggedRecently;
using test::MessageTestFolder;

// Points the loader at the test folder and its namer.
QueueLoadSettings loadSettings(MessageTestFolder& f) { return {f.folder(), &f.namer(), false}; }

// Gives every field of a record a value that depends on n, so a round trip that drops or swaps a
// field changes the encoded bytes. Only n == 2 gets the long subject and a pendingRecipients
// entry, and only n == 3 gets the delete and composedHere flags.
void fillRecord(cMessage& m, int n) {
    m.state = n % 2;
    m.accountLabel = "pop.provider.net/user" + std::to_string(n);
    m.useHeaders = n != 1;
    m.targetAddress = n == 1 ? "t@firma.de " : "";
    m.messageIdentity = "<" + std::to_string(n) + "@example.org> ";
    m.envelopeCandidates = std::string(300, 'e');          // three-byte length prefix
    m.senderAddress = "s@example.org";
    m.subject = n == 2 ? std::string(70000, 's') : "Hallo";  // seven-byte length prefix
    m.attachmentNames = "a.pdf ";
    m.deleteFlag = n == 3;
    m.queueText = "q" + std::to_string(n);
    m.recipients = {"anna@firma.de", "bernd@firma.de"};
    m.thirdNumber = -n;
    m.thirdText = "third";
    m.rerouteUnknown = true;
    m.rerouteUnknownTo = "second";
    m.archived = true;
    m.virusScanned = n == 2;
    m.sourceMailbox = {"host", "user", "box"};
    m.fromText = " \"Sender\" <s@example.org>";
    m.composedHere = n == 3;
    m.oddRefusals = n;
    m.queuedSince = 1700000000 + n;
    if (n == 2) m.pendingRecipients = {"bernd@firma.de"};
}

TEST(MessageQueueFile, AVersion8QueueRoundTripsByteForByte) {
    MessageTestFolder f;
    MessageQueue queue;
    for (int n = 1; n <= 3; ++n) {
        queue.push_back(f.NewMessage("Subject: " + std::to_string(n) + "\r\n\r\nbody\r\n", false));
        fillRecord(*queue.back(), n);
    }
    ASSERT_TRUE(SaveQueue(queue, f.folder()));
    const std::string saved = test::ReadFileText(f.path("Messages.tmp"));
    // SaveQueue writes exactly the bytes EncodeQueue produces.
    ASSERT_EQ(saved, EncodeQueue(queue));

    MessageQueue loaded;
    LoadQueue(loaded, loadSettings(f));
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(EncodeQueue(loaded), saved);
    EXPECT_EQ(loaded[1]->subject.size(), 70000u);
    EXPECT_THAT(loaded[1]->pendingRecipients, ElementsAre("bernd@firma.de"));
    EXPECT_TRUE(loaded[2]->composedHere);
    EXPECT_EQ(f.FileOf(*loaded[2]), "Subject: 3\r\n\r\nbody\r\n");
    // No stray files: one message file per queued message.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(f.folder()))
        if (entry.path().extension() == ".msg") ++files;
    EXPECT_EQ(files, 3);
}

// Writes the fields that record versions 1 and 3 share, in their order, starting with the version
// number. The file name is the one the loader opens, so that file must exist in the folder.
void writeOldRecordStart(QueueFileWriter& out, int version, const std::string& fileName) {
    out.Int32(version);
    out.Int32(0);               // state
    out.String("account");
    out.Int32(1);               // use headers
    out.String("");             // target
    out.String("<id@x.de> ");
    out.String("anna@firma.de ");
    out.String("s@x.de");
    out.String("Subject ");
    out.String("");
    out.Int32(0);               // delete
    out.String(fileName);
    out.String("queue");
}

// Two records of older versions follow the file header. The version 3 record adds a recipient
// count, the recipients, and a third number and text. Version 1 has exactly one recipient and
// nothing after it.
TEST(MessageQueueFile, OlderRecordVersionsLoadWithTheirDefaults) {
    MessageTestFolder f;
    test::WriteFileText(f.path("v3.msg"), "Subject: v3\r\n\r\nbody\r\n");
    test::WriteFileText(f.path("v1.msg"), "Subject: v1\r\n\r\nbody\r\n");
    QueueFileWriter out;
    out.Int32(4);
    out.Int32(2);
    writeOldRecordStart(out, 3, "v3.msg");
    out.Int32(2);
    out.String("a@firma.de");
    out.String("b@firma.de");
    out.Int32(7);
    out.String("third");
    writeOldRecordStart(out, 1, "v1.msg");
    out.String("only@firma.de");  // version 1: exactly one recipient, no count
    test::WriteFileText(f.path("Messages.tmp"), out.Bytes());

    MessageQueue queue;
    LoadQueue(queue, loadSettings(f));
    ASSERT_EQ(queue.size(), 2u);
    const cMessage& v3 = *queue[0];
    EXPECT_EQ(v3.fileName, "v3.msg");
    EXPECT_THAT(v3.recipients, ElementsAre("a@firma.de", "b@firma.de"));
    EXPECT_EQ(v3.thirdNumber, 7);
    EXPECT_EQ(v3.thirdText, "third");
    EXPECT_FALSE(v3.rerouteUnknown);
    // Fields newer than the record's version are absent. They load as defaults: rerouteUnknown
    // false, the four state flags set, an empty mailbox triple and an empty fromText.
    EXPECT_TRUE(v3.archived && v3.spamChecked && v3.virusScanned && v3.cycleFlag);
    EXPECT_THAT(v3.sourceMailbox, ElementsAre("", "", ""));
    EXPECT_EQ(v3.fromText, "");
    const cMessage& v1 = *queue[1];
    EXPECT_EQ(v1.fileName, "v1.msg");
    EXPECT_THAT(v1.recipients, ElementsAre("only@firma.de"));
    // Version 1 carries no third number, so it is 0.
    EXPECT_EQ(v1.thirdNumber, 0);
    EXPECT_EQ(v1.subject, "Subject ");
    // The loader logs how many undelivered records it is loading, here 2.
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::LoadingUndelivered, 2)));
}

// Messages.tmp is cut to half its length. The loader logs the failure and keeps the first record.
// The remaining message files come back as orphans, parsed from their own text, so all three
// contents are present.
TEST(MessageQueueFile, ATruncatedQueueLoadsWhatItCanAndLosesNoMessageFile) {
    MessageTestFolder f;
    MessageQueue queue;
    std::vector<std::string> contents;
    for (int n = 1; n <= 3; ++n) {
        contents.push_back("Subject: m" + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) + "\r\n");
        queue.push_back(f.NewMessage(contents.back(), false));
        fillRecord(*queue.back(), 1);
    }
    ASSERT_TRUE(SaveQueue(queue, f.folder()));
    const std::string first = queue[0]->fileName;
    queue.clear();
    std::string bytes = test::ReadFileText(f.path("Messages.tmp"));
    ::truncate(f.path("Messages.tmp").c_str(), static_cast<off_t>(bytes.size() / 2));

    MessageQueue loaded;
    LoadQueue(loaded, loadSettings(f));
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::QueueLoadFailed)));
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0]->fileName, first);
    std::vector<std::string> got;
    for (const auto& m : loaded) got.push_back(f.FileOf(*m));
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(contents));
    // Reading "m2 " rather than fillRecord's "Hallo" shows the second message was taken from its
    // file, not from the queue record.
    EXPECT_EQ(loaded[1]->subject, "m2 ") << "orphans are parsed again";
}

// Even when the loader rejects the queue file, every message file in the folder is queued as an
// orphan under its own name.
TEST(MessageQueueFile, AnUnknownFileVersionStillLeavesNoFileBehind) {
    MessageTestFolder f;
    // Eight bytes the loader does not accept as a queue file.
    test::WriteFileText(f.path("Messages.tmp"), std::string("\x05\0\0\0\x01\0\0\0", 8));
    test::WriteFileText(f.path("lost.msg"), "Subject: lost\r\n\r\nbody\r\n");
    MessageQueue queue;
    LoadQueue(queue, loadSettings(f));
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::QueueLoadFailed)));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(f.FileOf(*queue[0]), "Subject: lost\r\n\r\nbody\r\n");
    // the orphan is taken over in place: never a second file of the same mail
    EXPECT_EQ(queue[0]->fileName, "lost.msg");
    size_t messageFiles = 0;
    for (const auto& item : fs::directory_iterator(f.folder())) messageFiles += item.path().extension() == ".msg";
    EXPECT_EQ(messageFiles, 1u);
}

// A record whose message file is gone is left out of the queue. The loader logs the removal and
// the open failure with that file's name, and the other record still loads.
TEST(MessageQueueFile, ARecordWithoutItsFileIsDroppedWithALogLine) {
    MessageTestFolder f;
    MessageQueue queue;
    queue.push_back(f.NewMessage("Subject: a\r\n\r\nbody\r\n"));
    queue.push_back(f.NewMessage("Subject: b\r\n\r\nbody\r\n"));
    ASSERT_TRUE(SaveQueue(queue, f.folder()));
    queue[0]->DeleteFile();
    MessageQueue loaded;
    LoadQueue(loaded, loadSettings(f));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->fileName, queue[1]->fileName);
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::RemovedFromQueue)));
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::MessageFileOpenFailed, queue[0]->fileName.c_str())));
}

// Stands for a crash mid-rewrite: the whole file sits at ".old" and a cut-off copy sits under the
// real name. The loader puts the ".old" copy back over the partial file and removes the ".old".
TEST(MessageQueueFile, AnInterruptedRewriteIsUndoneFromTheOldCopy) {
    MessageTestFolder f;
    MessageQueue queue;
    queue.push_back(f.NewMessage("Subject: whole\r\n\r\nall of the body\r\n"));
    ASSERT_TRUE(SaveQueue(queue, f.folder()));
    const std::string path = queue[0]->FilePath();
    fs::rename(path, path + ".old");
    test::WriteFileText(path, "Subject: wh");  // the crash came mid-rewrite
    MessageQueue loaded;
    LoadQueue(loaded, loadSettings(f));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(f.FileOf(*loaded[0]), "Subject: whole\r\n\r\nall of the body\r\n");
    EXPECT_FALSE(fs::exists(path + ".old"));
}

// The writer's side of the pickup convention: write under another name, then
// rename into "pickup".
void dropIntoPickup(MessageTestFolder& f, const std::string& name, const std::string& text) {
    // Writing under ".part" first keeps a half-written file out of pickup.
    test::WriteFileText(f.path(name + ".part"), text);
    // File times advance in clock ticks of a few milliseconds: a rename within
    // the tick of the last write looks like a write and waits the quiet time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Only the rename makes the finished file visible in pickup.
    fs::rename(f.path(name + ".part"), f.path("pickup/" + name));
}

// Both pickup files are counted in the log. new.eml becomes a message under the label
// "Pickup-Folder", with CR LF line ends and a Message-ID line naming its own file added before the
// empty line; that name is also its identity. The 3-byte tiny.msg is not queued, and pickup ends
// up empty.
TEST(MessageQueueFile, PickupFilesBecomeMessagesAndTinyOnesAreDeleted) {
    MessageTestFolder f;
    fs::create_directory(f.path("pickup"));
    dropIntoPickup(f, "new.eml", "From: a@b.de\nSubject: picked\n\nbody\n");
    dropIntoPickup(f, "tiny.msg", "x\r\n");
    MessageQueue queue;
    LoadQueue(queue, loadSettings(f));
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::LoadingPickup, 2)));
    ASSERT_EQ(queue.size(), 1u);
    const cMessage& m = *queue[0];
    EXPECT_EQ(m.accountLabel, "Pickup-Folder");
    EXPECT_EQ(f.FileOf(m), "From: a@b.de\r\nSubject: picked\r\nMessage-ID: " + m.fileName + "\r\n\r\nbody\r\n");
    EXPECT_EQ(m.messageIdentity, m.fileName + " ");
    EXPECT_TRUE(fs::is_empty(f.path("pickup")));
}

// What lies in "pickup" and whether a load takes it.
struct PickupCase {
    const char* name;
    std::function<void(MessageTestFolder&)> place;  // puts "pickup/<file>" there
    // Whether the load should move the file into the queue and out of pickup.
    bool taken;
};

class PickupFile : public ::testing::TestWithParam<PickupCase> {};

TEST_P(PickupFile, TakesOnlyFinishedRegularFiles) {
    MessageTestFolder f;
    fs::create_directory(f.path("pickup"));
    GetParam().place(f);
    // A snapshot of pickup before the load, so a file that is not taken can be shown to still be
    // there.
    const auto before = std::vector<fs::directory_entry>(fs::directory_iterator(f.path("pickup")), {});
    MessageQueue queue;
    LoadQueue(queue, loadSettings(f));
    if (GetParam().taken) {
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_THAT(f.FileOf(*queue[0]), HasSubstr("Subject: picked\r\n"));
        EXPECT_TRUE(fs::is_empty(f.path("pickup")));
    } else {
        // The streamed text is only evaluated when the expectation fails, and then the queue is
        // not empty, so queue[0] is valid.
        EXPECT_TRUE(queue.empty()) << f.FileOf(*queue[0]);
        EXPECT_EQ(std::distance(fs::directory_iterator(f.path("pickup")), fs::directory_iterator()),
                  static_cast<long>(before.size()));
    }
}

// LF line ends; a taken file is converted to CR LF.
const std::string kPicked = "From: a@b.de\nSubject: picked\n\nbody\n";

// A file renamed in, or quiet for five seconds, is taken, whatever the case of its extension. A
// file written in place just now is left for a later load. A symlink, a folder or a FIFO is never
// taken, even under a mail name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickupFile,
    ::testing::Values(
        PickupCase{"renamed_in", [](MessageTestFolder& f) { dropIntoPickup(f, "a.eml", kPicked); }, true},
        PickupCase{"upper_case_name", [](MessageTestFolder& f) { dropIntoPickup(f, "UPPER.EML", kPicked); }, true},
        // a slow writer: the file was written in place a moment ago
        PickupCase{"being_written",
                   [](MessageTestFolder& f) { test::WriteFileText(f.path("pickup/slow.eml"), kPicked); }, false},
        PickupCase{"quiet_for_long_enough",
                   [](MessageTestFolder& f) {
                       test::WriteFileText(f.path("pickup/old.eml"), kPicked);
                       // Moving the write time five seconds back makes the file look quiet for
                       // long enough.
                       fs::last_write_time(f.path("pickup/old.eml"),
                                           fs::last_write_time(f.path("pickup/old.eml")) - std::chrono::seconds(5));
                   },
                   true},
        PickupCase{"symlink_to_another_file",
                   [](MessageTestFolder& f) {
                       test::WriteFileText(f.path("secret.txt"), kPicked);
                       // The link's target is old, so only the fact that it is a link keeps it
                       // out.
                       fs::last_write_time(f.path("secret.txt"),
                                           fs::last_write_time(f.path("secret.txt")) - std::chrono::seconds(5));
                       fs::create_symlink(f.path("secret.txt"), f.path("pickup/link.eml"));
                   },
                   false},
        PickupCase{"folder_with_mail_name",
                   [](MessageTestFolder& f) { fs::create_directory(f.path("pickup/dir.msg")); }, false},
        PickupCase{"fifo_with_mail_name",
                   [](MessageTestFolder& f) { ASSERT_EQ(::mkfifo(f.path("pickup/pipe.eml").c_str(), 0600), 0); },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// A kill between the move to ".old" and the end of the rewrite, for a file not
// (yet) named in the queue file: a picked-up message during InsertMessageId.
struct InterruptedRewriteCase {
    const char* name;
    const char* msg;  // nullptr: the new file does not exist yet
};

class InterruptedRewrite : public ::testing::TestWithParam<InterruptedRewriteCase> {};

// No Messages.tmp names the file; only its ".old" copy and, in some rows, a new file exist. Each
// row must load one message under the original name with the whole text, and leave no ".old"
// behind.
TEST_P(InterruptedRewrite, RestoresTheOldCopyBeforeTheOrphanPass) {
    MessageTestFolder f;
    const std::string whole = "From: a@b.de\r\nSubject: whole\r\n\r\nall of the body\r\n";
    const std::string path = f.path("2026120300000001.msg");
    test::WriteFileText(path + ".old", whole);
    if (GetParam().msg) test::WriteFileText(path, GetParam().msg);
    MessageQueue loaded;
    LoadQueue(loaded, loadSettings(f));
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]->fileName, "2026120300000001.msg");
    EXPECT_EQ(f.FileOf(*loaded[0]), whole);
    EXPECT_FALSE(fs::exists(path + ".old"));
}

// The new file is absent, empty, or cut off in the middle of a header.
INSTANTIATE_TEST_SUITE_P(Cases, InterruptedRewrite,
                         ::testing::Values(InterruptedRewriteCase{"new_file_missing", nullptr},
                                           InterruptedRewriteCase{"new_file_empty", ""},
                                           InterruptedRewriteCase{"new_file_partial", "From: a@b.de\r\nSubj"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An old-layout queue with its second record cut short. The whole first record is kept, the
// damaged bytes are kept as Messages.tmp.damaged, and Messages.tmp is rewritten in the current
// encoding.
TEST(MessageQueueFile, ADamagedOldLayoutQueueIsKeptBesideTheConvertedOne) {
    MessageTestFolder f;
    QueueFileWriter out;
    out.Int32(2);
    out.Int32(2);  // two records, the second cut short
    for (int i = 0; i < 7; ++i) out.String("old");
    out.Int32(0);
    out.String("t@firma.de");
    out.Int32(2);
    out.String("Subject: old\r\n");
    out.String("\r\nbody\r\n");
    out.Int32(0);
    out.String("old");
    const std::string damaged = out.Bytes();
    test::WriteFileText(f.path("Messages.tmp"), damaged);
    MessageQueue queue;
    LoadQueue(queue, loadSettings(f));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(test::ReadFileText(f.path("Messages.tmp.damaged")), damaged);
    EXPECT_EQ(test::ReadFileText(f.path("Messages.tmp")), EncodeQueue(queue));
}

// This layout carries the message text inside the queue file as a count of pieces followed by the
// pieces. The loader logs the conversion, writes the joined pieces as the message file, keeps the
// recipient and saves Messages.tmp in the current encoding.
TEST(MessageQueueFile, AnOldLayoutQueueIsConvertedAndSaved) {
    MessageTestFolder f;
    QueueFileWriter out;
    out.Int32(2);
    out.Int32(1);
    for (int i = 0; i < 7; ++i) out.String("old");
    out.Int32(0);
    out.String("t@firma.de");
    out.Int32(3);
    out.String("Subject: old\r\n");
    out.String("\r\n");
    out.String("body\r\n");
    out.Int32(1);
    out.String("r@firma.de");
    test::WriteFileText(f.path("Messages.tmp"), out.Bytes());
    MessageQueue queue;
    LoadQueue(queue, loadSettings(f));
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::ConvertingOldQueue)));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_FALSE(queue[0]->useHeaders);
    EXPECT_THAT(queue[0]->recipients, ElementsAre("r@firma.de"));
    EXPECT_EQ(f.FileOf(*queue[0]), "Subject: old\r\n\r\nbody\r\n");
    EXPECT_EQ(test::ReadFileText(f.path("Messages.tmp")), EncodeQueue(queue));
}

// An entry survives the save only while it is younger than an hour: 59 min 59 s old is kept,
// exactly 60 min is dropped. The kept entry's time, recipient and subject load unchanged.
TEST(MessageIdMemory, KeepsEntriesYoungerThanAnHour) {
    MessageTestFolder f;
    const std::time_t now = f.now;
    std::vector<cMessage_Sent> sent = {{"<a@x>", now - 59 * 60 - 59, "anna@firma.de", "A"},
                                       {"<b@x>", now - 60 * 60, "bernd@firma.de", "B"}};
    ASSERT_TRUE(SaveMessageIds(sent, f.folder(), now));
    std::vector<cMessage_Sent> loaded;
    LoadMessageIds(loaded, f.folder());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].messageIdentity, "<a@x>");
    EXPECT_EQ(loaded[0].stored, now - 59 * 60 - 59);
    EXPECT_EQ(loaded[0].recipient, "anna@firma.de");
    EXPECT_EQ(loaded[0].subject, "A");
}

// A version 1 msgids.tmp has no subject field, so its entries load with an empty subject.
TEST(MessageIdMemory, ReadsVersion1WithoutSubjects) {
    MessageTestFolder f;
    QueueFileWriter out;
    out.Int32(1);
    out.Int32(1);
    out.String("<a@x>");
    out.Time(1457000000);
    out.String("anna@firma.de");
    test::WriteFileText(f.path("msgids.tmp"), out.Bytes());
    std::vector<cMessage_Sent> loaded;
    LoadMessageIds(loaded, f.folder());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].stored, 1457000000);
    EXPECT_EQ(loaded[0].subject, "");
}

// What a delivery appends between two full saves is read after the list; a
// crash that cut the last append short loses only that entry; a full save
// takes the journal's entries in and removes it.
TEST(MessageIdMemory, JournalAddsToTheListUntilTheNextFullSave) {
    MessageTestFolder f;
    const std::time_t now = f.now;
    std::vector<cMessage_Sent> sent = {{"<a@x>", now - 10, "anna@firma.de", "A"}};
    ASSERT_TRUE(SaveMessageIds(sent, f.folder(), now));
    const std::vector<cMessage_Sent> added = {{"<b@x>", now - 5, "bernd@firma.de", "B"},
                                              {"<c@x>", now - 1, "clara@firma.de", "C"}};
    {
        // Ending the scope ends the journal object before the load reads msgids.jnl.
        SentIdsJournal journal(f.folder());
        // Two appends of one entry each; after the list, the load returns them in append order.
        ASSERT_TRUE(journal.Append(std::span(added).first(1)));
        ASSERT_TRUE(journal.Append(std::span(added).subspan(1)));
        ASSERT_TRUE(journal.Sync());
    }
    std::vector<cMessage_Sent> loaded;
    LoadMessageIds(loaded, f.folder());
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[1].messageIdentity, "<b@x>");
    EXPECT_EQ(loaded[2].recipient, "clara@firma.de");
    EXPECT_EQ(loaded[2].stored, now - 1);
    EXPECT_EQ(loaded[2].subject, "C");

    const std::string journal = f.path("msgids.jnl");
    const auto whole = fs::file_size(journal);
    // Removing the last 3 bytes tears only the last entry.
    fs::resize_file(journal, whole - 3);
    // loaded still holds three entries and comes back with two, so the load replaces the vector's
    // contents rather than adding to them.
    LoadMessageIds(loaded, f.folder());
    ASSERT_EQ(loaded.size(), 2u) << "the torn last entry is dropped, the whole ones kept";
    EXPECT_EQ(loaded[1].messageIdentity, "<b@x>");

    // The full save writes the two entries into the list and removes the journal; a later load
    // returns the same two.
    ASSERT_TRUE(SaveMessageIds(loaded, f.folder(), now));
    EXPECT_FALSE(fs::exists(journal));
    std::vector<cMessage_Sent> again;
    LoadMessageIds(again, f.folder());
    EXPECT_EQ(again.size(), 2u);
}

// With no msgids.tmp at all, the journal's entries alone make up the list.
TEST(MessageIdMemory, JournalAloneIsReadWithoutTheList) {
    MessageTestFolder f;
    const std::vector<cMessage_Sent> added = {{"<b@x>", f.now, "bernd@firma.de", "B"}};
    ASSERT_TRUE(SentIdsJournal(f.folder()).Append(added));
    std::vector<cMessage_Sent> loaded;
    LoadMessageIds(loaded, f.folder());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].recipient, "bernd@firma.de");
}

// SaveUids writes msguids.tmp and an identical msguids2.bak. Once the main file is removed, the
// load logs the read failure and reads the copy instead.
TEST(UidMemory, FallsBackToTheCopyWhenTheFileIsMissing) {
    MessageTestFolder f;
    std::vector<cUID_Downloaded> uids = {{"host/user/UID1", 1457000000}, {"host/user/UID2", 1457000001}};
    ASSERT_TRUE(SaveUids(uids, f.folder()));
    EXPECT_EQ(test::ReadFileText(f.path("msguids.tmp")), test::ReadFileText(f.path("msguids2.bak")));
    fs::remove(f.path("msguids.tmp"));
    std::vector<cUID_Downloaded> loaded;
    LoadUids(loaded, f.folder());
    EXPECT_TRUE(LoggedRecently(CatalogueText(Text::FileReadWriteFailed, "msguids.tmp")));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].uid, "host/user/UID2");
    EXPECT_EQ(loaded[1].stored, 1457000001);
}

}  // namespace
}  // namespace korvex
