/*
 * Loads the sender replacements and the VENTARO forwarding and white lists from text files in a
 * folder, and maps recipients through them. The two Parse functions turn raw lines into entries;
 * the Load methods read the files with ReadListFile and assign a member list only after a complete
 * read and parse. MapVentaroRecipient then consults whitelist_ and forwards_. Address extraction
 * comes in as a callback from the caller.
 */
#include "config/lists/FileLists.h"

#include "base/Strings.h"
#include "base/ccException.h"
#include "config/lists/ListFile.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

// The first address the extractor finds, lower-cased, or an empty string when it finds none.
std::string firstAddress(const AddressExtractor& addresses, std::string_view text) {
    const std::vector<std::string> found = addresses(text);
    return found.empty() ? std::string() : LowerCase(found.front());
}

std::string inFolder(const std::string& folder, const char* name) { return folder + "/" + name; }

}  // namespace

// Lines without a comma are skipped, and both trimmed sides must have at least 2 characters. For
// example, " a@x , b@y " gives from "a@x" and to "b@y", while "a,bc" is dropped.
std::vector<sFROM_replacement> ParseReplacements(const std::vector<std::string>& lines) {
    std::vector<sFROM_replacement> pairs;
    for (const std::string& line : lines) {
        const size_t comma = line.find(',');
        if (comma == std::string::npos) continue;
        sFROM_replacement pair{Trimmed(line.substr(0, comma)), Trimmed(line.substr(comma + 1))};
        if (pair.from.size() >= 2 && pair.to.size() >= 2) pairs.push_back(std::move(pair));
    }
    return pairs;
}

// The whole line is lower-cased first. Without a ";" the whole line becomes the sender and the
// target is empty. The sender part is never trimmed. The error reports line n + 1, counting from
// 1.
std::vector<sVENTARO_forward> ParseVentaroForwards(const std::vector<std::string>& lines,
                                                   const AddressExtractor& addresses) {
    std::vector<sVENTARO_forward> entries;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string line = LowerCase(lines[n]);
        const size_t semicolon = line.find(';');
        sVENTARO_forward entry{line.substr(0, semicolon),
                               semicolon == std::string::npos ? std::string() : line.substr(semicolon + 1)};
        if (entry.sender.empty() && entry.target.empty()) continue;
        entry.target = Trimmed(entry.target);
        if (!entry.target.empty() && addresses(entry.target).empty())
            throw ccException(FormatText("VENTARO: Fehler in rules.txt bei Mailadresse in Zeile %d.", n + 1));
        entries.push_back(std::move(entry));
    }
    return entries;
}

void FileLists::LoadReplacements(const std::string& folder) {
    const ListFileContent file = ReadListFile(inFolder(folder, kReplacementsFile));
    if (file.status == ListFileContent::Status::Unreadable)
        LogLine(CatalogueText(Text::FileReadWriteFailed, kReplacementsFile) + " " + file.error);
    // Only Read replaces the list, so Missing returns silently and Unreadable returns after its
    // log line.
    if (file.status != ListFileContent::Status::Read) return;
    replacements_ = ParseReplacements(file.lines);
}

void FileLists::LoadVentaroLists(const std::string& folder, const AddressExtractor& addresses) {
    const ListFileContent rules = ReadListFile(inFolder(folder, kVentaroRulesFile));
    if (rules.status != ListFileContent::Status::Read) {
        if (rules.status == ListFileContent::Status::Unreadable) LogLine(rules.error);
        // The throw comes before forwards_ is touched, so the previous forwarding list stays in
        // force.
        throw ccException("VENTARO: Konnte rules.txt Datei nicht");
    }
    // If parsing throws, forwards_ keeps its old contents and whitelist.txt is never read.
    forwards_ = ParseVentaroForwards(rules.lines, addresses);

    const ListFileContent white = ReadListFile(inFolder(folder, kVentaroWhitelistFile));
    if (white.status == ListFileContent::Status::Unreadable) {
        LogLine(CatalogueText(Text::FileReadWriteFailed, kVentaroWhitelistFile) + " " + white.error);
        return;
    }
    // A Missing white list has no lines, so it reaches here and leaves the list empty.
    whitelist_.clear();
    for (const std::string& line : white.lines) whitelist_.push_back(LowerCase(line));
}

std::string FileLists::MapVentaroRecipient(std::string_view sender, const std::string& recipient,
                                           const VentaroPrefixes& prefixes, const AddressExtractor& addresses) const {
    const std::string from = Trimmed(LowerCase(sender));
    // Each white-list entry is trimmed and lower-cased, then compared with the recipient exactly
    // as passed; the recipient itself is not lower-cased.
    for (const std::string& entry : whitelist_)
        if (Trimmed(LowerCase(entry)) == recipient) return recipient;
    if (forwards_.empty()) return recipient;
    std::string result;
    bool matched = false;
    const auto add = [&](const std::string& text) {
        if (!result.empty()) result += ";";
        result += text;
        matched = true;
    };
    const std::string recipientAddress = firstAddress(addresses, recipient);
    for (const sVENTARO_forward& entry : forwards_) {
        // The entry's first occurrence in the sender must end the sender.
        const size_t at = from.find(entry.sender);
        if (at == std::string::npos || at + entry.sender.size() != from.size()) continue;
        if (entry.target.empty())
            add(prefixes.case2 + recipient);
        else if (recipientAddress == firstAddress(addresses, entry.target))
            add(prefixes.case3 + entry.target);
    }
    // Contributions appear in forwards_ order. If nothing matched, case1 is prefixed to the
    // recipient.
    return matched ? result : prefixes.case1 + recipient;
}

}  // namespace korvex
