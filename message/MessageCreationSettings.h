#pragma once
// The settings a downloaded message copies when it is created. The caller
// fills them from the settings model; the defaults are those of a message made
// without a download (picked up, queued, composed by the service).
#include <array>
#include <string>

namespace korvex {

inline constexpr int kHeaderSwitchCount = 38;

// Switch N (1..38) is headerSwitches[N - 1]: 1 Enable_Receivedfor,
// 2 Check_DELIVERED_TO, 3..38 Enable_Header3..Enable_Header38.
inline constexpr std::array<bool, kHeaderSwitchCount> DefaultHeaderSwitches() {
    std::array<bool, kHeaderSwitchCount> switches{};
    switches.fill(true);
    switches[1] = false;  // Delivered-To is often the provider's own mailbox
    return switches;
}

struct MessageCreationSettings {
    std::array<bool, kHeaderSwitchCount> headerSwitches = DefaultHeaderSwitches();
    bool filterStartOn = false;      // Enable_Filter_Recipient_Start
    std::string filterStart;         // Filter_Recipient_Start (Perl syntax)
    bool filterEndOn = false;        // Enable_Filter_Recipient_End
    std::string filterEnd;           // Filter_Recipient_End
    bool removeReadReceipts = false; // RemoveReadReceiptRequests
    bool removeSensitivity = false;  // remove_sensitivity
    bool replaceInvalidChars = false;  // ReplaceInvalidchars
    std::string repairSenderDomain;  // Advanced\Repair_Sender_Domain
};

}  // namespace korvex
