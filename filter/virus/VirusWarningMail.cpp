/*
 * Builds the text that wraps an infected message. VirusWarningHead writes the header of a
 * multipart/mixed mail to the operator, then a plain-text part naming sender, recipients, subject
 * and virus. It adds the external scanner's lines when externalScanner is set and ends with the
 * head of a message/rfc822 part. The infected mail follows directly, and VirusWarningTail closes
 * it. Both calls need the same boundary from VirusWarningBoundary.
 */
#include "filter/virus/VirusWarningMail.h"

#include "log/Catalogue.h"

namespace korvex {

// Drops the text from the last dot on: "2016030300000005.msg" gives
// "------=_NextPart_2016030300000005". A name without a dot is used whole, since substr up to npos
// takes everything.
std::string VirusWarningBoundary(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    return "------=_NextPart_" + fileName.substr(0, dot);
}

std::string VirusWarningHead(const VirusWarningInput& in) {
    std::vector<std::string> lines = {
        "To: " + in.operatorAddress,
        "From: Korvex Virus Detection on " + in.hostName + " <" + in.operatorAddress + ">",
        "MIME-Version: 1.0",
        "Content-Type: Multipart/Mixed;",
        "  boundary=\"" + in.boundary + "\"",
        "Subject: " + CatalogueTemplate(Text::VirusAlertSubject),
        "",
        "This is a multi-part message in MIME format.",
        "",
        "--" + in.boundary,
        "Content-Type: text/plain;",
        "Content-Transfer-Encoding: 7bit",
        "",
        CatalogueTemplate(Text::VirusAlertBody),
        "",
        CatalogueTemplate(Text::VirusFrom) + in.sender,
        CatalogueTemplate(Text::VirusSentTo) + in.recipients,
        CatalogueTemplate(Text::VirusSubject) + in.subject,
        CatalogueTemplate(Text::VirusType) + in.virusName,
    };
    if (in.externalScanner) {
        lines.push_back(CatalogueTemplate(Text::ScannerOutputFollows));
        lines.insert(lines.end(), in.scannerReport.begin(), in.scannerReport.end());
    }
    const std::vector<std::string> attachmentHead = {
        "--" + in.boundary,
        "Content-Type: message/rfc822;",
        "\tname=\"virusmail.eml\"",
        "Content-Transfer-Encoding: 7bit",
        "Content-Disposition: attachment;",
        "\tfilename=\"virusmail.eml\"",
        "",
    };
    lines.insert(lines.end(), attachmentHead.begin(), attachmentHead.end());
    std::string text;
    // Every line, including the final empty one, ends in CR LF, so the attached mail starts right
    // after the part header's blank line.
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

std::string VirusWarningTail(const std::string& boundary) { return "\r\n--" + boundary + "--\r\n"; }

}  // namespace korvex
