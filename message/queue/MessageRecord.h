#pragma once
// The queue record of one message in "Messages.tmp".
#include <string>

namespace korvex {

class QueueFileReader;
class QueueFileWriter;
class cMessage;

inline constexpr int kMessageRecordVersion = 8;

// Writes the record of message (record version 8).
void WriteMessageRecord(QueueFileWriter& out, const cMessage& message);

// Reads one record of version 1 to 8 into message; fields an older version
// lacks take their defaults (state flags true, texts empty, numbers 0). The
// file name is returned, not set: the caller adopts it once the record is
// whole. Throws ccException on a record cut short or of an unknown version.
std::string ReadMessageRecord(QueueFileReader& in, cMessage& message);

}  // namespace korvex
