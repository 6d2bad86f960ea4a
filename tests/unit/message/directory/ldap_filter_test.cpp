// Addresses from mail headers become LDAP filter values.
#include <gtest/gtest.h>

#include "message/directory/LdapFilter.h"

namespace korvex {
namespace {

// One escaping example: the raw value and the filter text expected for it.
struct EscapeCase {
    const char* name;
    std::string value;
    std::string escaped;
};

// gtest prints only the case name for a failing case instead of the struct's raw bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class FilterEscape : public ::testing::TestWithParam<EscapeCase> {};

// Each reserved octet, and each byte above 0x7f, becomes a backslash and two lower-case hex
// digits, e.g. '*' (0x2a) gives \2a and 0xfc gives \fc; other bytes, '@' and '=' among them, are
// copied.
TEST_P(FilterEscape, WritesReservedOctetsAsHex) {
    EXPECT_EQ(EscapeFilterValue(GetParam().value), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    All, FilterEscape,
    ::testing::Values(EscapeCase{"plain_address", "alice@corp.example", "alice@corp.example"},
                      EscapeCase{"wildcard", "*@corp.example", "\\2a@corp.example"},
                      EscapeCase{"parentheses_close_the_filter", "a)(objectClass=*", "a\\29\\28objectClass=\\2a"},
                      EscapeCase{"backslash", "a\\b", "a\\5cb"},
                      EscapeCase{"nul_byte", std::string("a\0b", 3), "a\\00b"},
                      EscapeCase{"latin1_byte", "j\xfcrgen@corp.example", "j\\fcrgen@corp.example"},
                      EscapeCase{"empty", "", ""}),
    [](const auto& info) { return std::string{info.param.name}; });

// Both filters escape the address before prefixing smtp:, so a '*' or ')' in an address cannot
// change the filter; the mailbox filter adds a presence test for a second attribute.
TEST(MailboxFilters, AskForTheSmtpProxyAddressAndForAMailbox) {
    EXPECT_EQ(AddressKnownFilter("a*b@x.de"), "(&(proxyAddresses=smtp:a\\2ab@x.de))");
    EXPECT_EQ(MailboxExistsFilter("a)b@x.de"), "(&(proxyAddresses=smtp:a\\29b@x.de)(msExchMailboxGuid=*))");
}

}  // namespace
}  // namespace korvex
