#pragma once
// A self-signed certificate for 127.0.0.1 and localhost, made afresh in a
// temporary folder, for in-process TLS peers: the peer shows it, the client
// under test trusts it as its CA file.
#include <string>

#include "support/TempFolder.h"

namespace korvex::test {

class TestCertificate {
public:
    // Throws std::runtime_error when OpenSSL cannot make it.
    TestCertificate();

    std::string CertFile() const { return (folder_ / "cert.pem").string(); }
    std::string KeyFile() const { return (folder_ / "key.pem").string(); }

private:
    TempFolder folder_;
};

}  // namespace korvex::test
