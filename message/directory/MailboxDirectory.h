#pragma once
// The directory that knows the organisation's addresses and mailboxes. Every
// failure to answer counts as "known" / "exists": a broken directory must
// never drop or reroute mail.
#include <string>

namespace korvex {

class MailboxDirectory {
public:
    virtual ~MailboxDirectory() = default;
    // True when some directory object carries the address as an SMTP proxy
    // address, or when the question cannot be answered.
    virtual bool AddressKnown(const std::string& address) = 0;
    // True when such an object also has a mailbox, or when the question cannot
    // be answered.
    virtual bool MailboxExists(const std::string& address) = 0;
};

}  // namespace korvex
