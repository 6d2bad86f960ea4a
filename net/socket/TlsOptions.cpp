#include "net/socket/TlsOptions.h"

#include <openssl/ssl.h>

namespace korvex {

uint64_t TlsVersionOptions(int setting, const std::string& host, const std::string& providerDomain) {
    if (setting == 1 && !providerDomain.empty() && host.find(providerDomain) != std::string::npos) setting = 3;
    switch (setting) {
        case 0: return SSL_OP_NO_TLSv1;
        case 1: return SSL_OP_NO_TLSv1_2;
        case 2: return SSL_OP_NO_TLSv1_1;
        case 4: return SSL_OP_NO_SSLv2;  // the library has no SSL 2 any more: nothing to exclude
        case 5: return SSL_OP_NO_SSLv3;
        default: return 0;
    }
}

}  // namespace korvex
