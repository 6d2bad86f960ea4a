#pragma once
// What the forwarding of outgoing mail needs from the settings, filled by
// the service.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/socket/ConnectionOptions.h"

namespace korvex {

// Send\Out_SMTP_TLS: how the connection to the provider is protected.
enum class OutgoingTls : uint32_t {
    Never = 0,     // plain; credentials are then never sent
    StartTls = 1,  // STARTTLS is required before anything is sent
    Implicit = 2,  // TLS from the start (port 465)
};

// Send\Out_SMTP_Auth_Method: how the forwarding signs in when it must.
enum class OutgoingAuth : uint32_t {
    Password = 0,  // AUTH PLAIN with Out_SMTP_Password
    OAuth = 1,     // AUTH OAUTHBEARER or XOAUTH2 with an access token
};

struct ForwardSettings {
    bool enabled = false;          // Send\Out_SMTP_enable
    bool waitUntilPop = false;     // Send\Out_SMTP_wait_until_POP: only from the processing cycle
    std::string server;            // Send\Out_SMTP_Server
    unsigned port = 587;           // Send\Out_SMTP_Port
    bool needsAuth = false;        // Send\Out_SMTP_needs_Auth
    std::string username;          // Send\Out_SMTP_Username
    std::string password;          // Send\Out_SMTP_Password
    OutgoingAuth auth = OutgoingAuth::Password;
    // OAuth: the access token, renewed when it runs out; nullopt while the
    // login is set aside (a refused grant, logged once). Throws ccException
    // when no token could be had this time.
    std::function<std::optional<std::string>()> accessToken;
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
