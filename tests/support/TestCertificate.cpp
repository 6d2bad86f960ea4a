#include "support/TestCertificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace korvex::test {
namespace {

struct KeyDelete {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDelete {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

void addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Naming cert as both issuer and subject lets the extensions be built for a self-signed
    // certificate.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!extension || X509_add_ext(cert, extension, -1) != 1) throw std::runtime_error("TestCertificate: extension");
    X509_EXTENSION_free(extension);
}

void writePem(const std::string& path, auto&& write) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "w"));
    // PEM writers return 1 on success; any other result, or a file that fails to open, throws.
    if (!file || write(file.get()) != 1) throw std::runtime_error("TestCertificate: cannot write " + path);
}

}  // namespace

TestCertificate::TestCertificate() {
    std::unique_ptr<EVP_PKEY, KeyDelete> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertDelete> cert(X509_new());
    if (!key || !cert) throw std::runtime_error("TestCertificate: no key");
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from one hour ago until one day ahead, so small clock differences between peers do not
    // reject it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject: the certificate signs itself.
    X509_set_issuer_name(cert.get(), name);
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    // The alternative names cover both the IP address and the host name a client may check.
    addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("TestCertificate: sign");
    writePem(CertFile(), [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
    writePem(KeyFile(), [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace korvex::test
