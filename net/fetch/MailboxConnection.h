#pragma once
// How a mailbox account is reached: the connection settings taken from the
// settings model and the socket kind (plain or implicit TLS). Shared by the
// download and by korvexctl doctor, so both reach a server the same way.
#include <memory>
#include <string>

#include "config/model/ListRecords.h"
#include "net/socket/ConnectionOptions.h"

namespace korvex {

class Korvex_Configuration;
class ccLineSocket;

// The account's connection settings: source address rule, certificate
// verification, trust anchors, TLS versions. automaticSourceIp is the current
// automatic source address ("" when none).
ConnectionOptions MailboxConnectionOptions(const POP3_IMAP_Properties& account, const Korvex_Configuration& config,
                                           const std::string& automaticSourceIp);

// An unconnected socket for the account: ccSSLSocket when the account uses
// TLS, else ccSocket. The caller owns it and still calls Create and Connect.
std::unique_ptr<ccLineSocket> NewMailboxSocket(const POP3_IMAP_Properties& account, const ConnectionOptions& options);

}  // namespace korvex
