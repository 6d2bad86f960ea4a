#include "config/model/Korvex_Configuration.h"

#include <filesystem>
#include <mutex>

#include "config/model/ListSettings.h"
#include "config/store/ProductKey.h"
#include "config/store/RegistryStore.h"
#include "config/model/SettingKeys.h"
#include "config/rules/RuleRegistry.h"

namespace korvex {
namespace {

// Installed once into an empty zone list; the user may delete them for good.
const char* const kDefaultZones[] = {
    "zen.spamhaus.org",     "bl.spamcop.net",   "b.barracudacentral.org", "dnsbl.sorbs.net",
    "psbl.surriel.com",     "bl.mailspike.net", "dnsbl-1.uceprotect.net",
};
// Senders whose mail is never taken for spam: our own notices and updates.
const char* const kDefaultSenderPatterns[] = {"@korvex.local", "@update.korvex.local"};

std::mutex dialupSourceLock;  // guards dialupSource
std::function<std::vector<std::string>()> dialupSource;

std::string withTrailingSeparator(std::string folder) {
    if (folder.empty()) return "./";
    if (folder.back() != '/') folder.push_back('/');
    return folder;
}

bool fileExists(const std::string& folder, const char* name) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(folder) / name, ec);
}

// The scalar keys; the rows come in the order the repairs and derived defaults
// need, which is the order the settings have always been read in.
void loadScalars(Korvex_Configuration& model, const ProductKey& product) {
    std::string openSection;
    ccRegistry_Key section(product.Store());
    for (const SettingKey& key : SettingKeys()) {
        if (key.section != openSection) {
            section = product.Section(key.section);
            openSection = key.section;
        }
        LoadSettingKey(key, section, model);
    }
}

void saveScalars(const Korvex_Configuration& model, const ProductKey& product) {
    std::string openSection;
    ccRegistry_Key section(product.Store());
    for (const SettingKey& key : SettingKeys()) {
        if (key.section != openSection) {
            section = product.CreateSection(key.section);
            openSection = key.section;
        }
        SaveSettingKey(key, section, model);
    }
}

// The default zones go in once, when the list is empty and they never were.
void installDefaultZones(Korvex_Configuration& model, const ProductKey& product, bool writeBack) {
    if (!model.Spamservers.empty() || model.Default_Spamservers_already_set) return;
    for (const char* zone : kDefaultZones) model.Spamservers.push_back({zone});
    for (const char* pattern : kDefaultSenderPatterns) model.Whitelist[InSender].push_back(pattern);
    model.Default_Spamservers_already_set = true;
    if (!writeBack) return;
    // The whitelist additions are stored by the next save.
    SaveSpamservers(product, model.Spamservers);
    product.WriteNumber("Spam", "Default_Spamservers_already_set", 1);
}

void loadFrom(Korvex_Configuration& model, const std::string& productName, const Korvex_Configuration::LoadOptions& options) {
    const ProductKey product(model.Store(), productName);
    model.ResetToDefaults(options.programFolder);

    loadScalars(model, product);
    // Lists after the scalars: only the accounts depend on one
    // (Advanced\TLS_Provider_Domain), and no scalar depends on a list.
    model.Domains = LoadDomains(product);
    model.Accounts = LoadAccounts(product, model.TLS_Provider_Domain);
    model.Schedule = LoadSchedule(product);
    model.Rules = LoadRules(product);
    model.Whitelist = LoadFilterList(product, FilterListKind::White);
    model.Blacklist = LoadFilterList(product, FilterListKind::Black);
    model.Spamservers = LoadSpamservers(product);
    model.Exchanged_Domains = LoadExchangedDomains(product);

    installDefaultZones(model, product, options.writeBack);

    model.VENTARO_running = false;
    if (model.VENTARO_notification_email.empty() && fileExists(model.ProgramFolder, "rules.txt")) {
        model.VENTARO_enable = true;
        if (options.writeBack) product.WriteNumber("VENTARO", "enable", 1);
    }
    model.LindquayFeature = fileExists(model.ProgramFolder, "lindquay.dat");
}

