/*
 * Copies the four LDAP fields from the configuration model; timeoutSeconds is not set here and
 * keeps its default of 5.
 */
#include "message/directory/LdapDirectorySettings.h"

#include "config/model/Korvex_Configuration.h"

namespace korvex {

LdapDirectorySettings LdapDirectorySettings::From(const Korvex_Configuration& config) {
    LdapDirectorySettings settings;
    settings.uri = config.LDAP_URI;
    settings.baseDn = config.LDAP_BaseDN;
    settings.bindDn = config.LDAP_BindDN;
    settings.bindPassword = config.LDAP_BindPassword;
    return settings;
}

}  // namespace korvex
