#include "net/fetch/OAuthTokens.h"

#include <openssl/evp.h>

#include "base/ccException.h"
#include "config/model/AccountFields.h"
#include "config/model/Korvex_Configuration.h"
#include "config/model/ListSettings.h"
#include "config/store/ProductKey.h"
#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Key.h"
#include "config/store/ccRegistry_Value.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

// Which account a token belongs to; a new client or endpoint is a new account.
std::string identity(const POP3_IMAP_Properties& a) {
    return a.Server + '\n' + a.Username + '\n' + a.OAuth_Token_URL + '\n' + a.OAuth_Client_ID;
}

// Everything whose change may cure a refused grant.
std::string signInSettings(const POP3_IMAP_Properties& a) {
    return identity(a) + '\n' + a.OAuth_Client_Secret + '\n' + a.OAuth_Scope + '\n' + a.OAuth_Refresh_Token;
}

// Runs fn(key, saved) on the stored account with account's server, user and
// refresh token, inside one transaction; false when none matched.
template <class Fn>
bool withStoredAccount(const Korvex_Configuration& config, const POP3_IMAP_Properties& account,
                       const std::string& refreshToken, Fn&& fn) {
    bool found = false;
    RegistryStore& store = config.Store();
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        const uint32_t count = BoundedListCount(product.ReadNumber("POP3", "nPOP3", 0), "POP3\\nPOP3");
        for (uint32_t i = 1; i <= count && !found; ++i) {
            const std::string section = "POP3\\" + std::to_string(i);
            ccRegistry_Key key = product.Section(section);
            POP3_IMAP_Properties saved = LoadAccount(key, config.TLS_Provider_Domain);
            if (saved.Server != account.Server || saved.Username != account.Username ||
                saved.OAuth_Refresh_Token != refreshToken)
                continue;
            ccRegistry_Key writable = product.CreateSection(section);
            fn(writable, saved);
            found = true;
        }
    });
    return found;
}

}  // namespace

std::string SignInFingerprint(const POP3_IMAP_Properties& account) {
    const std::string text = signInSettings(account);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

void StoreGrantRefusal(const Korvex_Configuration& config, const POP3_IMAP_Properties& account) {
    withStoredAccount(config, account, account.OAuth_Refresh_Token, [&](ccRegistry_Key& key, const POP3_IMAP_Properties&) {
        key.WriteValue(ccRegistry_Value(kRefusedValue, SignInFingerprint(account)));
    });
}

std::string StoredGrantRefusal(const Korvex_Configuration& config, const POP3_IMAP_Properties& account) {
    std::string refusal;
    withStoredAccount(config, account, account.OAuth_Refresh_Token,
                      [&](ccRegistry_Key& key, const POP3_IMAP_Properties&) { refusal = key.ReadString(kRefusedValue, ""); });
    return refusal;
}

OAuthTokenCache::OAuthTokenCache(std::function<std::time_t()> now, FormPoster poster)
    : now_(std::move(now)), poster_(std::move(poster)) {}

void OAuthTokenCache::Clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
}

std::optional<std::string> OAuthTokenCache::AccessToken(const POP3_IMAP_Properties& account,
                                                        const Korvex_Configuration& config) {
    std::lock_guard guard(lock_);
    Entry& entry = entries_[identity(account)];
    if (!entry.refusedSettings.empty()) {
        if (entry.refusedSettings == signInSettings(account)) return std::nullopt;
        entry = Entry{};
    }
    // A new refresh token in the settings (a new login) starts afresh; the one
    // we rotated ourselves is the same login going on.
    if (account.OAuth_Refresh_Token != entry.storedRefresh && account.OAuth_Refresh_Token != entry.refresh) entry = Entry{};
    if (entry.refresh.empty()) {
        entry.storedRefresh = account.OAuth_Refresh_Token;
        entry.refresh = account.OAuth_Refresh_Token;
    }
    if (!entry.access.empty() && entry.expires - now_() >= kMinTokenLifetime) return entry.access;
    // Refused in an earlier run with these very settings: do not ask again.
    if (entry.refresh == entry.storedRefresh && !entry.refresh.empty() &&
        StoredGrantRefusal(config, account) == SignInFingerprint(account)) {
        entry.refusedSettings = signInSettings(account);
        return std::nullopt;
    }
    if (entry.refresh.empty())
        throw ccException("OAuth: no refresh token stored: run korvexctl account oauth-login " +
                          std::to_string(AccountNumberOf(config, account)));
    const std::string access = refresh(account, config, entry);
    if (access.empty()) return std::nullopt;
    return access;
}

// "" when the grant was refused (logged here); throws on other failures.
std::string OAuthTokenCache::refresh(const POP3_IMAP_Properties& account, const Korvex_Configuration& config,
                                     Entry& entry) {
    OAuthEndpoints endpoints{account.OAuth_Token_URL, account.OAuth_Device_URL, account.OAuth_Client_ID,
                             account.OAuth_Client_Secret, account.OAuth_Scope, {config.CA_File}};
    const OAuthClient client(std::move(endpoints), poster_);
    const std::time_t asked = now_();
    const OAuthTokenReply reply = client.Refresh(entry.refresh);
    if (reply.error == "invalid_grant") {
        entry.access.clear();
        entry.refusedSettings = signInSettings(account);
        // Kept in the store only while the refused token is the stored one.
        if (entry.refresh == entry.storedRefresh) StoreGrantRefusal(config, account);
        const std::string line = CatalogueText(Text::OAuthGrantRefused, account.Displayname.c_str(),
                                               AccountNumberOf(config, account));
        LogLine(line);
        if (config.Enable_Eventlog) Events().Warning(line);
        return {};
    }
    if (!reply.error.empty())
        throw ccException("OAuth: token refresh at " + account.OAuth_Token_URL + " refused: " + reply.error +
                          (reply.errorDescription.empty() ? "" : " (" + reply.errorDescription + ")"));
    // The new refresh token must be safe on disk before the old one is
    // given up: a crash in between would otherwise lose the login.
    if (!reply.refreshToken.empty() && reply.refreshToken != entry.refresh) {
        if (!StoreRotatedRefreshToken(config, account, entry.refresh, reply.refreshToken))
            throw ccException("OAuth: the renewed refresh token of " + account.Displayname +
                              " could not be stored: the account changed meanwhile");
        entry.refresh = reply.refreshToken;
    }
    entry.access = reply.accessToken;
    // Without a lifetime the token is used for this connection only.
    entry.expires = asked + (reply.expiresIn > 0 ? reply.expiresIn : kMinTokenLifetime);
    return entry.access;
}

OAuthTokenCache& ServiceTokenCache() {
    static OAuthTokenCache cache;
    return cache;
}

bool StoreRotatedRefreshToken(const Korvex_Configuration& config, const POP3_IMAP_Properties& account,
                              const std::string& oldRefresh, const std::string& newRefresh) {
    return withStoredAccount(config, account, oldRefresh, [&](ccRegistry_Key& key, POP3_IMAP_Properties saved) {
        saved.OAuth_Refresh_Token = newRefresh;
        SaveAccountField(key, *FindAccountField("OAuth_Refresh_Token"), saved);
    });
}

int AccountNumberOf(const Korvex_Configuration& config, const POP3_IMAP_Properties& account) {
    for (size_t i = 0; i < config.Accounts.size(); ++i)
        if (&config.Accounts[i] == &account || config.Accounts[i] == account) return static_cast<int>(i + 1);
    return 0;
}

}  // namespace korvex
