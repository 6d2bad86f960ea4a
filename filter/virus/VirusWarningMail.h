#pragma once
// The warning that wraps an infected mail: a multipart mail to the virus
// operator whose second part is the infected mail, named "virusmail.eml".
#include <string>
#include <vector>

namespace korvex {

struct VirusWarningInput {
    std::string operatorAddress;
    std::string hostName;
    std::string boundary;      // "------=_NextPart_" + a token of the message counter
    std::string sender;
    std::string recipients;
    std::string subject;
    std::string virusName;
    bool externalScanner = false;
    std::vector<std::string> scannerReport;  // shown after text 84 (external scanner only)
};

// The boundary of the warning around the message file fileName ("2016030300000005.msg").
std::string VirusWarningBoundary(const std::string& fileName);

// The text put in front of the infected mail: the warning's header, its text
// part and the head of the attached part, up to its empty line. CR LF lines.
std::string VirusWarningHead(const VirusWarningInput& input);

// The text put after the infected mail: CR LF and the closing boundary line.
std::string VirusWarningTail(const std::string& boundary);

}  // namespace korvex
