#pragma once
// Where a connection writes the protocol lines it sends (">") and receives
// ("<"). The service attaches one to every mail conversation.
#include <string>
#include <string_view>

namespace korvex {

class ProtocolLogger {
public:
    virtual ~ProtocolLogger() = default;
    // Lines are written only while this is true.
    bool enabled = true;
    // Writes one text to the log; the default goes to the service log.
    virtual void Write(std::string_view text);
};

// The service log as a protocol logger.
ProtocolLogger& ServiceProtocolLogger();

// Tracks the credentials a client sends so that the log never shows them:
// the argument of POP3 "PASS", the password of IMAP "LOGIN", the data of
// "AUTH"/"AUTHENTICATE" and every continuation line the server asks for
// after it ("334 " in SMTP, "+ " in IMAP, "+ " in POP3).
class SecretMask {
public:
    static constexpr const char* kMask = "********";
    // The text as it may be logged: the secret part replaced by kMask.
    std::string Sent(std::string_view line);
    // Tells the mask what the server answered; a reply that is not a
    // continuation ends an authentication exchange.
    void Received(std::string_view line);

private:
    bool inAuthExchange_ = false;
};

}  // namespace korvex
