#pragma once
// The access tokens of the OAuth logins (the mailbox accounts and the
// forwarding's smarthost): kept in memory while they are valid, renewed at the
// token endpoint with the stored refresh token, a rotated refresh token
// written to the settings store before the new access token is used. A
// refresh token the provider refuses (invalid_grant) puts the login aside
// until its settings change, with one log line and one Warning event: asking
// again would only be refused again.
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
// The value beside a login's settings (in POP3\<n>, or Send) that marks a
// refused grant: the SHA-256 (hex) of the sign-in settings it was refused
// for, so that any change to them clears it.
inline constexpr const char* kRefusedValue = "OAuth_Refused";

// One OAuth login and where its refresh token is kept.
struct OAuthLoginHolder {
    std::string identity;        // server, user, token URL, client: a new one is a new login
    std::string signInSettings;  // everything whose change may cure a refused grant
    std::string name;            // who in the refusal line ("Postfach Nord")
    std::string loginCommand;    // what the admin runs to sign in again
    OAuthEndpoints endpoints;
    std::string refreshToken;    // as the loaded settings hold it
    bool eventLog = false;       // a refusal also raises a Warning event
    // The store, one transaction each. storeRotated replaces oldRefresh by
    // newRefresh only where the store still holds oldRefresh (false when it
    // changed meanwhile); the refusal functions write and read kRefusedValue
    // ("" when none) while the store holds the refresh token given.
    std::function<bool(const std::string& oldRefresh, const std::string& newRefresh)> storeRotated;
    std::function<void(const std::string& refreshToken, const std::string& fingerprint)> storeRefusal;
    std::function<std::string(const std::string& refreshToken)> storedRefusal;
};

class OAuthTokenCache {
public:
    // now: the clock; poster: how forms reach the token endpoint.
    explicit OAuthTokenCache(std::function<std::time_t()> now = [] { return std::time(nullptr); },
                             FormPoster poster = HttpsPostForm);

    // The access token of the login, from memory when it lives at least
    // kMinTokenLifetime more seconds, else refreshed. nullopt: the login is
    // set aside (refused grant, logged once when it happened). Throws
    // ccException when the refresh failed otherwise (no answer, another
    // error, a rotated token that could not be stored); the next call tries
    // again. Blocks for at most one HTTPS exchange.
    std::optional<std::string> AccessToken(const OAuthLoginHolder& login);
    // The same for an account (Auth_Method 1) of config.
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
    std::string refresh(const OAuthLoginHolder& login, Entry& entry);

    std::function<std::time_t()> now_;
    FormPoster poster_;
    std::mutex lock_;  // guards entries_: the cycle and the forwarding may overlap
    std::map<std::string, Entry> entries_;  // by OAuthLoginHolder::identity
};

// The process-wide cache of the service.
OAuthTokenCache& ServiceTokenCache();

// The SHA-256 (hex) of a login's sign-in settings.
std::string SignInFingerprint(const std::string& signInSettings);

// The login of an account (POP3\<n> of config's store).
OAuthLoginHolder AccountLogin(const POP3_IMAP_Properties& account, const Korvex_Configuration& config);

// The 1-based number of account in config.Accounts (for korvexctl), 0 if absent.
int AccountNumberOf(const Korvex_Configuration& config, const POP3_IMAP_Properties& account);

}  // namespace korvex
