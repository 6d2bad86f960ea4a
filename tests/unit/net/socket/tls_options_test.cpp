/*
 * Checks how TlsVersionOptions turns a version setting and a host into OpenSSL SSL_OP_NO_*
 * exclusion flags. Each setting shown maps to one flag or to none. A host under the domain given
 * as the third argument gets no exclusion for setting 1, while setting 0 still applies to it.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "net/socket/TlsOptions.h"

namespace korvex {
namespace {

struct TlsCase {
    int setting;
    const char* host;
    uint64_t want;
};
class TlsVersionSetting : public ::testing::TestWithParam<TlsCase> {};
TEST_P(TlsVersionSetting, MapsToNamedExclusions) {
    EXPECT_EQ(TlsVersionOptions(GetParam().setting, GetParam().host, "provider.example"), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(All, TlsVersionSetting,
                         ::testing::Values(TlsCase{0, "pop.a.org", SSL_OP_NO_TLSv1}, TlsCase{1, "pop.a.org", SSL_OP_NO_TLSv1_2},
                                           TlsCase{2, "pop.a.org", SSL_OP_NO_TLSv1_1}, TlsCase{3, "pop.a.org", 0},
                                           TlsCase{5, "pop.a.org", SSL_OP_NO_SSLv3},
                                           TlsCase{1, "pop3.provider.example", 0}, TlsCase{0, "pop3.provider.example", SSL_OP_NO_TLSv1}));

}  // namespace
}  // namespace korvex
