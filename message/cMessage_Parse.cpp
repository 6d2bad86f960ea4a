// The header parser: runs on every line appended to a message.
#include <algorithm>
#include <cctype>

#include "message/header/AddressScanner.h"
#include "message/header/HeaderTables.h"
#include "message/header/HeaderText.h"
#include "message/header/RecipientFilter.h"
#include "message/cMessage.h"

namespace korvex {
namespace {

constexpr size_t kMaxValue = 5000;

std::string firstAddress(std::string value) {
    ReplaceAll(value, "\\", "/");
    const auto found = ScanAddresses(value);
    return found.empty() ? std::string() : found.front();
}

// A delimiter line is "--" boundary, a closing one "--" boundary "--" (RFC
// 2046; trailing white space is already gone). One look-up per line keeps the
// parse linear however many boundaries a message announces.
bool isBoundaryLine(const std::unordered_set<std::string>& boundaries, const std::string& line) {
    if (boundaries.empty() || !line.starts_with("--")) return false;
    const std::string_view rest = std::string_view(line).substr(2);
    if (rest.size() > HeaderParseState::kMaxBoundaryLength + 2) return false;
    if (boundaries.count(std::string(rest))) return true;
    return rest.ends_with("--") && boundaries.count(std::string(rest.substr(0, rest.size() - 2)));
}

// The boundary parameter of a Content-Type line: quoted up to the closing
// quote, else up to ";" or white space.
std::string boundaryParameter(const std::string& bare, size_t valueStart) {
    if (valueStart < bare.size() && bare[valueStart] == '"') {
        const size_t close = bare.find('"', valueStart + 1);
        return bare.substr(valueStart + 1, close == std::string::npos ? std::string::npos : close - valueStart - 1);
    }
    const size_t end = bare.find_first_of("; \t", valueStart);
    return bare.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
}

}  // namespace

void cMessage::ParseLine(std::string_view line) {
    lineFlags = LineFlags{};
    std::string bare(line);
    while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.pop_back();
    auto leaveHeader = [this] {
        if (parse.inHeader && parse.multipart) parse.inPreamble = true;
        // The last part header before the empty line may name the attachment.
        if (parse.inPartHeader) finishPartHeader();
        parse.inHeader = parse.inPartHeader = parse.sawBlankLine = false;
    };
    if (bare.empty()) leaveHeader();
    // TrimRight in place: one copy of the line per parse, not two.
    while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.back()))) bare.pop_back();
    if (parse.inHeader && bare.empty()) parse.sawBlankLine = true;
    if (parse.inHeader && parse.sawBlankLine && !bare.empty() && bare.find(':') == std::string::npos)
        leaveHeader();

    if (parse.inHeader) parseHeaderLine(bare);
    if (parse.inPartHeader) {
        parsePartHeaderLine(bare);
    } else if (!bare.empty() && isBoundaryLine(parse.boundaries, bare)) {
        parse.inPartHeader = true;
        parse.currentPartHeader.clear();
        parse.currentPartValue.clear();
        parse.inPreamble = false;
    }
}

void cMessage::collectEnvelope(std::string value, bool keepBackslashes) {
    if (!keepBackslashes) ReplaceAll(value, "\\", "/");
    envelopeCandidates += value + " ";
}

