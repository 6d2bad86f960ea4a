#pragma once
// The virus scan of a processing cycle: every queued message not yet scanned
// is decoded and each of its parts goes to the external scanner or the
// engine; an infected message is wrapped into a warning mail and diverted,
// delivered, copied to the operator or deleted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filter/virus/ExternalScanner.h"
#include "filter/virus/MimeAttachments.h"
#include "message/queue/MessageQueue.h"

namespace korvex {

class Korvex_Configuration;

// The folder of the engine's signature databases, below the program folder.
inline constexpr const char* kEngineFilesFolder = "Korvex_AV_Files";

struct VirusSettings {
    uint32_t mode = 0;    // Enable_Antivirus: 0 off, 1 external scanner, 2 engine
    uint32_t action = 1;  // AV_Deliver_or_Divert: 0 divert, 1 deliver wrapped, 2 add the operator, 3 delete
    std::string operatorAddress;
    std::string hostName;
    ExternalScannerSettings external;
    std::string engineFolder;  // programFolder/Korvex_AV_Files
    DecodeLimits limits;

    static VirusSettings From(const Korvex_Configuration& config, const std::string& programFolder);
};

// Scans one decoded attachment with the scanner settings.mode chooses; logs
// text 79 with its name (and 81 when the engine finds something). With the
// engine not loaded it reports clean. A scan that fails counts as infected.
AttachmentVerdict ScanAttachment(const VirusSettings& settings, const std::string& name, std::string_view data);

struct VirusScanReport {
    size_t scanned = 0;
    size_t infected = 0;
    size_t deleted = 0;
};

// Scans every queued message whose virus-scanned flag is clear (modes 1 and
// 2; nothing when off or the queue is empty), logging texts 257 to 260. A
// message that cannot be decoded within settings.limits counts as infected.
// An infected message gets the warning mail around it (PrependText) and the
// action; with action 3 it loses its file and leaves the queue. The
// virus-scanned flag is set after the rewrites, so the wrapped mail is not
// scanned again. A scan that fails (the scanner cannot be run, no memory)
// counts as infected; only an unreadable message file stays unscanned for the
// next cycle (its delivery cannot read it either).
VirusScanReport ScanQueue(MessageQueue& queue, const VirusSettings& settings);

}  // namespace korvex
