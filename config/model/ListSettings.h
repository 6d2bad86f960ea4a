#pragma once
// Loading and saving the list-valued settings. A list is a count value plus
// one subkey or value per element named by its decimal index. The count
// bounds what is read (a missing element gives a record of defaults); a save
// writes the elements and then the count and never deletes anything beyond it.
#include <string>
#include <vector>

#include "config/model/ListRecords.h"
#include "config/store/ProductKey.h"

namespace korvex {

// Mailbox accounts: POP3\nPOP3, subkeys POP3\1..n.
std::vector<POP3_IMAP_Properties> LoadAccounts(const ProductKey& product, const std::string& tlsProviderDomain);
void SaveAccounts(const ProductKey& product, const std::vector<POP3_IMAP_Properties>& accounts);

// Schedule entries: Schedule\nSchedule, subkeys Schedule\1..n.
std::vector<Scheduletime> LoadSchedule(const ProductKey& product);
void SaveSchedule(const ProductKey& product, const std::vector<Scheduletime>& entries);

// Local domains: SMTP\Domains\nDomains, values 1..n, lower-cased on load.
std::vector<std::string> LoadDomains(const ProductKey& product);
void SaveDomains(const ProductKey& product, const std::vector<std::string>& domains);

// White list ("Whitelist") or black list ("Blacklist"), current or old
// format on load, always the current format on save.
enum class FilterListKind { White, Black };
FilterList LoadFilterList(const ProductKey& product, FilterListKind kind);
void SaveFilterList(const ProductKey& product, FilterListKind kind, const FilterList& list);
const char* FilterListSection(FilterListKind kind);

// DNS blacklist zones: Spam\nServers, values 0..n-1 in Spam; the retired zone
// is dropped on load.
std::vector<Spamserver_Properties> LoadSpamservers(const ProductKey& product);
void SaveSpamservers(const ProductKey& product, const std::vector<Spamserver_Properties>& zones);
// The most records a list count may announce; a larger stored count (a -1 set
// by hand) is read as this with a log line, and korvexctl refuses it.
inline constexpr uint32_t kMaxListCount = 100000;
// stored, or kMaxListCount with a log line naming the value when it is larger.
uint32_t BoundedListCount(uint32_t stored, const std::string& name);

inline constexpr const char* kRetiredZone = "relays.ordb.org";

// Domain rewrite pairs: Exchanged_Domains\nDomains, values 0..n-1 in
// Exchanged_DomainsOld and Exchanged_DomainsNew.
std::vector<sExchanged_Domain> LoadExchangedDomains(const ProductKey& product);
void SaveExchangedDomains(const ProductKey& product, const std::vector<sExchanged_Domain>& pairs);

}  // namespace korvex
