#pragma once
// The outgoing mail the relay server took and the forwarder has not yet
// handed to the provider: messages of state 1 with their files in the folder
// "outgoing" of the program folder and their records in that folder's own
// "Messages.tmp". The processing cycle reloads and rewrites the main queue
// file on its own schedule; keeping outgoing mail apart means neither can
// overwrite the other's records, and the cycle's orphan pass never mistakes
// a relayed message for downloaded mail. A message that became a warning
// mail (state 0) waits here until the next cycle takes it over.
#include <memory>
#include <string>
#include <vector>

#include "config/rules/DisRule.h"
#include "message/queue/MessageQueue.h"

namespace korvex {

class MessageFileNamer;

inline constexpr const char* kOutgoingFolderName = "outgoing";

class OutgoingQueue {
public:
    // programFolder: the service's folder; the queue lives in its "outgoing".
    explicit OutgoingQueue(std::string programFolder, MessageFileNamer* namer = nullptr);

    // Creates the folder and loads its records. Message files no record names
    // were never acknowledged to the client (it was cut off in DATA or before
    // the "250"): they are deleted, the client sends them again.
    void Load();
    // Runs the outgoing rules over the message (a copy joins the queue, a
    // delete drops it), queues it and saves. True once the record is
    // durable (also when a rule deleted it); false when the queue could not
    // be saved: the message and its file are then gone.
    bool Accept(std::unique_ptr<cMessage> message, const std::vector<DisRule>& rules);
    // Accept for several messages with one save: all are queued, or none
    // (their files are then gone).
    bool AcceptAll(std::vector<std::unique_ptr<cMessage>> messages, const std::vector<DisRule>& rules);
    // Saves the records; false (logged) when that failed.
    bool Save();
    // True when a message waits to be forwarded (state 1).
    bool HasOutgoing() const;
    // Moves the warning mails (state 0) into inbound, the queue of the
    // running cycle, with their files into the program folder; saves both
    // queues. A message stays here when its move fails.
    void HandOverWarnings(MessageQueue& inbound);

    MessageQueue& Messages() { return messages_; }
    const std::string& Folder() const { return folder_; }
    const std::string& ProgramFolder() const { return programFolder_; }
    MessageFileNamer* Namer() const { return namer_; }

private:
    std::string programFolder_;
    std::string folder_;
    MessageFileNamer* namer_;
    MessageQueue messages_;
};

}  // namespace korvex
