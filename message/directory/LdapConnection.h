#pragma once
// One bound connection to an LDAP directory (libldap), with network and
// operation time-outs so that a dead directory cannot hold up the caller.
#include <memory>
#include <string>

#include "message/directory/LdapDirectorySettings.h"

struct ldap;

namespace korvex {

class LdapConnection {
public:
    // Connects to settings.uri and binds with bindDn / bindPassword (an
    // anonymous simple bind when bindDn is empty). Blocks for at most about
    // twice settings.timeoutSeconds. Throws ccException "op(object): reason"
    // when the directory cannot be reached or refuses the bind; the password
    // never appears in the text.
    explicit LdapConnection(const LdapDirectorySettings& settings);
    ~LdapConnection();
    LdapConnection(const LdapConnection&) = delete;
    LdapConnection& operator=(const LdapConnection&) = delete;

    // The directory's default search base: the root DSE's
    // defaultNamingContext, else its first namingContexts value. Throws
    // ccException when the root DSE cannot be read or names neither.
    std::string NamingContext();

    // True when a subtree search below base with filter finds at least one
    // entry (only the DN is asked for). Throws ccException for every failure,
    // also a base that does not exist; Lost() then says whether the
    // connection itself is gone.
    bool AnyEntry(const std::string& base, const std::string& filter);

    // True after a failure that ended the connection (server down, time-out):
    // it must be replaced before it is used again.
    bool Lost() const { return lost_; }

private:
    struct Unbind {
        void operator()(ldap* handle) const;
    };

    [[noreturn]] void fail(const char* operation, const std::string& object, int rc);

    std::unique_ptr<ldap, Unbind> handle_;
    std::string uri_;
    int timeoutSeconds_;
    bool lost_ = false;
};

}  // namespace korvex