void saveTo(const Korvex_Configuration& model, const std::string& productName) {
    const ProductKey product(model.Store(), productName);
    saveScalars(model, product);
    SaveDomains(product, model.Domains);
    SaveAccounts(product, model.Accounts);
    SaveSchedule(product, model.Schedule);
    SaveRules(product, model.Rules);
    SaveFilterList(product, FilterListKind::White, model.Whitelist);
    SaveFilterList(product, FilterListKind::Black, model.Blacklist);
    SaveSpamservers(product, model.Spamservers);
    SaveExchangedDomains(product, model.Exchanged_Domains);

    // Values that are written but never loaded.
    product.WriteNumber("General", "FormatVersion", 1);
    product.WriteNumber("Antivirus", "AV_Warn_Sender", 0);
    product.WriteNumber("Spam", "Spam_ReplySender", 0);
    product.WriteNumber("General", "Registry_Updated", 1);
}

}  // namespace

Korvex_Configuration::Korvex_Configuration() { ResetToDefaults(); }

Korvex_Configuration::Korvex_Configuration(RegistryStore& store) : store_(&store) { ResetToDefaults(); }

RegistryStore& Korvex_Configuration::Store() const { return store_ ? *store_ : RegistryStore::Default(); }

void Korvex_Configuration::ResetToDefaults(const std::string& programFolder) {
    ProgramFolder = withTrailingSeparator(programFolder);
    for (const SettingKey& key : SettingKeys()) ApplyDefault(key, *this);
    Enable_Header[0] = Enable_Header[1] = Enable_Header[2] = false;
    Domains.clear();
    Accounts.clear();
    Schedule.clear();
    Rules.clear();
    Whitelist = FilterList{};
    Blacklist = FilterList{};
    Spamservers.clear();
    Exchanged_Domains.clear();
    LindquayFeature = false;
    VENTARO_running = false;
}

void Korvex_Configuration::LoadConfiguration(const std::string& product, const LoadOptions& options) {
    // One transaction: a concurrent save by korvexctl is seen whole or not at all.
    Store().Transaction([&] { loadFrom(*this, product, options); });
}

void Korvex_Configuration::SaveConfiguration(const std::string& product) {
    Store().Transaction([&] { saveTo(*this, product); });
}

void Korvex_Configuration::LoadConfigurationWithUpgrade(const LoadOptions& options) {
    Store().Transaction([&] {
        const ProductKey current(Store(), kProductKey);
        if (current.ReadNumber("General", "FormatVersion", 0) != 0) {
            loadFrom(*this, kProductKey, options);
        } else {
            // Settings of an older release (or none): keep copies of both
            // product keys, then take over the one with more in it.
            loadFrom(*this, kOldProductKey, options);
            saveTo(*this, kOldBackupKey);
            loadFrom(*this, kProductKey, options);
            saveTo(*this, kBackupKey);
            const ProductKey old(Store(), kOldProductKey);
            const uint32_t accounts = current.ReadNumber("POP3", "nPOP3", 0);
            const uint32_t oldAccounts = old.ReadNumber("POP3", "nPOP3", 0);
            const uint32_t blacklist = current.ReadNumber("Blacklist", "nIFs", 0);
            const uint32_t oldBlacklist = old.ReadNumber("Blacklist", "nIFs", 0);
            if (accounts < oldAccounts || (accounts == oldAccounts && blacklist < oldBlacklist))
                loadFrom(*this, kOldProductKey, options);
            else
                loadFrom(*this, kProductKey, options);
            saveTo(*this, kProductKey);  // FormatVersion 1: the upgrade runs once
        }
        current.WriteNumber("General", "Updated", 0);
    });

    DialupEntries.clear();
    std::function<std::vector<std::string>()> source;
    {
        std::lock_guard lock(dialupSourceLock);
        source = dialupSource;
    }
    if (source) DialupEntries = source();
}

void Korvex_Configuration::SetDialupEntrySource(std::function<std::vector<std::string>()> source) {
    std::lock_guard lock(dialupSourceLock);
    dialupSource = std::move(source);
}

}  // namespace korvex
