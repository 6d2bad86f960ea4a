// Moving a refused message into "badmail": never over an older refused one.
#include <gtest/gtest.h>

#include <filesystem>

#include "message/cMessage.h"
#include "net/deliver/DeliveryBadmail.h"
#include "support/message_TestFolder.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

TEST(Badmail, MovesAsEmlAndKeepsAnOlderFileOfTheSameName) {
    test::MessageTestFolder folder;
    auto message = folder.NewMessage("Subject: new\r\n\r\nbody\r\n", false);  // lines still pending
    const std::string source = message->FilePath();
    // Dropping the last four characters of the file name (its extension) gives the stem that both
    // the moved file and the older refused file are named by.
    const std::string stem = message->fileName.substr(0, message->fileName.size() - 4);
    fs::create_directories(folder.path("badmail"));
    // The older file takes the plain stem name, so the move has to pick another name.
    test::WriteFileText(folder.path("badmail/" + stem + ".eml"), "older refused message");

    BadmailOptions options;
    options.ventaro = true;
    options.transferState = "1, no sender";
    const std::string moved = MoveToFolderAsEml(*message, folder.folder(), "badmail", options);

    // The collision is resolved by appending "-1" to the stem.
    EXPECT_EQ(moved, folder.folder() + "/badmail/" + stem + "-1.eml");
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(test::ReadFileText(folder.path("badmail/" + stem + ".eml")), "older refused message");
    // The transfer state is added as a header after the existing headers and before the blank line
    // that ends them.
    EXPECT_EQ(test::ReadFileText(moved), "Subject: new\r\nX-IC-TransferState: 1, no sender\r\n\r\nbody\r\n");
}

}  // namespace
}  // namespace korvex
