#pragma once
// The access tokens of the OAuth accounts: kept in memory while they are
// valid, renewed at the token endpoint with the stored refresh token, a
// rotated refresh token written to the settings store before the new access
// token is used. A refresh token the provider refuses (invalid_grant) puts
// the account aside until its settings change, with one log line and one
// Warning event: asking again would only be refused again.
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/model/ListRecords.h"
#include "net/oauth/OAuthClient.h"

namespace korvex {

class Korvex_Configuration;

// An access token is used only while it has at least this long to live.
inline constexpr std::time_t kMinTokenLifetime = 60;
// The value in POP3\<n> that marks a refused grant: the SHA-256 (hex) of the
// sign-in settings it was refused for, so that any change to them clears it.
inline constexpr const char* kRefusedValue = "OAuth_Refused";

class OAuthTokenCache {
public:
    // now: the clock; poster: how forms reach the token endpoint.
    explicit OAuthTokenCache(std::function<std::time_t()> now = [] { return std::time(nullptr); },
                             FormPoster poster = HttpsPostForm);

    // The access token for account (Auth_Method 1), from memory when it lives
    // at least kMinTokenLifetime more seconds, else refreshed. nullopt: the
    // account is set aside (refused grant, logged once when it happened).
    // Throws ccException when the refresh failed otherwise (no answer, another
    // error, a rotated token that could not be stored); the next call tries
    // again. Blocks for at most one HTTPS exchange.
    std::optional<std::string> AccessToken(const POP3_IMAP_Properties& account, const Korvex_Configuration& config);

    // Forgets every token (tests; a reload keeps them).
    void Clear();

private:
    struct Entry {
        std::string storedRefresh;   // the refresh token the settings held
        std::string refresh;         // the one to use (rotated since, maybe)
        std::string access;
        std::time_t expires = 0;
        std::string refusedSettings; // the settings whose grant was refused
    };
    std::string refresh(const POP3_IMAP_Properties& account, const Korvex_Configuration& config, Entry& entry);

    std::function<std::time_t()> now_;
    FormPoster poster_;
    std::mutex lock_;  // guards entries_: the cycle and korvexctl-less callers may overlap
    std::map<std::string, Entry> entries_;  // by account identity (OAuthAccountIdentity)
};

// The process-wide cache of the service.
OAuthTokenCache& ServiceTokenCache();

// Replaces oldRefresh by newRefresh in the stored account (POP3\<n>) with the
// same server and user that holds oldRefresh; one transaction of the store.
// False when no stored account matched (it was changed meanwhile).
bool StoreRotatedRefreshToken(const Korvex_Configuration& config, const POP3_IMAP_Properties& account,
                              const std::string& oldRefresh, const std::string& newRefresh);

// Writes kRefusedValue for the stored account with account's server, user
// and refresh token, or reads it ("" when none). One transaction each.
void StoreGrantRefusal(const Korvex_Configuration& config, const POP3_IMAP_Properties& account);
std::string StoredGrantRefusal(const Korvex_Configuration& config, const POP3_IMAP_Properties& account);
// The SHA-256 (hex) of the account's sign-in settings.
std::string SignInFingerprint(const POP3_IMAP_Properties& account);

// The 1-based number of account in config.Accounts (for korvexctl), 0 if absent.
int AccountNumberOf(const Korvex_Configuration& config, const POP3_IMAP_Properties& account);

}  // namespace korvex
