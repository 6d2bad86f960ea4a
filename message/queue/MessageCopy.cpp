#include "message/queue/MessageCopy.h"

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "message/cMessage.h"
#include "message/queue/MessageRecord.h"
#include "message/queue/QueueFileCodec.h"

namespace korvex {

std::unique_ptr<cMessage> CopyMessage(cMessage& source, MessageFileNamer* namer) {
    source.MakeDurableExceptFolder();
    std::string bytes;
    if (!ReadWholeFile(source.FilePath(), bytes))
        throw ccException(CatalogueText(Text::MessageFileOpenFailed, source.FilePath()));
    auto copy = std::make_unique<cMessage>(source.Folder(), namer);
    WriteFileDurably(copy->FilePath(), bytes);

    // The stored record carries every field that survives a restart; the
    // parsed state and the creation settings come along by hand.
    QueueFileWriter record;
    WriteMessageRecord(record, source);
    QueueFileReader reader(record.Bytes());
    ReadMessageRecord(reader, *copy);  // returns the source's file name: the copy keeps its own
    copy->mailer = source.mailer;
    copy->toText = source.toText;
    copy->headerSwitches = source.headerSwitches;
    copy->filterStartOn = source.filterStartOn;
    copy->filterStart = source.filterStart;
    copy->filterEndOn = source.filterEndOn;
    copy->filterEnd = source.filterEnd;
    copy->removeReadReceipts = source.removeReadReceipts;
    copy->removeSensitivity = source.removeSensitivity;
    copy->replaceInvalidChars = source.replaceInvalidChars;
    copy->ipList = source.ipList;
    copy->parse = source.parse;
    copy->receivedText = source.receivedText;
    return copy;
}

}  // namespace korvex
