#pragma once
// The lists read from text files in the program folder at the start of every
// processing cycle: the sender replacements ("replacements.csv") and the
// VENTARO forwarding list ("rules.txt") with its white list
// ("whitelist.txt"). A list is replaced only by a complete read, so a file
// that is missing or cannot be read leaves the last cycle's list in force.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// One sender replacement: "from,to" (both trimmed, each at least 2 characters).
struct sFROM_replacement {
    std::string from;
    std::string to;
    bool operator==(const sFROM_replacement&) const = default;
};

// One forwarding entry of rules.txt: "sender suffix;target" in lower case.
struct sVENTARO_forward {
    std::string sender;  // the text before the first ";"
    std::string target;  // the text after it, trimmed; may be empty
    bool operator==(const sVENTARO_forward&) const = default;
};

// The first address in a text, as the header parser finds addresses; kept
// out of this layer, the caller passes it in.
using AddressExtractor = std::function<std::vector<std::string>(std::string_view text)>;

// The pairs of the lines of replacements.csv, in file order.
std::vector<sFROM_replacement> ParseReplacements(const std::vector<std::string>& lines);

// The entries of the lines of rules.txt. Throws ccException "VENTARO: Fehler
// in rules.txt bei Mailadresse in Zeile N." for a target without an address.
std::vector<sVENTARO_forward> ParseVentaroForwards(const std::vector<std::string>& lines,
                                                   const AddressExtractor& addresses);

// The address prefixes of the three mapping cases (VENTARO\prefix_case_1..3).
struct VentaroPrefixes {
    std::string case1;  // no entry matched
    std::string case2;  // an entry for the sender without a target
    std::string case3;  // an entry whose target is the recipient
};

class FileLists {
public:
    // Reads replacements.csv from folder. Missing: the list stays, silently.
    // Unreadable: the list stays and a log line says why.
    void LoadReplacements(const std::string& folder);

    // Reads rules.txt and whitelist.txt from folder. Throws ccException with
    // "VENTARO: Konnte rules.txt Datei nicht" when rules.txt cannot be read,
    // or the address text of ParseVentaroForwards; the forwarding list then
    // keeps its contents and the white list is not read. A missing
    // whitelist.txt empties the white list; an unreadable one keeps it (log line).
    void LoadVentaroLists(const std::string& folder, const AddressExtractor& addresses);

    // The recipients text for recipient R of mail from sender S: R itself for
    // a white-listed R or an empty forwarding list, else the contributions of
    // every entry whose sender part ends S, joined by ";", else case1 + R.
    std::string MapVentaroRecipient(std::string_view sender, const std::string& recipient,
                                    const VentaroPrefixes& prefixes, const AddressExtractor& addresses) const;

    const std::vector<sFROM_replacement>& Replacements() const { return replacements_; }
    const std::vector<sVENTARO_forward>& VentaroForwards() const { return forwards_; }
    const std::vector<std::string>& VentaroWhitelist() const { return whitelist_; }

private:
    std::vector<sFROM_replacement> replacements_;
    std::vector<sVENTARO_forward> forwards_;
    std::vector<std::string> whitelist_;
};

inline constexpr const char* kReplacementsFile = "replacements.csv";
inline constexpr const char* kVentaroRulesFile = "rules.txt";
inline constexpr const char* kVentaroWhitelistFile = "whitelist.txt";

}  // namespace korvex
