#include "message/directory/LdapMailboxDirectory.h"

#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/directory/LdapConnection.h"
#include "message/directory/LdapFilter.h"

namespace korvex {

LdapMailboxDirectory::LdapMailboxDirectory(LdapDirectorySettings settings, std::chrono::seconds retryDelay,
                                           Clock clock)
    : settings_(std::move(settings)),
      retryDelay_(retryDelay),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

LdapMailboxDirectory::~LdapMailboxDirectory() = default;

bool LdapMailboxDirectory::AddressKnown(const std::string& address) { return ask(AddressKnownFilter(address)); }

bool LdapMailboxDirectory::MailboxExists(const std::string& address) { return ask(MailboxExistsFilter(address)); }

bool LdapMailboxDirectory::connect() {
    if (connection_) return true;
    if (clock_() < nextAttempt_) return false;
    try {
        auto connection = std::make_unique<LdapConnection>(settings_);
        base_ = settings_.baseDn.empty() ? connection->NamingContext() : settings_.baseDn;
        connection_ = std::move(connection);
        return true;
    } catch (const ccException& e) {
        LogLine(e.Text());
        nextAttempt_ = clock_() + retryDelay_;
        return false;
    }
}

bool LdapMailboxDirectory::ask(const std::string& filter) {
    // A broken directory must never drop or reroute mail: every way out but
    // a search that ran and found nothing answers true.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool reused = connection_ != nullptr;
        if (!connect()) return true;
        try {
            return connection_->AnyEntry(base_, filter);
        } catch (const ccException& e) {
            LogLine(e.Text());
            if (!connection_->Lost()) return true;
            connection_.reset();
            // A connection that failed right after it was made is not worth a
            // second one now; one kept from earlier questions may just have
            // been closed by the server for idling.
            if (!reused) {
                nextAttempt_ = clock_() + retryDelay_;
                return true;
            }
        }
    }
    return true;
}

}  // namespace korvex
