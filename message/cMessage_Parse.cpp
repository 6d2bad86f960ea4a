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
// The spam check looks up only the first few addresses; a header that lists
// thousands must not grow the list (or the parse time) with them.
constexpr size_t kMaxIpAddresses = 256;

std::string firstAddress(std::string value) {
    ReplaceAll(value, "\\", "/");
    const auto found = ScanAddresses(value);
    return found.empty() ? std::string() : found.front();
}

// A delimiter line is "--" boundary, a closing one "--" boundary "--" (RFC
// 2046; trailing white space is already gone). One look-up per line keeps the
// parse linear however many boundaries a message announces.
bool isBoundaryLine(const std::unordered_set<std::string>& boundaries, std::string_view line) {
    if (boundaries.empty() || !line.starts_with("--")) return false;
    const std::string_view rest = line.substr(2);
    if (rest.size() > HeaderParseState::kMaxBoundaryLength + 2) return false;
    if (boundaries.count(std::string(rest))) return true;
    return rest.ends_with("--") && boundaries.count(std::string(rest.substr(0, rest.size() - 2)));
}

// The boundary parameter of a Content-Type line: quoted up to the closing
// quote, else up to ";" or white space.
std::string_view boundaryParameter(std::string_view bare, size_t valueStart) {
    if (valueStart < bare.size() && bare[valueStart] == '"') {
        const size_t close = bare.find('"', valueStart + 1);
        return bare.substr(valueStart + 1, close == std::string_view::npos ? std::string_view::npos : close - valueStart - 1);
    }
    const size_t end = bare.find_first_of("; \t", valueStart);
    return bare.substr(valueStart, end == std::string_view::npos ? std::string_view::npos : end - valueStart);
}

// Whether the parser keeps anything of the header's value (rather than of the
// bare line, or nothing at all).
bool readsValue(const HeaderTraits& traits) {
    if (!traits.envelope.empty()) return true;
    switch (traits.kind) {
        case HeaderKind::Identity:
        case HeaderKind::Mailer:
        case HeaderKind::Subject:
        case HeaderKind::From:
        case HeaderKind::OtherSender:
        case HeaderKind::To:
        case HeaderKind::TargetAddress: return true;
        default: return false;
    }
}

// Without blanks and tabs at both ends, as a view: most header values are
// trimmed only to be compared or appended.
std::string_view blanksTrimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

void cMessage::ParseLine(std::string_view line) {
    lineFlags = LineFlags{};
    // A view of the line: nothing here keeps it, and copying every line was a
    // good part of the parse.
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\r' || bare.back() == '\n')) bare.remove_suffix(1);
    auto leaveHeader = [this] {
        if (parse.inHeader && parse.multipart) parse.inPreamble = true;
        // The last part header before the empty line may name the attachment.
        if (parse.inPartHeader) finishPartHeader();
        parse.inHeader = parse.inPartHeader = parse.sawBlankLine = false;
    };
    if (bare.empty()) leaveHeader();
    // white space as isspace has it in the C locale, without a call per character
    auto isWhite = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!bare.empty() && isWhite(bare.back())) bare.remove_suffix(1);
    if (parse.inHeader && bare.empty()) parse.sawBlankLine = true;
    if (parse.inHeader && parse.sawBlankLine && !bare.empty() && bare.find(':') == std::string_view::npos)
        leaveHeader();

    // One split serves both: the message header is also the first part header.
    const HeaderStart start = parse.inHeader || parse.inPartHeader ? SplitHeaderLine(bare) : HeaderStart{};
    if (parse.inHeader) parseHeaderLine(bare, start);
    if (parse.inPartHeader) {
        parsePartHeaderLine(bare, start);
    } else if (!bare.empty() && isBoundaryLine(parse.boundaries, bare)) {
        parse.inPartHeader = true;
        parse.currentPartHeader = HeaderParseState::PartHeader::Other;
        parse.currentPartValue.clear();
        parse.inPreamble = false;
    }
}

void cMessage::collectEnvelope(std::string value, bool keepBackslashes) {
    if (!keepBackslashes) ReplaceAll(value, "\\", "/");
    envelopeCandidates += value + " ";
}

