// The LDAP filter escaping of recipient addresses: whatever the address, the
// value in the filter holds no unescaped filter syntax.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/directory/LdapFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::string escaped = EscapeFilterValue(value);
    if (escaped.find_first_of("()*") != std::string::npos || escaped.find('\0') != std::string::npos) __builtin_trap();
    AddressKnownFilter(value);
    MailboxExistsFilter(value);
    return 0;
}
