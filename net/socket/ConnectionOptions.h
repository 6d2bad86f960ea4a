#pragma once
// Settings a connection needs, filled by the caller from the settings model.
// Kept as a plain struct so that the socket layer does not depend on it.
#include <string>

namespace korvex {

struct ConnectionOptions {
    // External_source_IP: "Default" (no bind), "Automatic" (automaticSourceIp,
    // empty means no bind) or an address to bind the local end to.
    std::string sourceIp = "Default";
    // The application's current automatic source address.
    std::string automaticSourceIp;
    // SSL_verify of the account: verify the chain and the host name.
    bool sslVerify = true;
    // Advanced/CA_File: trust anchors in PEM; empty means the system store.
    std::string caFile;
    // Advanced/TLS_Provider_Domain: hosts containing it never exclude TLS 1.2.
    std::string tlsProviderDomain;
    // TLS version setting of the mailbox (0..5), see TlsVersionOptions().
    int sslConnectFlags = 0;
};

// The local address a connection binds to under the External_source_IP rule;
// empty means "let the kernel choose".
std::string BindAddressFor(const ConnectionOptions& options);

}  // namespace korvex
