#pragma once
// The search filters of the mailbox check. Addresses come from mail headers,
// so they are escaped before they become part of a filter.
#include <string>
#include <string_view>

namespace korvex {

// value with every character that RFC 4515 reserves ("*", "(", ")", "\" and
// NUL), every other control character and every byte above 0x7F written as
// "\" and two hex digits. The result matches the same octets, never more.
std::string EscapeFilterValue(std::string_view value);

// "(&(proxyAddresses=smtp:<address>))": any object that carries the address.
std::string AddressKnownFilter(std::string_view address);

// "(&(proxyAddresses=smtp:<address>)(msExchMailboxGuid=*))": such an object
// that also owns a mailbox.
std::string MailboxExistsFilter(std::string_view address);

}  // namespace korvex
