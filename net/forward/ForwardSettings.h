#pragma once
// What the forwarding of outgoing mail needs from the settings, filled by
// the service.
#include <cstdint>
#include <string>

#include "net/socket/ConnectionOptions.h"

namespace korvex {

// Send\Out_SMTP_TLS: how the connection to the provider is protected.
enum class OutgoingTls : uint32_t {
    Never = 0,     // plain; credentials are then never sent
    StartTls = 1,  // STARTTLS is required before anything is sent
    Implicit = 2,  // TLS from the start (port 465)
};

struct ForwardSettings {
    bool enabled = false;          // Send\Out_SMTP_enable
    bool waitUntilPop = false;     // Send\Out_SMTP_wait_until_POP: only from the processing cycle
    std::string server;            // Send\Out_SMTP_Server
    unsigned port = 587;           // Send\Out_SMTP_Port
    bool needsAuth = false;        // Send\Out_SMTP_needs_Auth
    std::string username;          // Send\Out_SMTP_Username
    std::string password;          // Send\Out_SMTP_Password
    OutgoingTls tls = OutgoingTls::StartTls;
    // External_source_IP, Advanced\CA_File; certificates are always verified.
    ConnectionOptions connection;
    std::string heloName = "korvex.local";  // Advanced\HELO_Domain
    int timeoutSeconds = 180;      // every wait of the conversation
    int finalReplySeconds = 300;   // SMTP\Timeout: the final reply may take this plus 1 s per 3,000 bytes
    std::string postmaster;        // SMTP\Postmaster: receives the warning mails
    uint32_t maxQueueDays = 5;     // Advanced\Max_Queue_Days: from then on a 4xx counts as a failed attempt
};

}  // namespace korvex
