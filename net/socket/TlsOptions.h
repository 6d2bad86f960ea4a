#pragma once
// How the TLS version setting of a mailbox maps to the library's options.
#include <cstdint>
#include <string>

namespace korvex {

// OpenSSL SSL_OP_* bits excluding protocol versions for TLS version setting
// 0..5: 0 no TLS 1.0, 1 no TLS 1.2, 2 no TLS 1.1, 3 none, 4 no SSL 2, 5 no
// SSL 3. A host containing providerDomain (when not empty) never loses
// TLS 1.2: setting 1 counts as 3 there. Unknown settings exclude nothing.
uint64_t TlsVersionOptions(int setting, const std::string& host, const std::string& providerDomain);

}  // namespace korvex
