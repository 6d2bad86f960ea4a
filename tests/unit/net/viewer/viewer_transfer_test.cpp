/*
 * Drives ViewerTransfer, the chunked exchange of the configuration text with the viewer, against a
 * real configuration backed by a temporary settings store. A download is a fill step, a chunk
 * count, and numbered chunks that each end in a check value. An upload is cleared, fed numbered
 * chunks, checked for gaps and then applied. The fixture gives the model three passwords and one
 * long domain, masks secrets, and starts in immediate mode, where an applied upload changes the
 * model at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/model/Korvex_Configuration.h"
#include "config/text/ConfigurationText.h"
#include "config/text/class_with_saveload_config.h"
#include "net/viewer/ViewerCommand.h"
#include "net/viewer/ViewerTransfer.h"
#include "support/SettingsTestSupport.h"

namespace korvex {
namespace {

class ViewerTransferTest : public ::testing::Test {
protected:
    // model is built from temp's store and config wraps model, so the members must stay declared
    // in the order temp, model, config.
    ViewerTransferTest() : model(temp.store()), config(model) {
        model.SMTP_Server = "mail.corp.example";
        model.Out_SMTP_Password = "relay-secret";
        model.LDAP_BindPassword = "ldap-secret";
        POP3_IMAP_Properties account;
        account.Server = "pop.provider.example";
        account.Username = "inbox";
        account.Password = "account-secret";
        model.Accounts.push_back(account);
        model.Domains = {std::string(500, 'd') + ".example"};  // several chunks
        config.secrets = SecretHandling::Masked;
        config.EnterImmediateMode();
    }

    // The whole download as the viewer does it; every check value verified.
    std::string download(ViewerTransfer& transfer) {
        EXPECT_EQ(transfer.Download(ViewerTransfer::kFill), "OK\r");
        // The count comes as three digits and CR, for instance 7 as 007. Each chunk reply is the
        // text, the check value and CR. The step equal to the count answers "...".
        const std::string count = transfer.Download(ViewerTransfer::kCount);
        const int chunks = std::stoi(count);
        EXPECT_EQ(count, std::string(3 - std::to_string(chunks).size(), '0') + std::to_string(chunks) + "\r");
        std::string text;
        for (int i = 0; i < chunks; ++i) {
            std::string reply = transfer.Download(i);
            EXPECT_TRUE(reply.ends_with("\r"));
            reply.pop_back();
            // The last three characters before the CR are the check value; the rest is the chunk
            // text it is verified against.
            const std::string chunk = reply.substr(0, reply.size() - 3);
            EXPECT_LE(chunk.size(), class_with_saveload_config::kChunkLength);
            EXPECT_EQ(reply.substr(reply.size() - 3), ChunkCheckValue(chunk)) << "chunk " << i;
            text += chunk;
        }
        EXPECT_EQ(transfer.Download(chunks), "...\r") << "one past the last chunk";
        return text;
    }

    // The whole upload; the replies of every step in order.
    std::string upload(ViewerTransfer& transfer, const std::string& text) {
        // Clear starts a new upload, and each chunk carries its check value and CR. Check asks
        // whether all chunks are present, and the Apply outcome is kept in lastApply so tests can
        // read its flags.
        std::string replies = transfer.Upload(ViewerTransfer::kUploadClear, "").reply;
        const auto chunks = SplitIntoChunks(text, class_with_saveload_config::kChunkLength);
        for (size_t i = 0; i < chunks.size(); ++i)
            replies += transfer.Upload(static_cast<int>(i), chunks[i] + ChunkCheckValue(chunks[i]) + "\r").reply;
        replies += transfer.Upload(ViewerTransfer::kUploadCheck, "").reply;
        lastApply = transfer.Upload(ViewerTransfer::kUploadApply, "");
        return replies + lastApply.reply;
    }

    ViewerTransfer::UploadOutcome lastApply;

    test::TempSettingsStore temp;
    Korvex_Configuration model;
    class_with_saveload_config config;
};

TEST_F(ViewerTransferTest, DownloadMasksEveryPasswordWithRightCheckValues) {
    // With false as the second argument, uploads are refused while downloads still work.
    ViewerTransfer transfer(config, false);
    const std::string text = download(transfer);
    for (const char* secret : {"relay-secret", "ldap-secret", "account-secret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " left the service";
    EXPECT_NE(text.find("mail.corp.example"), std::string::npos);
    // A masked password appears as kMaskedSecret followed by the field separator.
    EXPECT_NE(text.find(std::string(kMaskedSecret) + ";"), std::string::npos);
}

TEST_F(ViewerTransferTest, UploadIsRefusedUnlessAllowed) {
    ViewerTransfer transfer(config, false);
    const auto outcome = transfer.Upload(ViewerTransfer::kUploadClear, "");
    EXPECT_EQ(outcome.reply, "NAK\r");
    EXPECT_TRUE(outcome.refused);
    Korvex_Configuration changed = model;
    changed.SMTP_Server = "elsewhere.example";
    // Every step of the refused upload answers without OK, and the model keeps its old server.
    EXPECT_EQ(upload(transfer, ConfigurationText(changed)).find("OK"), std::string::npos);
    EXPECT_EQ(model.SMTP_Server, "mail.corp.example");
}

TEST_F(ViewerTransferTest, AllowedUploadKeepsMaskedPasswordsAndTakesNewOnes) {
    ViewerTransfer transfer(config, true);
    std::string text = download(transfer);
    Korvex_Configuration edited = model;
    // Parsed with Plain handling, the passwords that are still masked stay as mask text in edited.
    // On upload those keep the stored password, while the one typed anew replaces it.
    ASSERT_TRUE(ParseConfigurationText(text, edited, SecretHandling::Plain));
    edited.SMTP_Server = "new-local.corp.example";
    edited.Out_SMTP_Password = "typed-anew";
    const std::string replies = upload(transfer, ConfigurationText(edited));
    EXPECT_EQ(replies.find("NAK"), std::string::npos) << replies;
    EXPECT_TRUE(lastApply.applied);
    EXPECT_EQ(model.SMTP_Server, "new-local.corp.example");
    EXPECT_EQ(model.Out_SMTP_Password, "typed-anew");
    EXPECT_EQ(model.LDAP_BindPassword, "ldap-secret") << "a masked password keeps the stored one";
    ASSERT_EQ(model.Accounts.size(), 1u);
    EXPECT_EQ(model.Accounts[0].Password, "account-secret");
    EXPECT_EQ(temp.product().ReadText("SMTP", "Server", ""), "new-local.corp.example") << "saved to the store";
}

TEST_F(ViewerTransferTest, BadChunksAreRefusedAndNotStored) {
    ViewerTransfer transfer(config, true);
    transfer.Upload(ViewerTransfer::kUploadClear, "");
    const std::string chunk = "42;x;";
    const std::string check = ChunkCheckValue(chunk);
    std::string offByOne = check;
    // Only the last digit is bumped, with 9 wrapping to 0, so 131 would become 132: still three
    // digits, but wrong by one.
    offByOne[2] = offByOne[2] == '9' ? '0' : static_cast<char>(offByOne[2] + 1);
    EXPECT_EQ(transfer.Upload(0, chunk + offByOne + "\r").reply, "NAK\r");
    EXPECT_TRUE(config.chunks.empty());
    const std::string tooLong(class_with_saveload_config::kChunkLength + 1, 'x');
    // A chunk one character over kChunkLength is refused even with a correct check value.
    EXPECT_EQ(transfer.Upload(0, tooLong + ChunkCheckValue(tooLong)).reply, "NAK\r");
    EXPECT_EQ(transfer.Upload(-1, chunk + check).reply, "NAK\r") << "no three-digit step";
    // chunks 0 and 2 only: 1 is missing
    EXPECT_EQ(transfer.Upload(0, chunk + check + "\r").reply, "OK\r");
    EXPECT_EQ(transfer.Upload(2, chunk + check).reply, "OK\r");
    // Check answers NAK while step 1 is missing and OK once it arrives out of order. Chunk 2 was
    // accepted without a trailing CR.
    EXPECT_EQ(transfer.Upload(ViewerTransfer::kUploadCheck, "").reply, "NAK\r");
    EXPECT_EQ(transfer.Upload(1, chunk + check).reply, "OK\r");
    EXPECT_EQ(transfer.Upload(ViewerTransfer::kUploadCheck, "").reply, "OK\r");
}

TEST_F(ViewerTransferTest, AnUnreadableTextChangesNothing) {
    ViewerTransfer transfer(config, true);
    transfer.Upload(ViewerTransfer::kUploadClear, "");
    // The chunk passes its check value, but the text it forms cannot be parsed, so Apply reports
    // unreadable and leaves the model unchanged.
    transfer.Upload(0, std::string("99;x;") + ChunkCheckValue("99;x;"));
    const auto outcome = transfer.Upload(ViewerTransfer::kUploadApply, "");
    EXPECT_TRUE(outcome.unreadable);
    EXPECT_FALSE(outcome.applied);
    EXPECT_EQ(model.SMTP_Server, "mail.corp.example");
}

TEST_F(ViewerTransferTest, PendingTextIsHandedOutMasked) {
    // during a cycle an upload waits; a download meanwhile must not show a
    // password typed into it
    config.LeaveImmediateMode();
    ViewerTransfer transfer(config, true);
    Korvex_Configuration edited = model;
    edited.Out_SMTP_Password = "typed-anew";
    // Outside immediate mode, Apply only keeps the text pending. The model takes it when
    // EnterImmediateMode is called again.
    upload(transfer, ConfigurationText(edited));
    ASSERT_TRUE(config.HasPendingText());
    EXPECT_TRUE(lastApply.pending);
    // The download now hands out the pending text, with the newly typed password masked.
    const std::string text = download(transfer);
    EXPECT_EQ(text.find("typed-anew"), std::string::npos);
    EXPECT_EQ(model.Out_SMTP_Password, "relay-secret");
    config.EnterImmediateMode();
    EXPECT_EQ(model.Out_SMTP_Password, "typed-anew");
}

}  // namespace
}  // namespace korvex
