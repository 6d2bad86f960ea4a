/*
 * Writes one queued message as a record of the queue file and reads it back. WriteMessageRecord
 * always writes the newest record version. ReadMessageRecord accepts every version from 1 up to
 * that one and gives defaults to the fields an older record lacks. Both functions walk the fields
 * in the same fixed order. A field that is added or moved in one must be added or moved in the
 * other, with the version raised and a version check added to the reader.
 */
#include "message/queue/MessageRecord.h"

#include "base/ccException.h"
#include "message/queue/QueueFileCodec.h"
#include "message/cMessage.h"

namespace korvex {

void WriteMessageRecord(QueueFileWriter& out, const cMessage& m) {
    out.Int32(kMessageRecordVersion);
    out.Int32(m.state);
    out.String(m.accountLabel);
    out.Int32(m.useHeaders ? 1 : 0);
    out.String(m.targetAddress);
    out.String(m.messageIdentity);
    out.String(m.envelopeCandidates);
    out.String(m.senderAddress);
    out.String(m.subject);
    out.String(m.attachmentNames);
    out.Int32(m.deleteFlag ? 1 : 0);
    out.String(m.fileName);
    out.String(m.queueText);
    // The count comes before the recipient strings so that the reader knows how many to take.
    out.Int32(static_cast<int32_t>(m.recipients.size()));
    for (const auto& recipient : m.recipients) out.String(recipient);
    out.Int32(m.thirdNumber);
    out.String(m.thirdText);
    out.Int32(m.rerouteUnknown ? 1 : 0);
    out.String(m.rerouteUnknownTo);
    out.Bool(m.archived);
    out.Bool(m.spamChecked);
    out.Bool(m.virusScanned);
    out.Bool(m.cycleFlag);
    // No count is written here. The reader takes exactly as many strings as its own sourceMailbox
    // holds, so both sides depend on that size staying the same.
    for (const auto& field : m.sourceMailbox) out.String(field);
    out.String(m.fromText);
    out.Bool(m.composedHere);
    out.Int32(m.oddRefusals);
    out.Time(m.queuedSince);
    out.Int32(static_cast<int32_t>(m.pendingRecipients.size()));
    for (const auto& recipient : m.pendingRecipients) out.String(recipient);
}

std::string ReadMessageRecord(QueueFileReader& in, cMessage& m) {
    const int32_t version = in.Int32();
    // A version of 0 or below, or one newer than this code writes, is refused before any field of
    // m is touched.
    if (version < 1 || version > kMessageRecordVersion)
        throw ccException("Messages.tmp: unknown record version " + std::to_string(version));
    m.state = in.Int32();
    m.accountLabel = in.String();
    m.useHeaders = in.Int32() != 0;
    m.targetAddress = in.String();
    m.messageIdentity = in.String();
    m.envelopeCandidates = in.String();
    m.senderAddress = in.String();
    m.subject = in.String();
    m.attachmentNames = in.String();
    m.deleteFlag = in.Int32() != 0;
    // The file name is kept local and returned rather than set. A throw further down then leaves m
    // without a file name, although the fields read before the throw stay set.
    std::string fileName = in.String();
    m.queueText = in.String();
    // A version 1 record holds no count and exactly one recipient string, so it always yields one
    // recipient.
    int32_t count = version >= 2 ? in.Int32() : 1;
    if (count < 0) throw ccException("Messages.tmp: negative recipient count");
    m.recipients.clear();
    for (int32_t i = 0; i < count; ++i) m.recipients.push_back(in.String());
    m.thirdNumber = version >= 3 ? in.Int32() : 0;
    m.thirdText = version >= 3 ? in.String() : std::string();
    m.rerouteUnknown = version >= 4 ? in.Int32() != 0 : false;
    m.rerouteUnknownTo = version >= 4 ? in.String() : std::string();
    if (version >= 5) {
        m.archived = in.Bool();
        m.spamChecked = in.Bool();
        m.virusScanned = in.Bool();
        m.cycleFlag = in.Bool();
    } else {
        // Older queues never held a message that still needed these steps.
        m.archived = m.spamChecked = m.virusScanned = m.cycleFlag = true;
    }
    // For records older than version 6, every source mailbox field is set empty and nothing is
    // read for it.
    for (auto& field : m.sourceMailbox) field = version >= 6 ? in.String() : std::string();
    m.fromText = version >= 7 ? in.String() : std::string();
    m.composedHere = version >= 8 ? in.Bool() : false;
    m.oddRefusals = version >= 8 ? in.Int32() : 0;
    // Before version 8, composedHere is false, oddRefusals and queuedSince are 0, and no pending
    // list is read, so pendingRecipients comes out empty.
    m.queuedSince = version >= 8 ? in.Time() : 0;
    const int32_t pending = version >= 8 ? in.Int32() : 0;
    if (pending < 0) throw ccException("Messages.tmp: negative pending recipient count");
    m.pendingRecipients.clear();
    for (int32_t i = 0; i < pending; ++i) m.pendingRecipients.push_back(in.String());
    return fileName;
}

}  // namespace korvex
