#pragma once
// A second message made from one already on disk: its own file with the same
// bytes, the same record and parsed fields. Used where one mail must go to an
// extra recipient as a separate message (a copy rule).
#include <memory>

namespace korvex {

class cMessage;
class MessageFileNamer;

// The copy, named by namer (nullptr: the process-wide namer) in the source's
// folder and synced to disk. The source's pending lines are flushed first.
// Throws ccException when the source cannot be read or the copy not written.
std::unique_ptr<cMessage> CopyMessage(cMessage& source, MessageFileNamer* namer);

}  // namespace korvex
