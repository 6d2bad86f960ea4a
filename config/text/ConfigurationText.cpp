#include "config/text/ConfigurationText.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "config/model/AccountFields.h"
#include "config/model/Korvex_Configuration.h"
#include "config/model/SettingKeys.h"
#include "config/rules/RuleText.h"

namespace korvex {
namespace {

// The order of the fields. Versions 1 to 40 held the leading groups; version
// 41 added everything after the dial-up entry names, 42 the distribution rules:
//   version; SMTP Server, Port, Postmaster; domains (count, names);
//   accounts (count, then per account the fields of AccountFields() in their
//   order; SSL_verify only from 41, the sign-in fields from 43); Schedule_Mode, Schedule_Waittime;
//   schedule entries (count, Weekday Hour Minute); the dial-up values below;
//   dial-up entry names (count, names; informative, never taken over);
//   -- 41 --
//   every other row of SettingKeys() in table order; white list, black list
//   (per category in stored order: count, entries); DNS blacklist zones
//   (count, names); domain rewrite pairs (count, old new);
//   -- 42 --
//   distribution rules (config/rules/RuleText.h).
//   -- 43 --
//   the account sign-in fields (Auth_Method .. OAuth_Refresh_Token), inside
//   each account after SSL_verify.
//   -- 44 --
//   the forwarding's sign-in rows (Send\Out_SMTP_Auth_Method ..
//   Out_SMTP_OAuth_Refresh_Token), in their table place among the rows of 41.
constexpr int kLeadingGroups = 1;
constexpr int kRemainingGroups = 41;
constexpr int kRulesGroup = 42;

const std::pair<const char*, const char*> kLocalServerKeys[] = {
    {"SMTP", "Server"}, {"SMTP", "Port"}, {"SMTP", "Postmaster"}};
const std::pair<const char*, const char*> kScheduleKeys[] = {
    {"Schedule", "Schedule_Mode"}, {"Schedule", "Schedule_Waittime"}};
const std::pair<const char*, const char*> kDialupKeys[] = {
    {"Connection", "Use_Dialup"},       {"Connection", "DU_Connection"},
    {"Connection", "DU_Password"},      {"Connection", "DU_Username"},
    {"Connection", "DU_no_disconnect"}, {"Connection", "DU_triger_when_active"},
    {"Connection", "DU_triger_when_any_active"}, {"Connection", "DU_min_triger_when_active"}};

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ';') out += "?s";
        else if (c == '?') out += "?q";
        else out += c;
    }
    return out;
}

