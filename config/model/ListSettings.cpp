/*
 * Reads and writes the list-valued settings. Each list is stored as a count value plus numbered
 * values or numbered subkeys under a product key. Every loader passes its stored count through
 * BoundedListCount before looping, and every saver writes the elements first and the count or
 * format flag after them. Accounts and schedule entries are subkeys numbered from 1, domains and
 * filter entries are values numbered from 1, and spam zones and exchanged domains are numbered
 * from 0. Filter lists are read in two formats but always saved in the new one.
 */
#include "config/model/ListSettings.h"

#include <algorithm>
#include <cctype>

#include "base/Strings.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "config/model/AccountFields.h"
#include "config/store/ccRegistry_Key.h"

namespace korvex {
namespace {

// The element's key of a list of subkeys: "POP3\3".
std::string elementPath(const std::string& section, uint32_t index) {
    return section + "\\" + std::to_string(index);
}

// Adds an entry, trimmed and only when not empty if the list is kept trimmed.
void addEntry(std::vector<std::string>& list, const std::string& entry, bool trim) {
    // An untrimmed list keeps each entry exactly as stored, empty ones included.
    if (!trim) {
        list.push_back(entry);
        return;
    }
    // An entry that trims to nothing is dropped.
    std::string t = Trimmed(entry);
    if (!t.empty()) list.push_back(std::move(t));
}

// Category of an old-format entry by its IFtype; kFilterCategories drops it.
FilterCategory categoryOfIFtype(uint32_t type) {
    // The IFtype indexes this table, whose order differs from FilterCategory: IFtype 0 gives
    // InRecipient and 3 gives InAttachmentName. IFtype 6 or more gives kFilterCategories, which
    // the caller skips.
    static constexpr FilterCategory kByType[] = {InRecipient, InSender, InSubject, InAttachmentName, InText, InHeader};
    return type < std::size(kByType) ? kByType[type] : kFilterCategories;
}

// Values named first .. first+n-1 of one key, text default def.
std::vector<std::string> readValues(ccRegistry_Key& key, uint32_t first, uint32_t count, const std::string& def) {
    std::vector<std::string> values;
    // Value names are decimal numbers; for example first 1 and count 3 read "1", "2" and "3". A
    // missing value takes def.
    for (uint32_t i = 0; i < count; ++i) values.push_back(key.ReadString(std::to_string(first + i), def));
    return values;
}

// Only the values are written; the caller writes the matching count.
void writeValues(ccRegistry_Key& key, uint32_t first, const std::vector<std::string>& values) {
    for (size_t i = 0; i < values.size(); ++i)
        WriteTextValue(key, std::to_string(first + i), values[i]);
}

}  // namespace

uint32_t BoundedListCount(uint32_t stored, const std::string& name) {
    // An oversized count is clamped rather than rejected, so the first kMaxListCount elements
    // still load and the excess is logged.
    if (stored <= kMaxListCount) return stored;
    // A count of -1 would build four billion records under the store's lock.
    LogLine(FormatText("%s: %d > %d", name, static_cast<long long>(stored), static_cast<long long>(kMaxListCount)));
    return kMaxListCount;
}

std::vector<POP3_IMAP_Properties> LoadAccounts(const ProductKey& product, const std::string& tlsProviderDomain) {
    std::vector<POP3_IMAP_Properties> accounts;
    // The subkeys are POP3\1 to POP3\n. A count of 0 gives an empty list. The provider domain is
    // passed on so each account can derive its SSL default.
    const uint32_t count = BoundedListCount(product.ReadNumber("POP3", "nPOP3", 0), "POP3\\nPOP3");
    for (uint32_t i = 1; i <= count; ++i) {
        ccRegistry_Key key = product.Section(elementPath("POP3", i));
        accounts.push_back(LoadAccount(key, tlsProviderDomain));
    }
    return accounts;
}

void SaveAccounts(const ProductKey& product, const std::vector<POP3_IMAP_Properties>& accounts) {
    for (size_t i = 0; i < accounts.size(); ++i) {
        ccRegistry_Key key = product.CreateSection(elementPath("POP3", i + 1));
        SaveAccount(key, accounts[i]);
    }
    // The count is written only after every element has been written.
    product.WriteNumber("POP3", "nPOP3", accounts.size());
}

std::vector<Scheduletime> LoadSchedule(const ProductKey& product) {
    std::vector<Scheduletime> entries;
    const uint32_t count = BoundedListCount(product.ReadNumber("Schedule", "nSchedule", 0), "Schedule\\nSchedule");
    for (uint32_t i = 1; i <= count; ++i) {
        ccRegistry_Key key = product.Section(elementPath("Schedule", i));
        // Missing values read as 0, which is Monday 00:00.
        entries.push_back({key.ReadDWORD("Weekday", 0), key.ReadDWORD("Hour", 0), key.ReadDWORD("Minute", 0)});
    }
    return entries;
}

void SaveSchedule(const ProductKey& product, const std::vector<Scheduletime>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        ccRegistry_Key key = product.CreateSection(elementPath("Schedule", i + 1));
        WriteNumberValue(key, "Weekday", entries[i].Weekday);
        WriteNumberValue(key, "Hour", entries[i].Hour);
        WriteNumberValue(key, "Minute", entries[i].Minute);
    }
    product.WriteNumber("Schedule", "nSchedule", entries.size());
}

