#pragma once
// One processing cycle: dial up, load the work lists, download every due
// mailbox, filter and archive, deliver the queue to the local server, save
// everything and hang up. The outer loop and the trigger run it through this
// one function.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace korvex {

class CKorvexSrvApp;
struct POP3_IMAP_Properties;
struct cUID_Downloaded;

// argument 0: a full cycle; any other value: deliver the queue without downloading.
void ProcessingCycle(CKorvexSrvApp& app, int argument);

// True when the account is fetched in the cycle with this counter: its
// divisor (Schedule_delay, below 1 counting as 1) divides the counter.
bool AccountDueInCycle(const POP3_IMAP_Properties& account, uint32_t cycleCounter);

// Keeps a downloaded-UID record only while its account still exists, it is
// younger than 2001 days, it is not marked removed, and (retention mode 2)
// not older than the account's days + 2 or (mode 0) not older than 2 days.
void AgeDownloadedUids(std::vector<cUID_Downloaded>& uids, const std::vector<POP3_IMAP_Properties>& accounts,
                       std::time_t now);

}  // namespace korvex
