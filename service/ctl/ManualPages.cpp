/*
 * Builds roff text for the manual pages. The settings page walks the key table section by section
 * and describes each key by a type phrase, its default and its meaning. The command list is parsed
 * back out of korvexctl's usage text. Program text placed in the page goes through RoffEscaped.
 */
#include "service/ctl/ManualPages.h"

#include <sstream>
#include <vector>

#include "base/Strings.h"
#include "config/model/SettingKeyMeanings.h"
#include "config/model/SettingKeys.h"

namespace korvex {
namespace {

// Indexed by the KeyType value cast to int, so the entries follow the enum's order.
constexpr const char* kTypeWords[] = {
    "number",                    // KeyType::Number
    "switch, 0 or 1",            // KeyType::Switch
    "switch, on when above 0",   // KeyType::SwitchPositive
    "text",                      // KeyType::Text
    "password, stored scrambled, never shown",  // KeyType::Secret
};

std::string typeWord(const SettingKey& key) {
    // A masked Text key reads as a password, without the scrambled storage that Secret keys have.
    if (key.type == KeyType::Text && key.masked) return "password, never shown";
    return kTypeWords[static_cast<int>(key.type)];
}

std::string defaultText(const SettingKey& key) {
    // Defaults taken from another value are described in words; Fixed falls through to the key's
    // own default.
    switch (key.defaultFrom) {
        case KeyDefault::Postmaster: return "the value of SMTP Postmaster";
        case KeyDefault::ArchiveFolder: return "the program folder followed by archive";
        case KeyDefault::Fixed: break;
    }
    // Secret and masked keys never show their default, whatever is in the table.
    if (key.type == KeyType::Secret || key.masked) return "empty";
    if (!key.IsText()) return std::to_string(key.number);
    return key.text.empty() ? "empty" : "\"" + key.text + "\"";
}

// Sections in the order they first appear in the table.
std::vector<std::string> sectionsInOrder() {
    // Uses SameKeyName, so sections the comparison treats as equal are merged under the first
    // spelling met.
    std::vector<std::string> sections;
    for (const SettingKey& key : SettingKeys()) {
        bool seen = false;
        for (const auto& s : sections) seen = seen || SameKeyName(s, key.section);
        if (!seen) sections.push_back(key.section);
    }
    return sections;
}

}  // namespace

std::string RoffEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // roff reads a line beginning with a dot or quote as a request; \& in front makes it text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string SettingsManualPage(const std::string& version) {
    std::ostringstream page;
    page << ".TH KORVEX\\-SETTINGS 5 \"\" \"Korvex " << RoffEscaped(version) << "\" \"File Formats\"\n"
         << ".SH NAME\nkorvex\\-settings \\- the settings of KorvexSrv\n"
         << ".SH SYNOPSIS\n.B korvexctl show\n.RI [ SECTION ]\n.br\n"
         << ".B korvexctl set\n.I SECTION NAME VALUE\n"
         << ".SH DESCRIPTION\n"
         << "KorvexSrv keeps its settings in the settings store of its program folder\n"
         << "(\\fI/var/lib/korvex/registry.db\\fR in the package, or \\fB$KORVEX_REGISTRY\\fR).\n"
         << "They are read and changed with \\fBkorvexctl\\fR(8); a running service loads them\n"
         << "again after \\fBkorvexctl reload\\fR.\n"
         << "Names are compared without regard to case.\n"
         << "Each entry below gives the type and the default a key has when it is not stored.\n"
         << ".PP\n"
         << "Mailbox accounts, local domains, the schedule, the distribution rules and the other lists\n"
         << "are changed with their own commands (\\fBkorvexctl account\\fR, \\fBdomain\\fR, \\fBrule\\fR;\n"
         << "see \\fBkorvexctl\\fR(8)) and are not listed here.\n";
    for (const std::string& section : sectionsInOrder()) {
        page << ".SH \"SECTION " << RoffEscaped(section) << "\"\n";
        // Each section rescans the whole table, so keys keep their table order within it.
        for (const SettingKey& key : SettingKeys()) {
            if (!SameKeyName(key.section, section)) continue;
            const std::string meaning = SettingKeyMeaning(key.section, key.name);
            page << ".TP\n.B " << RoffEscaped(key.name) << "\n"
                 << "(" << RoffEscaped(typeWord(key)) << "; default " << RoffEscaped(defaultText(key)) << ")\n.br\n"
                 << (meaning.empty() ? "Not yet described." : RoffEscaped(meaning)) << "\n";
        }
    }
    page << ".SH FILES\n.TP\n.I /var/lib/korvex/registry.db\nthe settings store of the packaged service\n"
         << ".SH SEE ALSO\n.BR korvexctl (8),\n.BR KorvexSrv (8)\n";
    return page.str();
}

std::string CtlCommandsRoff(const std::string& usageText) {
    std::ostringstream roff;
    std::istringstream in(usageText);
    bool inCommands = false;
    for (std::string line; std::getline(in, line);) {
        // Everything before the "commands:" line, and every blank line, is skipped.
        if (line == "commands:") {
            inCommands = true;
            continue;
        }
        if (!inCommands || Trimmed(line).empty()) continue;
        // The six-space test must come first, because every help line also starts with two spaces;
        // the first unindented line ends the list.
        if (line.starts_with("      "))
            roff << RoffEscaped(Trimmed(line)) << "\n";
        else if (line.starts_with("  "))
            roff << ".TP\n.B " << RoffEscaped(Trimmed(line)) << "\n";
        else
            break;  // the closing remark
    }
    return roff.str();
}

}  // namespace korvex
