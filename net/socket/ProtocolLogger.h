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
    // Message text (the lines of RETR, of a FETCH literal, of DATA) is a
    // secret of its senders and recipients: it reaches the log only when this
    // is set (Advanced\Log_Message_Content, for debugging); otherwise one
    // summary line per message stands for it.
    bool logMessageContent = false;
    // Writes one text to the log; the default goes to the service log.
    virtual void Write(std::string_view text);
};

// The summary that stands for a message's text in the log:
// "< [message: 123 lines, 45,678 bytes]" (direction "<" received, ">" sent).
std::string MessageSummary(const char* direction, long long lines, long long bytes);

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
