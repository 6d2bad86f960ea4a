#pragma once
// A program folder, settings and queue for delivery tests against a local
// server on loopback (a sink or a scripted peer).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/model/Korvex_Configuration.h"
#include "message/queue/MessageQueue.h"
#include "message/queue/cMessage_Sent.h"
#include "net/deliver/DeliveryContext.h"
#include "net/deliver/DeliveryQueue.h"
#include "net/socket/ProtocolLogger.h"
#include "support/message_TestFolder.h"

namespace korvex::test {

// Keeps the protocol lines a conversation wrote.
class RecordingProtocolLogger : public ProtocolLogger {
public:
    void Write(std::string_view text) override;
    std::vector<std::string> Lines() const;
    // Lines that start with prefix (">" sent, "<" received).
    size_t Count(std::string_view prefix) const;

private:
    mutable std::mutex lock_;  // guards lines_
    std::vector<std::string> lines_;
};

// The text of a small mail: From (omitted when from is ""), X-Envelope-To
// (omitted when ""), Subject, Message-ID (omitted when ""), a body line.
std::string MailText(const std::string& from, const std::string& envelopeTo, const std::string& subject,
                     const std::string& messageId = "", const std::string& body = "Hello.");

class DeliveryFixture {
public:
    static constexpr const char* kDomain = "firma.example";
    static constexpr const char* kPostmaster = "postmaster@firma.example";

    // Settings for a local server on 127.0.0.1:port with the local domain
    // firma.example and the postmaster above.
    explicit DeliveryFixture(int port);

    // Queues a message made of text; returns it.
    cMessage& Add(const std::string& text);
    DeliveryReport Deliver() { return DeliverQueue(queue, config, context); }
    // Files in a subfolder of the program folder, sorted.
    std::vector<std::string> FilesIn(const std::string& subfolder) const;

    MessageTestFolder folder;
    Korvex_Configuration config;
    std::vector<cMessage_Sent> sent;
    RecordingProtocolLogger protocol;
    DeliveryContext context;
    MessageQueue queue;
};

}  // namespace korvex::test