void cMessage::parseHeaderLine(std::string_view bare, const HeaderStart& start) {
    const bool newHeader = start.isStart && start.valid;
    std::string_view value;
    if (newHeader) {
        if (parse.inReceived) {
            const std::string found = ParseReceivedFor(receivedText);
            if (!found.empty()) collectEnvelope(found, false);
        }
        parse.inReceived = start.name == "RECEIVED";
        parse.currentTraits = TraitsOfHeader(start.name);
        parse.sawBlankLine = false;
        receivedText.clear();
        envelopeCandidates += " \\ ";  // the border between two headers
        value = start.value;
    } else {
        value = bare;  // a continuation (or a line with an invalid name) adds to the current header
    }
    const HeaderTraits& traits = parse.currentTraits;
    if (ipList.size() < kMaxIpAddresses && !traits.ipExempt) AppendIPv4Addresses(bare, ipList);
    // Most header lines (X-... by the dozen, continuation lines of a long
    // Content-Type) feed no field: only the kinds that look at the bare line.
    readBareLine(traits.kind, bare);
    if (!readsValue(traits)) return;
    if (value.size() > kMaxValue) value = value.substr(0, kMaxValue);
    // "=5f" (an encoded "_") is rare: copy the value only when it is there and
    // something reads the value (most header lines feed no field).
    std::string decoded;
    if (value.find("=5f") != std::string_view::npos) {
        decoded = value;
        ReplaceAll(decoded, "=5f", "_");
        value = decoded;
    }
    // The recipient filter shapes recipient candidates only: a subject or an
    // identity keeps its text and case. Made only for the headers that use it:
    // most header lines are not recipient headers, and this was the costliest
    // step of a header line.
    auto recipientValue = [&, raw = value] {
        return traits.sender ? TrimBlanks(raw)
                                    : TrimBlanks(FilterRecipient(raw, filterStartOn, filterStart, filterEndOn, filterEnd));
    };
    const std::string_view trimmedValue = blanksTrimmed(value);

    for (const EnvelopeHeader& header : traits.envelope) {
        if (!headerSwitches[header.headerSwitch - 1]) continue;
        switch (header.action) {
            case EnvelopeAction::Collect: collectEnvelope(recipientValue(), false); break;
            case EnvelopeAction::CollectKeepBackslash: collectEnvelope(recipientValue(), true); break;
            case EnvelopeAction::ReceivedText: receivedText += recipientValue() + " "; break;
        }
    }

    switch (traits.kind) {
        case HeaderKind::Identity: (messageIdentity += trimmedValue) += ' '; break;
        case HeaderKind::Mailer: (mailer += trimmedValue) += ' '; break;
        case HeaderKind::Subject: (subject += trimmedValue) += ' '; break;
        case HeaderKind::From:
            (fromText += ' ') += trimmedValue;
            // A folded From may carry the address on a later line only.
            if (std::string address = firstAddress(std::string(trimmedValue)); !address.empty()) senderAddress = address;
            lineFlags.stripQuotes = true;
            break;
        case HeaderKind::OtherSender:
            if (TrimBlanks(senderAddress).empty()) senderAddress = firstAddress(std::string(trimmedValue));
            break;
        case HeaderKind::To: (toText += trimmedValue) += ' '; break;
        case HeaderKind::TargetAddress:
            if (newHeader) {
                useHeaders = false;
                targetAddress = ScanAddressesJoined(recipientValue());
            }
            break;
        default: break;  // the kinds of the bare line: readBareLine
    }
}

void cMessage::readBareLine(HeaderKind kind, std::string_view bare) {
    switch (kind) {
        case HeaderKind::ContentType:
            if (!parse.multipart && FindNoCase(bare, "multipart") != std::string_view::npos) parse.multipart = true;
            break;
        case HeaderKind::ReadReceipt: lineFlags.readReceipt = true; break;
        case HeaderKind::Sensitivity: lineFlags.sensitivity = true; break;
        case HeaderKind::References:
            if (FindNoCase(bare, "references:") == std::string_view::npos) lineFlags.extraReferences = true;
            break;
        default: break;
    }
}

void cMessage::finishPartHeader() {
    if (parse.currentPartHeader != HeaderParseState::PartHeader::Other) {
        const std::string& value = parse.currentPartValue;
        const size_t at = FindNoCase(value, "name=");
        if (at != std::string_view::npos) {
            std::string file = TrimBlanks(value.substr(at + 5));
            if (!file.empty() && file.front() == '"') file.erase(0, 1);
            file = file.substr(0, file.find('"'));
            file.erase(std::remove(file.begin(), file.end(), ','), file.end());
            attachmentNames += file + " ";
            lineFlags.voicemail = true;
        }
    }
    parse.currentPartHeader = HeaderParseState::PartHeader::Other;
    parse.currentPartValue.clear();
}

void cMessage::parsePartHeaderLine(std::string_view bare, const HeaderStart& start) {
    using PartHeader = HeaderParseState::PartHeader;
    if (start.isStart && start.valid) {
        finishPartHeader();
        parse.currentPartHeader = start.name == "CONTENT-TYPE"          ? PartHeader::ContentType
                                  : start.name == "CONTENT-DISPOSITION" ? PartHeader::ContentDisposition
                                                                        : PartHeader::Other;
    }
    // Only the two headers that may name an attachment keep their value: the
    // others would cost a copy per line for nothing.
    if (parse.currentPartHeader != PartHeader::Other && parse.currentPartValue.size() < kMaxValue) {
        const std::string_view piece = start.isStart && start.valid ? std::string_view(start.value) : bare;
        parse.currentPartValue.append(piece.substr(0, kMaxValue - parse.currentPartValue.size()));
    }
    // With every boundary slot taken, a flood of boundary parameters costs no search.
    if (parse.currentPartHeader != PartHeader::ContentType || parse.boundaries.size() >= HeaderParseState::kMaxBoundaries)
        return;
    const size_t at = FindNoCase(bare, "boundary=");
    if (at == std::string_view::npos) return;
    const std::string_view token = boundaryParameter(bare, at + 9);
    // Longer than RFC 2046 allows, or one too many: not a boundary we follow.
    if (token.size() > 3 && token.size() <= HeaderParseState::kMaxBoundaryLength &&
        parse.boundaries.size() < HeaderParseState::kMaxBoundaries)
        parse.boundaries.emplace(token);
}

}  // namespace korvex
