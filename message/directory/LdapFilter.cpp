#include "message/directory/LdapFilter.h"

namespace korvex {

std::string EscapeFilterValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes above 0x7F are escaped too: an address in a legacy code page
        // is no valid UTF-8 and would make the server refuse the filter.
        const bool reserved = c == '*' || c == '(' || c == ')' || c == '\\' || byte < 0x20 ||
                              byte == 0x7F || byte > 0x7F;
        if (!reserved) {
            out += c;
            continue;
        }
        out += '\\';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

// The "smtp:" prefix in lower case: proxyAddresses compares without case,
// so it also finds the primary "SMTP:" address.
std::string AddressKnownFilter(std::string_view address) {
    return "(&(proxyAddresses=smtp:" + EscapeFilterValue(address) + "))";
}

std::string MailboxExistsFilter(std::string_view address) {
    return "(&(proxyAddresses=smtp:" + EscapeFilterValue(address) + ")(msExchMailboxGuid=*))";
}

}  // namespace korvex
