/*
 * Wraps one libldap handle. The constructor initialises it from the URI, sets protocol version 3,
 * the network and request time-outs and no referral chasing, then does a simple bind; any failure
 * there throws ccException. NamingContext and AnyEntry each run one synchronous search on the
 * bound handle and report failures through fail, which sets lost_ only for result codes that end
 * the connection. RAII holders free search results and value arrays on every path, and the handle
 * is unbound when the object is destroyed.
 */
#include "message/directory/LdapConnection.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/ccException.h"

namespace korvex {
namespace {

// Deleter for search results, so a result is freed even when fail throws right after the search.
struct MessageFree {
    void operator()(LDAPMessage* message) const { ldap_msgfree(message); }
};
using MessageHolder = std::unique_ptr<LDAPMessage, MessageFree>;

// Deleter for the value arrays that FirstValue reads.
struct ValuesFree {
    void operator()(berval** values) const { ldap_value_free_len(values); }
};
using ValuesHolder = std::unique_ptr<berval*, ValuesFree>;

// Results after which the handle is of no further use.
bool EndsConnection(int rc) {
    // Only these codes mark the handle unusable; any other code, such as a missing base object,
    // leaves it ready for the next search.
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
           rc == LDAP_UNAVAILABLE || rc == LDAP_LOCAL_ERROR || rc == LDAP_NO_MEMORY;
}

// The first value of attribute in entry, "" when absent.
std::string FirstValue(LDAP* handle, LDAPMessage* entry, const char* attribute) {
    ValuesHolder values{ldap_get_values_len(handle, entry, attribute)};
    // A null array means the attribute is absent; an array with no first value is treated the
    // same, and both give "".
    if (!values || !values.get()[0]) return {};
    const berval* value = values.get()[0];
    // The length comes from bv_len because berval data need not end in a NUL.
    return std::string(value->bv_val, value->bv_len);
}

}  // namespace

void LdapConnection::Unbind::operator()(ldap* handle) const {
    ldap_unbind_ext_s(handle, nullptr, nullptr);
}

// A timeout of zero or less becomes 5 seconds, e.g. timeoutSeconds -1 gives timeval {5, 0} for
// every later request.
LdapConnection::LdapConnection(const LdapDirectorySettings& settings)
    : uri_(settings.uri), timeoutSeconds_(settings.timeoutSeconds > 0 ? settings.timeoutSeconds : 5) {
    // An empty URI would make libldap fall back to ldap.conf and the
    // environment: a directory nobody configured.
    if (uri_.empty()) {
        lost_ = true;
        throw ccException("ldap_initialize(): no LDAP_URI configured");
    }
    LDAP* raw = nullptr;
    if (const int rc = ldap_initialize(&raw, uri_.c_str()); rc != LDAP_SUCCESS) {
        lost_ = true;
        throw ccException("ldap_initialize(" + uri_ + "): " + ldap_err2string(rc));
    }
    // From here handle_ owns the handle, so a bind failure below still unbinds it through Unbind.
    handle_.reset(raw);

    const int version = LDAP_VERSION3;
    const timeval timeout{timeoutSeconds_, 0};
    ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Connect time-out, and the time-out of every synchronous request.
    ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(raw, LDAP_OPT_TIMEOUT, &timeout);
    // Continuation references of a domain root would lead to other servers,
    // each with its own time-outs; the entries of this server decide.
    ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

    // The password is copied into a writable buffer that credentials points into, so the copy can
    // be wiped after the bind.
    berval credentials{};
    std::vector<char> password(settings.bindPassword.begin(), settings.bindPassword.end());
    credentials.bv_val = password.data();
    credentials.bv_len = password.size();
    const char* dn = settings.bindDn.empty() ? "" : settings.bindDn.c_str();
    const int rc = ldap_sasl_bind_s(raw, dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    // Wiped before the result is checked, so the copy is cleared on the failing path too.
    std::fill(password.begin(), password.end(), '\0');
    if (rc != LDAP_SUCCESS) {
        lost_ = true;
        throw ccException("ldap_sasl_bind_s(" + uri_ + (settings.bindDn.empty() ? "" : ", " + settings.bindDn) +
                          "): " + ldap_err2string(rc));
    }
}

LdapConnection::~LdapConnection() = default;

// Always throws; lost_ is set first, so a caller that catches the exception can ask Lost() whether
// to replace the connection.
void LdapConnection::fail(const char* operation, const std::string& object, int rc) {
    if (EndsConnection(rc)) lost_ = true;
    throw ccException(std::string(operation) + "(" + uri_ + " " + object + "): " + ldap_err2string(rc));
}

std::string LdapConnection::NamingContext() {
    // Both attributes are fetched in one read; the array ends with nullptr, as libldap expects.
    std::array<char*, 3> attributes{const_cast<char*>("defaultNamingContext"),
                                    const_cast<char*>("namingContexts"), nullptr};
    timeval timeout{timeoutSeconds_, 0};
    LDAPMessage* raw = nullptr;
    // An empty base with base scope reads the root DSE itself, and a size limit of 1 is enough for
    // its single entry.
    const int rc = ldap_search_ext_s(handle_.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", attributes.data(), 0,
                                     nullptr, nullptr, &timeout, 1, &raw);
    MessageHolder result{raw};
    if (rc != LDAP_SUCCESS) fail("ldap_search_ext_s", "root DSE", rc);
    LDAPMessage* entry = ldap_first_entry(handle_.get(), result.get());
    // A search that succeeded but returned no entry throws without marking the connection lost.
    if (!entry) throw ccException("ldap_search_ext_s(" + uri_ + " root DSE): no entry");
    std::string base = FirstValue(handle_.get(), entry, "defaultNamingContext");
    // Only the first namingContexts value is used when several are listed.
    if (base.empty()) base = FirstValue(handle_.get(), entry, "namingContexts");
    if (base.empty()) throw ccException("ldap_search_ext_s(" + uri_ + " root DSE): no naming context");
    return base;
}

bool LdapConnection::AnyEntry(const std::string& base, const std::string& filter) {
    // "1.1" asks for no attribute at all: only the DN comes back.
    std::array<char*, 2> attributes{const_cast<char*>(LDAP_NO_ATTRS), nullptr};
    timeval timeout{timeoutSeconds_, 0};
    LDAPMessage* raw = nullptr;
    // One entry answers the question; a size limit of 1 spares the rest.
    const int rc = ldap_search_ext_s(handle_.get(), base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     attributes.data(), 0, nullptr, nullptr, &timeout, 1, &raw);
    MessageHolder result{raw};
    // With a size limit of 1, LDAP_SIZELIMIT_EXCEEDED means more than one entry matched, which
    // counts as found and not as a failure.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) fail("ldap_search_ext_s", base + " " + filter, rc);
    // Two matches, for example, give LDAP_SIZELIMIT_EXCEEDED and so true, whatever the result
    // holds.
    return ldap_count_entries(handle_.get(), result.get()) > 0 || rc == LDAP_SIZELIMIT_EXCEEDED;
}

}  // namespace korvex
