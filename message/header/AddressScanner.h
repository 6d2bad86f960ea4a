#pragma once
// Turns header text into e-mail addresses, IPv4 addresses and the recipients of
// the "for" clause of Received headers.
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// The e-mail addresses in text, lower-cased, in text order, duplicates kept.
// Quoted strings (display names) are skipped; a token needs a local part, an
// "@" and a dotted domain that does not begin or end with "_", "-" or ".".
std::vector<std::string> ScanAddresses(std::string_view text);

// ScanAddresses joined, each address followed by one blank.
std::string ScanAddressesJoined(std::string_view text);

// The addresses named after the word "for" in a Received header text (up to a
// word such as "envelope-from"), each group followed by one blank.
std::string ParseReceivedFor(std::string_view text);

// The dotted IPv4 addresses in text: runs of digits and dots with exactly four
// non-empty parts of 0 to 255, in order, duplicates kept.
std::vector<std::string> FindIPv4Addresses(std::string_view text);
// The same, appended to result: no list of its own for every header line.
void AppendIPv4Addresses(std::string_view text, std::vector<std::string>& result);

}  // namespace korvex
