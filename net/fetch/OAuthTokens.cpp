/*
 * Keeps OAuth access tokens in memory per login identity and renews them at the token endpoint.
 * AccountLogin builds an OAuthLoginHolder whose callbacks read and write the account's registry
 * section. Those callbacks act only while the stored refresh token still matches the one given.
 * OAuthTokenCache::AccessToken serves a live token or calls refresh. A rotated refresh token is
 * stored before the entry switches to it. An invalid_grant marks the entry, and the store, with
 * the SHA-256 fingerprint of the sign-in settings, so that later calls return nullopt until those
 * settings change.
 */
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
std::string accountIdentity(const POP3_IMAP_Properties& a) {
    // Fields are joined by newlines, so changing the server, user, token URL or client ID yields a
    // different cache entry.
    return a.Server + '\n' + a.Username + '\n' + a.OAuth_Token_URL + '\n' + a.OAuth_Client_ID;
}

// Runs fn(key) on the stored account with account's server, user and refresh
// token, inside one transaction; false when none matched.
template <class Fn>
bool withStoredAccount(RegistryStore& store, const std::string& tlsProviderDomain, const POP3_IMAP_Properties& account,
                       const std::string& refreshToken, Fn&& fn) {
    // Scans POP3\1 up to the bounded count and stops at the first section whose server, user and
    // refresh token all match. A section whose token was replaced meanwhile is therefore left
    // untouched and the result is false.
    bool found = false;
    store.Transaction([&] {
        const ProductKey product(store, kProductKey);
        const uint32_t count = BoundedListCount(product.ReadNumber("POP3", "nPOP3", 0), "POP3\\nPOP3");
        for (uint32_t i = 1; i <= count && !found; ++i) {
            const std::string section = "POP3\\" + std::to_string(i);
            ccRegistry_Key key = product.Section(section);
            const POP3_IMAP_Properties saved = LoadAccount(key, tlsProviderDomain);
            if (saved.Server != account.Server || saved.Username != account.Username ||
                saved.OAuth_Refresh_Token != refreshToken)
                continue;
            ccRegistry_Key writable = product.CreateSection(section);
            fn(writable);
            found = true;
        }
    });
    return found;
}

}  // namespace

std::string SignInFingerprint(const std::string& signInSettings) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(signInSettings.data(), signInSettings.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // The high nibble is written first: a byte 0xa3 gives "a3", and a SHA-256 digest gives 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
    return out;
}

OAuthLoginHolder AccountLogin(const POP3_IMAP_Properties& account, const Korvex_Configuration& config) {
    OAuthLoginHolder login;
    login.identity = accountIdentity(account);
    // The settings add the secret, scope and refresh token to the identity, so a change to any of
    // them alters the fingerprint and lifts a stored refusal.
    login.signInSettings = login.identity + '\n' + account.OAuth_Client_Secret + '\n' + account.OAuth_Scope + '\n' +
                           account.OAuth_Refresh_Token;
    login.name = "Postfach " + account.Displayname;
    login.loginCommand = "korvexctl account oauth-login " + std::to_string(AccountNumberOf(config, account));
    login.endpoints = {account.OAuth_Token_URL, account.OAuth_Device_URL, account.OAuth_Client_ID,
                       account.OAuth_Client_Secret, account.OAuth_Scope, {config.CA_File}};
    login.refreshToken = account.OAuth_Refresh_Token;
    login.eventLog = config.Enable_Eventlog;
    // The callbacks hold a pointer to config's store and copies of the domain and account, so the
    // store must outlive the returned holder.
    RegistryStore* store = &config.Store();
    const std::string domain = config.TLS_Provider_Domain;
    login.storeRotated = [store, domain, account](const std::string& oldRefresh, const std::string& newRefresh) {
        return withStoredAccount(*store, domain, account, oldRefresh, [&](ccRegistry_Key& key) {
            POP3_IMAP_Properties saved;
            saved.OAuth_Refresh_Token = newRefresh;
            // A scratch properties object carries only the new refresh token, and only that one
            // field is written.
            SaveAccountField(key, *FindAccountField("OAuth_Refresh_Token"), saved);
        });
    };
    login.storeRefusal = [store, domain, account](const std::string& refreshToken, const std::string& fingerprint) {
        withStoredAccount(*store, domain, account, refreshToken,
                          [&](ccRegistry_Key& key) { key.WriteValue(ccRegistry_Value(kRefusedValue, fingerprint)); });
    };
    login.storedRefusal = [store, domain, account](const std::string& refreshToken) {
        std::string refusal;
        withStoredAccount(*store, domain, account, refreshToken,
                          [&](ccRegistry_Key& key) { refusal = key.ReadString(kRefusedValue, ""); });
        return refusal;
    };
    return login;
}

