/*
 * Produces signature databases and sample mails for virus-scan tests. The marker database stores
 * kTestMarker as hex, and the hash database lists the MD5 and length of kHashedFileContent.
 * WriteTestSignatures writes both files into one folder. The mail builders assemble headers and
 * MIME parts with CRLF line ends. Every builder returns a plain string, so a zip from ZipOf can
 * become an attachment and a whole mail can be forwarded inside another.
 */
#include "support/VirusTestSupport.h"

#include <openssl/evp.h>

#include <filesystem>

#include "base/Base64.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"

namespace korvex::test {
namespace {

// Two lower-case hex digits per byte, high nibble first: byte 0x5f gives "5f". The unsigned char
// loop variable keeps bytes above 0x7f from turning into negative indexes.
std::string hexOf(const std::string& data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        text += kHex[c >> 4];
        text += kHex[c & 0xf];
    }
    return text;
}

// Base64 in lines of 76 characters, as mailers write it.
std::string base64Lines(const std::string& data) {
    const std::string encoded = Base64Encode(data);
    std::string lines;
    // Each 76-character slice gets its own CRLF, including a shorter last slice. Empty data gives
    // an empty string with no line at all.
    for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    return lines;
}

}  // namespace

std::string Md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length receives the digest size, 16 bytes for MD5, so hexOf yields 32 characters.
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return hexOf(std::string(reinterpret_cast<const char*>(digest), length));
}

// The fields after the name are 0 and *, which the header describes as any file and anywhere in
// it; the marker itself follows as hex.
std::string MarkerDatabase() { return std::string("Korvex.Test.Marker:0:*:") + hexOf(kTestMarker) + "\n"; }

std::string HashDatabase() {
    const std::string content = kHashedFileContent;
    // Fields are the MD5 hex, the byte count and the name, in that order, separated by colons.
    return Md5Hex(content) + ":" + std::to_string(content.size()) + ":Korvex.Test.Hash\n";
}

void WriteTestSignatures(const std::string& folder) {
    std::filesystem::create_directories(folder);
    WriteFileText(std::filesystem::path(folder) / "korvex-test.ndb", MarkerDatabase());
    WriteFileText(std::filesystem::path(folder) / "korvex-test.hdb", HashDatabase());
}

// The subject doubles as the local part of the Message-ID, so distinct subjects give distinct IDs.
// The text part and the base64 attachment sit between b1 boundaries, closed by --b1--.
std::string MailWithAttachment(const std::string& subject, const std::string& name, const std::string& data) {
    return "From: sender@outside.example\r\nTo: anna@corp.example\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@outside.example>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"" + name + "\"\r\n"
           "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" +
           base64Lines(data) + "--b1--\r\n";
}

std::string ZipOf(const std::string& memberName, const std::string& data) {
    TempFolder folder;
    const std::string input = (folder / "member").string();
    const std::string output = (folder / "archive.zip").string();
    WriteFileText(input, data);
    // The paths and the member name reach python as argv entries rather than being spliced into
    // the script. z.write stores the input file deflated under memberName.
    const CommandResult run = RunCommand(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z: z.write(sys.argv[2], sys.argv[3])\n",
         output, input, memberName});
    // A non-zero exit code throws, carrying the command's output.
    if (run.exitCode != 0) throw std::runtime_error("zipfile: " + run.output);
    return ReadFileText(output);
}

// inner is embedded unchanged as the message/rfc822 part. The CRLF before the closing boundary
// puts the boundary on its own line even when inner lacks a final line end.
std::string ForwardedMail(const std::string& subject, const std::string& inner) {
    return "From: forwarder@outside.example\r\nTo: anna@corp.example\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@outside.example>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"fw\"\r\n\r\n"
           "--fw\r\nContent-Type: text/plain\r\n\r\nForwarded as an attachment.\r\n"
           "--fw\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n" + inner +
           "\r\n--fw--\r\n";
}

std::string CleanMail(const std::string& subject) {
    return "From: sender@outside.example\r\nTo: anna@corp.example\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@outside.example>\r\n\r\nNothing attached.\r\n";
}

}  // namespace korvex::test
