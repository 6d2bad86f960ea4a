#pragma once
// The records of the list-valued settings. Lists hold their records by value
// in store order, so a whole settings model can be copied (a received
// configuration text is parsed into a copy and taken over only when complete).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvex {

// Values of Auth_Method.
inline constexpr uint32_t kAuthPassword = 0;
inline constexpr uint32_t kAuthOAuth = 1;

// One mailbox account at a provider (section POP3\<n>).
struct POP3_IMAP_Properties {
    uint32_t Distribute = 0;          // 1: recipients from the headers; else all mail to Forward_all_to
    uint32_t Leave_Mail_on_Host = 0;
    uint32_t Leave_Mail_on_Host_days = 0;
    std::string Forward_all_to;
    std::string Password;             // plain in memory; scrambled in the store
    uint32_t Port = 110;
    std::string Server;
    std::string Username;
    uint32_t Timeout = 180;
    bool Reroute_unknown = false;
    std::string Reroute_unknown_to;
    bool SSL = false;
    std::string Displayname;          // "Username/Server" unless stored
    bool IMAP_not_POP = false;
    uint32_t Schedule_delay = 1;
    uint32_t SSL_connect_flags_default = 0;
    // 1: verify the server certificate and host name; 0: accept any certificate.
    uint32_t SSL_verify = 1;
    // Sign-in: kAuthPassword (USER/PASS, LOGIN) or kAuthOAuth (SASL XOAUTH2 or
    // OAUTHBEARER with an access token from OAuth_Token_URL).
    uint32_t Auth_Method = 0;
    std::string OAuth_Token_URL;
    std::string OAuth_Device_URL;     // device authorisation endpoint, for korvexctl oauth-login
    std::string OAuth_Client_ID;
    std::string OAuth_Client_Secret;  // optional; scrambled in the store like the password
    std::string OAuth_Scope;
    std::string OAuth_Refresh_Token;  // scrambled in the store; never shown or logged

    bool operator==(const POP3_IMAP_Properties&) const = default;
};

// One entry of the schedule list (section Schedule\<n>).
struct Scheduletime {
    uint32_t Weekday = 0;  // 0 Monday .. 6 Sunday
    uint32_t Hour = 0;
    uint32_t Minute = 0;

    bool operator==(const Scheduletime&) const = default;
};

// The six categories of a white or black list, in their stored order.
enum FilterCategory { InSender, InRecipient, InSubject, InText, InAttachmentName, InHeader, kFilterCategories };
inline constexpr std::array<const char*, kFilterCategories> kFilterCategoryNames = {
    "Sender", "Recipient", "Subject", "Text", "Attachementname", "Header"};

// A white or black list: one list of texts per category.
struct FilterList {
    std::array<std::vector<std::string>, kFilterCategories> entries;

    std::vector<std::string>& operator[](FilterCategory c) { return entries[c]; }
    const std::vector<std::string>& operator[](FilterCategory c) const { return entries[c]; }
    bool operator==(const FilterList&) const = default;
};

// One DNS blacklist zone.
struct Spamserver_Properties {
    std::string name;

    bool operator==(const Spamserver_Properties&) const = default;
};

// One domain rewrite pair.
struct sExchanged_Domain {
    std::string oldDomain;
    std::string newDomain;

    bool operator==(const sExchanged_Domain&) const = default;
};

}  // namespace korvex