OAuthTokenCache::OAuthTokenCache(std::function<std::time_t()> now, FormPoster poster)
    : now_(std::move(now)), poster_(std::move(poster)) {}

void OAuthTokenCache::Clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
}

std::optional<std::string> OAuthTokenCache::AccessToken(const POP3_IMAP_Properties& account,
                                                        const Korvex_Configuration& config) {
    return AccessToken(AccountLogin(account, config));
}

std::optional<std::string> OAuthTokenCache::AccessToken(const OAuthLoginHolder& login) {
    std::lock_guard guard(lock_);
    // A first call for an identity creates an empty entry here.
    Entry& entry = entries_[login.identity];
    // A refused entry stays refused for the same settings without any network call; changed
    // settings clear it.
    if (!entry.refusedSettings.empty()) {
        if (entry.refusedSettings == login.signInSettings) return std::nullopt;
        entry = Entry{};
    }
    // A new refresh token in the settings (a new login) starts afresh; the one
    // we rotated ourselves is the same login going on.
    if (login.refreshToken != entry.storedRefresh && login.refreshToken != entry.refresh) entry = Entry{};
    if (entry.refresh.empty()) {
        entry.storedRefresh = login.refreshToken;
        entry.refresh = login.refreshToken;
    }
    // For example, expires 1000 at now 950 leaves 50 seconds, below kMinTokenLifetime, so the
    // token is refreshed.
    if (!entry.access.empty() && entry.expires - now_() >= kMinTokenLifetime) return entry.access;
    // Refused in an earlier run with these very settings: do not ask again.
    if (entry.refresh == entry.storedRefresh && !entry.refresh.empty() &&
        login.storedRefusal(entry.refresh) == SignInFingerprint(login.signInSettings)) {
        entry.refusedSettings = login.signInSettings;
        return std::nullopt;
    }
    if (entry.refresh.empty()) throw ccException("OAuth: no refresh token stored: run " + login.loginCommand);
    const std::string access = refresh(login, entry);
    // An empty result means refresh met invalid_grant and has already logged it.
    if (access.empty()) return std::nullopt;
    return access;
}

// "" when the grant was refused (logged here); throws on other failures.
std::string OAuthTokenCache::refresh(const OAuthLoginHolder& login, Entry& entry) {
    const OAuthClient client(login.endpoints, poster_);
    // The time is taken before the request, so the lifetime counts from when it was asked.
    const std::time_t asked = now_();
    const OAuthTokenReply reply = client.Refresh(entry.refresh);
    if (reply.error == "invalid_grant") {
        entry.access.clear();
        entry.refusedSettings = login.signInSettings;
        // Kept in the store only while the refused token is the stored one.
        if (entry.refresh == entry.storedRefresh) login.storeRefusal(entry.refresh, SignInFingerprint(login.signInSettings));
        const std::string line = CatalogueText(Text::OAuthGrantRefused, login.name.c_str(), login.loginCommand.c_str());
        LogLine(line);
        if (login.eventLog) Events().Warning(line);
        return {};
    }
    // Other errors leave the entry unchanged, so the next call tries again with the same refresh
    // token.
    if (!reply.error.empty())
        throw ccException("OAuth: token refresh at " + login.endpoints.tokenUrl + " refused: " + reply.error +
                          (reply.errorDescription.empty() ? "" : " (" + reply.errorDescription + ")"));
    // The new refresh token must be safe on disk before the old one is
    // given up: a crash in between would otherwise lose the login.
    if (!reply.refreshToken.empty() && reply.refreshToken != entry.refresh) {
        // If storing fails, entry.refresh keeps the old token and no access token is recorded.
        if (!login.storeRotated(entry.refresh, reply.refreshToken))
            throw ccException("OAuth: the renewed refresh token of " + login.name +
                              " could not be stored: the settings changed meanwhile");
        entry.refresh = reply.refreshToken;
    }
    entry.access = reply.accessToken;
    // Without a lifetime the token is used for this connection only.
    entry.expires = asked + (reply.expiresIn > 0 ? reply.expiresIn : kMinTokenLifetime);
    return entry.access;
}

OAuthTokenCache& ServiceTokenCache() {
    // A function-local static with the default clock and HttpsPostForm, created on first use.
    static OAuthTokenCache cache;
    return cache;
}

int AccountNumberOf(const Korvex_Configuration& config, const POP3_IMAP_Properties& account) {
    for (size_t i = 0; i < config.Accounts.size(); ++i)
        if (&config.Accounts[i] == &account || config.Accounts[i] == account) return static_cast<int>(i + 1);
    return 0;
}

}  // namespace korvex