void cMessage::parseHeaderLine(const std::string& bare) {
    const HeaderStart start = SplitHeaderLine(bare);
    const bool newHeader = start.isStart && start.valid;
    std::string value;
    if (newHeader) {
        if (parse.currentHeader == "RECEIVED") {
            const std::string found = ParseReceivedFor(receivedText);
            if (!found.empty()) collectEnvelope(found, false);
        }
        parse.currentHeader = start.name;
        parse.sawBlankLine = false;
        receivedText.clear();
        envelopeCandidates += " \\ ";  // the border between two headers
        value = start.value;
    } else {
        value = bare;  // a continuation (or a line with an invalid name) adds to the current header
    }
    if (value.size() > kMaxValue) value.resize(kMaxValue);
    ReplaceAll(value, "=5f", "_");
    const std::string& name = parse.currentHeader;
    // The recipient filter shapes recipient candidates only: a subject or an
    // identity keeps its text and case. Made only for the headers that use it:
    // most header lines are not recipient headers, and this was the costliest
    // step of a header line.
    auto recipientValue = [&, raw = std::string_view(value)] {
        return IsSenderHeader(name) ? TrimBlanks(raw)
                                    : TrimBlanks(FilterRecipient(raw, filterStartOn, filterStart, filterEndOn, filterEnd));
    };
    const std::string trimmedValue = TrimBlanks(value);

    if (!IsIpExemptHeader(name))
        for (auto& ip : FindIPv4Addresses(bare)) ipList.push_back(std::move(ip));

    for (const EnvelopeHeader& header : EnvelopeHeaders()) {
        if (header.name != name || !headerSwitches[header.headerSwitch - 1]) continue;
        switch (header.action) {
            case EnvelopeAction::Collect: collectEnvelope(recipientValue(), false); break;
            case EnvelopeAction::CollectKeepBackslash: collectEnvelope(recipientValue(), true); break;
            case EnvelopeAction::ReceivedText: receivedText += recipientValue() + " "; break;
        }
    }

    if (name == "MESSAGE-ID" || name == "THREAD-INDEX") {
        messageIdentity += trimmedValue + " ";
    } else if (name == "X-MAILER") {
        mailer += trimmedValue + " ";
    } else if (name == "SUBJECT") {
        subject += trimmedValue + " ";
    } else if (name == "FROM") {
        fromText += " " + trimmedValue;
        // A folded From may carry the address on a later line only.
        if (std::string address = firstAddress(trimmedValue); !address.empty()) senderAddress = address;
        lineFlags.stripQuotes = true;
    } else if (IsSenderHeader(name)) {
        if (TrimBlanks(senderAddress).empty()) senderAddress = firstAddress(trimmedValue);
    } else if (name == "TO") {
        toText += trimmedValue + " ";
    } else if (name == "CONTENT-TYPE") {
        if (LowerCase(bare).find("multipart") != std::string::npos) parse.multipart = true;
    } else if (name == "READ-RECEIPT-TO" || name == "DISPOSITION-NOTIFICATION-TO") {
        lineFlags.readReceipt = true;
    } else if (name == "SENSITIVITY") {
        lineFlags.sensitivity = true;
    } else if (name == "X-KORVEX-TARGETADDRESS") {
        if (newHeader) {
            useHeaders = false;
            targetAddress = ScanAddressesJoined(recipientValue());
        }
    } else if (name == "REFERENCES") {
        if (LowerCase(bare).find("references:") == std::string::npos) lineFlags.extraReferences = true;
    }
}

void cMessage::finishPartHeader() {
    const std::string& name = parse.currentPartHeader;
    if (name == "CONTENT-TYPE" || name == "CONTENT-DISPOSITION") {
        const std::string& value = parse.currentPartValue;
        const size_t at = LowerCase(value).find("name=");
        if (at != std::string::npos) {
            std::string file = TrimBlanks(value.substr(at + 5));
            if (!file.empty() && file.front() == '"') file.erase(0, 1);
            file = file.substr(0, file.find('"'));
            file.erase(std::remove(file.begin(), file.end(), ','), file.end());
            attachmentNames += file + " ";
            lineFlags.voicemail = true;
        }
    }
    parse.currentPartHeader.clear();
    parse.currentPartValue.clear();
}

void cMessage::parsePartHeaderLine(const std::string& bare) {
    const HeaderStart start = SplitHeaderLine(bare);
    if (start.isStart && start.valid) {
        finishPartHeader();
        parse.currentPartHeader = start.name;
        parse.currentPartValue = start.value;
    } else {
        parse.currentPartValue += bare;
    }
    if (parse.currentPartValue.size() > kMaxValue) parse.currentPartValue.resize(kMaxValue);
    if (parse.currentPartHeader != "CONTENT-TYPE") return;
    const size_t at = LowerCase(bare).find("boundary=");
    if (at == std::string::npos) return;
    const std::string token = boundaryParameter(bare, at + 9);
    // Longer than RFC 2046 allows, or one too many: not a boundary we follow.
    if (token.size() > 3 && token.size() <= HeaderParseState::kMaxBoundaryLength &&
        parse.boundaries.size() < HeaderParseState::kMaxBoundaries)
        parse.boundaries.insert(token);
}

}  // namespace korvex
