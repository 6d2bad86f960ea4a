/*
 * Builds a mailbox account's connection settings from the account record and the global
 * configuration, and makes the socket that matches the account's SSL flag.
 */
#include "net/fetch/MailboxConnection.h"

#include "config/model/Korvex_Configuration.h"
#include "net/socket/ccSSLSocket.h"
#include "net/socket/ccSocket.h"

namespace korvex {

ConnectionOptions MailboxConnectionOptions(const POP3_IMAP_Properties& account, const Korvex_Configuration& config,
                                           const std::string& automaticSourceIp) {
    ConnectionOptions options;
    // An empty External_source_IP becomes "Default", so the options never carry an empty source
    // rule.
    options.sourceIp = config.External_source_IP.empty() ? "Default" : config.External_source_IP;
    options.automaticSourceIp = automaticSourceIp;
    options.sslVerify = account.SSL_verify != 0;
    options.caFile = config.CA_File;
    options.tlsProviderDomain = config.TLS_Provider_Domain;
    options.sslConnectFlags = static_cast<int>(account.SSL_connect_flags_default);
    return options;
}

std::unique_ptr<ccLineSocket> NewMailboxSocket(const POP3_IMAP_Properties& account, const ConnectionOptions& options) {
    // Only the TLS socket takes the options when it is built; the plain socket is made without
    // them.
    if (account.SSL) return std::make_unique<ccSSLSocket>(options);
    return std::make_unique<ccSocket>();
}

}  // namespace korvex