std::string unescaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '?' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 'q')) {
            out += text[i + 1] == 's' ? ';' : '?';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

class FieldWriter {
public:
    explicit FieldWriter(SecretHandling secrets) : secrets_(secrets) {}
    bool Has(int) const { return true; }
    void Number(int64_t& n, bool wide) {
        // Numbers go out as signed 32-bit, as the configuration program reads them.
        out_ += std::to_string(wide ? n : static_cast<int64_t>(static_cast<int32_t>(n))) + ";";
    }
    void Text(std::string& t) { out_ += escaped(t) + ";"; }
    // An empty password stays empty: the reader sees that none is set.
    void Secret(std::string& t) {
        std::string shown = secrets_ == SecretHandling::Masked && !t.empty() ? kMaskedSecret : t;
        Text(shown);
    }
    size_t Count(size_t n, size_t = 1) {
        int64_t count = static_cast<int64_t>(n);
        Number(count, true);
        return n;
    }
    std::string Result() { return std::move(out_); }

private:
    SecretHandling secrets_;
    std::string out_;
};

class FieldReader {
public:
    FieldReader(const std::string& text, SecretHandling secrets) : secrets_(secrets) {
        size_t start = 0;
        for (size_t semi; (semi = text.find(';', start)) != std::string::npos; start = semi + 1)
            fields_.push_back(text.substr(start, semi - start));
    }
    bool Has(int since) const { return version_ >= since; }
    void SetVersion(int version) { version_ = version; }
    void Number(int64_t& n, bool) {
        const std::string field = next();
        n = std::strtoll(field.c_str(), nullptr, 10);
    }
    void Text(std::string& t) { t = unescaped(next()); }
    void Secret(std::string& t) {
        std::string value = unescaped(next());
        if (secrets_ == SecretHandling::Masked && value == kMaskedSecret) return;
        t = std::move(value);
    }
    // A count larger than the fields left can hold cannot be right (the text
    // was cut, or made to make us allocate): each entry takes at least
    // fieldsPerEntry fields.
    size_t Count(size_t, size_t fieldsPerEntry = 1) {
        int64_t n = 0;
        Number(n, true);
        if (n < 0 || static_cast<size_t>(n) > (fields_.size() - std::min(next_, fields_.size())) / fieldsPerEntry) {
            failed_ = true;
            return 0;
        }
        return static_cast<size_t>(n);
    }
    bool Failed() const { return failed_; }

private:
    std::string next() {
        if (next_ >= fields_.size()) {
            failed_ = true;
            return std::string();
        }
        return fields_[next_++];
    }

    SecretHandling secrets_;
    std::vector<std::string> fields_;
    size_t next_ = 0;
    int version_ = 0;
    bool failed_ = false;
};

template <class V>
void scalar(V& v, const SettingKey& key, Korvex_Configuration& m) {
    if (key.IsText()) {
        std::string text = KeyText(key, m);
        if (key.masked)
            v.Secret(text);
        else
            v.Text(text);
        SetKeyText(key, m, text);
    } else {
        int64_t number = KeyNumber(key, m);
        v.Number(number, std::holds_alternative<int64_t*>(key.field(m)));
        SetKeyNumber(key, m, number);
    }
}

template <class V, size_t N>
void scalars(V& v, const std::pair<const char*, const char*> (&keys)[N], Korvex_Configuration& m) {
    for (const auto& [section, name] : keys) scalar(v, *FindSettingKey(section, name), m);
}

template <class V>
void texts(V& v, std::vector<std::string>& list) {
    list.resize(v.Count(list.size()));
    for (std::string& text : list) v.Text(text);
}

template <class V>
void account(V& v, POP3_IMAP_Properties& a) {
    for (const AccountField& field : AccountFields()) {
        if (!v.Has(field.textVersion)) continue;
        if (field.type == KeyType::Text || field.type == KeyType::Secret) {
            std::string text = AccountText(field, a);
            if (field.type == KeyType::Secret)
                v.Secret(text);
            else
                v.Text(text);
            SetAccountText(field, a, text);
        } else {
            int64_t number = AccountNumber(field, a);
            v.Number(number, false);
            SetAccountNumber(field, a, number);
        }
    }
}

template <class V>
void number32(V& v, uint32_t& n) {
    int64_t wide = n;
    v.Number(wide, false);
    n = static_cast<uint32_t>(wide);
}

bool isLeadingKey(const SettingKey& key) {
    auto in = [&](const auto& keys) {
        for (const auto& [section, name] : keys)
            if (key.section == section && key.name == name) return true;
        return false;
    };
    return in(kLocalServerKeys) || in(kScheduleKeys) || in(kDialupKeys);
}

// One walk over the whole model that the writer and the reader share, so that
// their orders cannot drift apart.
template <class V>
void walk(V& v, Korvex_Configuration& m) {
    if (!v.Has(kLeadingGroups)) return;
    scalars(v, kLocalServerKeys, m);
    texts(v, m.Domains);
    // The fields every version carries bound the count a text can hold.
    const auto always = std::count_if(AccountFields().begin(), AccountFields().end(),
                                      [](const AccountField& field) { return field.textVersion <= kLeadingGroups; });
    m.Accounts.resize(v.Count(m.Accounts.size(), static_cast<size_t>(always)));
    for (POP3_IMAP_Properties& a : m.Accounts) account(v, a);
    scalars(v, kScheduleKeys, m);
    m.Schedule.resize(v.Count(m.Schedule.size(), 3));
    for (Scheduletime& entry : m.Schedule) {
        number32(v, entry.Weekday);
        number32(v, entry.Hour);
        number32(v, entry.Minute);
    }
    scalars(v, kDialupKeys, m);
    std::vector<std::string> entries = m.DialupEntries;  // the system's list, never replaced
    texts(v, entries);

    if (!v.Has(kRemainingGroups)) return;
    for (const SettingKey& key : SettingKeys())
        if (!isLeadingKey(key) && v.Has(key.textVersion)) scalar(v, key, m);
    for (FilterList* list : {&m.Whitelist, &m.Blacklist})
        for (auto& category : list->entries) texts(v, category);
    m.Spamservers.resize(v.Count(m.Spamservers.size()));
    for (Spamserver_Properties& zone : m.Spamservers) v.Text(zone.name);
    m.Exchanged_Domains.resize(v.Count(m.Exchanged_Domains.size(), 2));
    for (sExchanged_Domain& pair : m.Exchanged_Domains) {
        v.Text(pair.oldDomain);
        v.Text(pair.newDomain);
    }

    if (!v.Has(kRulesGroup)) return;
    WalkRules(v, m.Rules);
}

}  // namespace

std::string ConfigurationText(const Korvex_Configuration& model, SecretHandling secrets) {
    Korvex_Configuration copy = model;
    FieldWriter writer(secrets);
    int64_t version = kConfigurationTextVersion;
    writer.Number(version, false);
    walk(writer, copy);
    return writer.Result();
}

bool ParseConfigurationText(const std::string& text, Korvex_Configuration& model, SecretHandling secrets) {
    if (text.empty() || text.size() > kMaxConfigurationText) return false;
    FieldReader reader(text, secrets);
    int64_t version = 0;
    reader.Number(version, false);
    if (reader.Failed() || version > kConfigurationTextVersion) return false;
    reader.SetVersion(static_cast<int>(version));
    Korvex_Configuration parsed = model;
    walk(reader, parsed);
    if (reader.Failed()) return false;
    model = std::move(parsed);
    return true;
}

}  // namespace korvex
