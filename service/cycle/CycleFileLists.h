#pragma once
// The cycle's use of the lists read from files: loading them at the start of
// the download phase (with the VENTARO warning mail when rules.txt cannot be
// loaded), and the VENTARO mapping of recipients with its "X-IC-" headers
// during delivery.
#include <string>
#include <vector>

#include "message/queue/MessageQueue.h"

namespace korvex {

class FileLists;
class Korvex_Configuration;
class MessageFileNamer;

// Reads replacements.csv and, while VENTARO_enable is set, rules.txt and
// whitelist.txt from folder into lists. A VENTARO error is logged and a
// warning mail to the postmaster is queued; the old lists stay. hostName ""
// means this machine's.
void LoadCycleFileLists(FileLists& lists, const Korvex_Configuration& config, const std::string& folder,
                        MessageQueue& queue, MessageFileNamer* namer = nullptr, const std::string& hostName = "");

// Replaces recipients by the addresses the VENTARO lists map them to (the
// sender is the first address in the message's sender) and writes
// "X-IC-OriginalTo" (the target address, else the recipients before the
// mapping), "X-IC-RuleRecipients" (the mapped ones, ";"-separated) and
// "X-IC-TransferedToSMTP" (the local server). Throws ccException when the
// headers cannot be written.
void MapVentaroRecipients(cMessage& message, std::vector<std::string>& recipients, const FileLists& lists,
                          const Korvex_Configuration& config);

}  // namespace korvex