std::vector<std::string> LoadDomains(const ProductKey& product) {
    ccRegistry_Key key = product.Section("SMTP\\Domains");
    // The count nDomains sits in the same key as the values 1..n.
    std::vector<std::string> domains = readValues(key, 1, BoundedListCount(key.ReadDWORD("nDomains", 0), "SMTP\\Domains\\nDomains"), "");
    // Domains are lowercased on load.
    for (std::string& domain : domains) domain = LowerCase(domain);
    return domains;
}

void SaveDomains(const ProductKey& product, const std::vector<std::string>& domains) {
    ccRegistry_Key key = product.CreateSection("SMTP\\Domains");
    writeValues(key, 1, domains);
    WriteNumberValue(key, "nDomains", domains.size());
}

const char* FilterListSection(FilterListKind kind) { return kind == FilterListKind::White ? "Whitelist" : "Blacklist"; }

FilterList LoadFilterList(const ProductKey& product, FilterListKind kind) {
    const std::string section = FilterListSection(kind);
    FilterList list;
    // A nonzero newFormat means one subkey per category with values 1..nEntries. Otherwise the old
    // format of one subkey per entry is read.
    if (product.ReadNumber(section, "newFormat", 0) != 0) {
        // Only the white list was ever trimmed in this format.
        const bool trim = kind == FilterListKind::White;
        for (int c = 0; c < kFilterCategories; ++c) {
            ccRegistry_Key key = product.Section(section + "\\" + kFilterCategoryNames[c]);
            // Each category's count is clamped separately, and the log label names only the
            // section.
            for (const std::string& entry : readValues(key, 1, BoundedListCount(key.ReadDWORD("nEntries", 0), section + "\\nEntries"), ""))
                addEntry(list.entries[c], entry, trim);
        }
        return list;
    }
    // The old format was trimmed only for the black list.
    const bool trim = kind == FilterListKind::Black;
    // In the old format, subkeys section\1 to section\n each hold an IFtype and an IF_Parameter.
    const uint32_t count = BoundedListCount(product.ReadNumber(section, "nIFs", 0), section + "\\nIFs");
    for (uint32_t i = 1; i <= count; ++i) {
        ccRegistry_Key key = product.Section(elementPath(section, i));
        const FilterCategory category = categoryOfIFtype(key.ReadDWORD("IFtype", 0));
        if (category == kFilterCategories) continue;
        // A missing IF_Parameter reads as "unknown" and is kept, since it is not empty.
        addEntry(list[category], key.ReadString("IF_Parameter", "unknown"), trim);
    }
    return list;
}

void SaveFilterList(const ProductKey& product, FilterListKind kind, const FilterList& list) {
    const std::string section = FilterListSection(kind);
    for (int c = 0; c < kFilterCategories; ++c) {
        ccRegistry_Key key = product.CreateSection(section + "\\" + kFilterCategoryNames[c]);
        writeValues(key, 1, list.entries[c]);
        WriteNumberValue(key, "nEntries", list.entries[c].size());
    }
    // newFormat is set after every category is written, so the next load takes the new-format
    // branch.
    product.WriteNumber(section, "newFormat", 1);
}

std::vector<Spamserver_Properties> LoadSpamservers(const ProductKey& product) {
    ccRegistry_Key key = product.Section("Spam");
    std::vector<Spamserver_Properties> zones;
    // Zone values are numbered from 0, and missing ones read as "error". kRetiredZone is dropped
    // on load, so the next save leaves it out.
    for (std::string& name : readValues(key, 0, BoundedListCount(key.ReadDWORD("nServers", 0), "Spam\\nServers"), "error"))
        if (name != kRetiredZone) zones.push_back({std::move(name)});
    return zones;
}

void SaveSpamservers(const ProductKey& product, const std::vector<Spamserver_Properties>& zones) {
    ccRegistry_Key key = product.CreateSection("Spam");
    for (size_t i = 0; i < zones.size(); ++i) WriteTextValue(key, std::to_string(i), zones[i].name);
    WriteNumberValue(key, "nServers", zones.size());
}

std::vector<sExchanged_Domain> LoadExchangedDomains(const ProductKey& product) {
    // One count in Exchanged_Domains governs two parallel keys: pair i is value i of
    // Exchanged_DomainsOld with value i of Exchanged_DomainsNew, and missing values read as
    // "error".
    const uint32_t count = BoundedListCount(product.ReadNumber("Exchanged_Domains", "nDomains", 0), "Exchanged_Domains\\nDomains");
    ccRegistry_Key oldKey = product.Section("Exchanged_DomainsOld");
    ccRegistry_Key newKey = product.Section("Exchanged_DomainsNew");
    const std::vector<std::string> olds = readValues(oldKey, 0, count, "error");
    const std::vector<std::string> news = readValues(newKey, 0, count, "error");
    std::vector<sExchanged_Domain> pairs;
    // Both vectors hold exactly count elements, so every index is in range.
    for (uint32_t i = 0; i < count; ++i) pairs.push_back({olds[i], news[i]});
    return pairs;
}

void SaveExchangedDomains(const ProductKey& product, const std::vector<sExchanged_Domain>& pairs) {
    ccRegistry_Key oldKey = product.CreateSection("Exchanged_DomainsOld");
    ccRegistry_Key newKey = product.CreateSection("Exchanged_DomainsNew");
    for (size_t i = 0; i < pairs.size(); ++i) {
        WriteTextValue(oldKey, std::to_string(i), pairs[i].oldDomain);
        WriteTextValue(newKey, std::to_string(i), pairs[i].newDomain);
    }
    // The count is written once, in a third section, after both value keys.
    product.WriteNumber("Exchanged_Domains", "nDomains", pairs.size());
}

}  // namespace korvex
