#pragma once
// The network half of korvexctl doctor: one short conversation with the local
// mail server and with each mailbox server, through the same client code the
// service uses. Nothing is logged to the service log; nothing is sent that
// changes anything (no MAIL, no RETR, no DELE).
#include <vector>

#include "config/model/ListRecords.h"
#include "service/ctl/SetupDoctor.h"

namespace korvex {

// Connects to SMTP Server:Port, reads the greeting, says EHLO (HELO_Domain)
// and QUIT. One finding; blocks at most about `seconds` per step.
DoctorFinding ProbeLocalServer(const Korvex_Configuration& config, int seconds);

// Connects to the mailbox server of account number `number` (POP3\number),
// plain or TLS as configured, checks the greeting and, with options.login, logs
// in and out. Findings: reachable, TLS (name and chain verified, or why not),
// login. Blocks at most about options.connectSeconds per step.
std::vector<DoctorFinding> ProbeMailbox(const POP3_IMAP_Properties& account, int number,
                                        const Korvex_Configuration& config, const DoctorOptions& options);

}  // namespace korvex
