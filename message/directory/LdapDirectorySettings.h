#pragma once
// Where the mailbox check finds the directory and how it logs in.
#include <string>

namespace korvex {

class Korvex_Configuration;

struct LdapDirectorySettings {
    std::string uri;            // "ldap://host[:port]" or "ldaps://..."
    std::string baseDn;         // "" = the root DSE's default naming context
    std::string bindDn;         // "" = anonymous
    std::string bindPassword;   // plain text; never logged
    int timeoutSeconds = 5;     // per connect and per request

    // The Lindquay settings of the model (LDAP_URI, LDAP_BaseDN, LDAP_BindDN,
    // LDAP_BindPassword, already unscrambled by the model).
    static LdapDirectorySettings From(const Korvex_Configuration& config);
};

}  // namespace korvex
