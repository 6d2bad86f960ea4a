#pragma once
// Test signatures and test mails for the virus scan. The "virus" is a
// harmless marker string of our own and a file whose hash is listed: no real
// virus is ever written.
#include <string>

namespace korvex::test {

// The marker the test signature database names "Korvex.Test.Marker".
inline constexpr const char* kTestMarker = "KORVEX-HARMLESS-AV-TEST-MARKER-5f1c0e";
inline constexpr const char* kMarkerVirusName = "Korvex.Test.Marker.UNOFFICIAL";
// A file found by its hash ("Korvex.Test.Hash"), not by any byte in it.
inline constexpr const char* kHashedFileContent = "korvex hashed test file, harmless\n";
inline constexpr const char* kHashVirusName = "Korvex.Test.Hash.UNOFFICIAL";

// "korvex-test.ndb" (the marker anywhere in any file) as one database line.
std::string MarkerDatabase();
// "korvex-test.hdb" (md5:size:name of kHashedFileContent) as one line.
std::string HashDatabase();
// Writes both databases into folder (created).
void WriteTestSignatures(const std::string& folder);

// A mail with data as a base64 attachment named name.
std::string MailWithAttachment(const std::string& subject, const std::string& name, const std::string& data);
// A zip archive holding one file (made with python's zipfile, deflated).
std::string ZipOf(const std::string& memberName, const std::string& data);
// A mail forwarding inner as an attached message (message/rfc822).
std::string ForwardedMail(const std::string& subject, const std::string& inner);
// A plain mail without attachments.
std::string CleanMail(const std::string& subject);

// Lower-case hex MD5 of data.
std::string Md5Hex(const std::string& data);

}  // namespace korvex::test
