#pragma once
// The mailbox directory over LDAP: answers AddressKnown and MailboxExists
// with one subtree search each. Make one object per delivery pass: it opens
// its connection at the first question and keeps it for the following ones.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "message/directory/LdapDirectorySettings.h"
#include "message/directory/MailboxDirectory.h"

namespace korvex {

class LdapConnection;

class LdapMailboxDirectory : public MailboxDirectory {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kDefaultRetryDelay{60};

    // Does not connect yet. After a failed connect no new attempt is made for
    // retryDelay (every question answers true meanwhile), so a dead directory
    // costs one time-out per delay, not one per recipient. clock: tests only.
    explicit LdapMailboxDirectory(LdapDirectorySettings settings,
                                  std::chrono::seconds retryDelay = kDefaultRetryDelay, Clock clock = {});
    ~LdapMailboxDirectory() override;

    // Both answer false only when the search ran and found no entry; every
    // failure is logged and answers true. A connection lost while it was in
    // use is replaced once within the same question. Blocks for at most a few
    // time-outs of settings.timeoutSeconds.
    bool AddressKnown(const std::string& address) override;
    bool MailboxExists(const std::string& address) override;

private:
    bool ask(const std::string& filter);
    bool connect();

    LdapDirectorySettings settings_;
    std::chrono::seconds retryDelay_;
    Clock clock_;
    std::unique_ptr<LdapConnection> connection_;
    std::string base_;
    std::chrono::steady_clock::time_point nextAttempt_{};
};

}  // namespace korvex
