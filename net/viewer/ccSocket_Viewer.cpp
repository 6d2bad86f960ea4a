/*
 * One viewer session. Outgoing bytes go through Send, which queues them up to kMaxQueued and
 * flushes what the socket takes; OnSend flushes the rest. OnReceive reads chunk by chunk and
 * handleChunk dispatches each parsed command: triggers, transfer steps whose replies go back
 * through Send, or text that appendText splits into lines and logText logs with the peer's
 * address. finish records the reason a session is given up, which the listener reports.
 */
#include "net/viewer/ccSocket_Viewer.h"

#include <vector>

#include "base/ccException.h"
#include "log/Catalogue.h"
#include "net/viewer/ViewerCommand.h"
#include "net/viewer/ViewerContext.h"
#include "net/viewer/ccSocket_Master_Viewer.h"

namespace korvex {

// Control characters are skipped and do not count toward the limit; "..." is added only when
// another printable character follows, so with limit 3 "abcd" gives "abc..." and "abc" stays
// "abc".
std::string LoggableViewerText(std::string_view text, size_t limit) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) continue;  // no forged line breaks or terminal escapes in the log
        if (out.size() == limit) {
            out += "...";
            break;
        }
        out += c;
    }
    return out;
}

ccSocket_Viewer::ccSocket_Viewer(ViewerContext& context, ccSocket_Master_Viewer& owner) : context_(context) {
    SetOwner(&owner);
}

bool ccSocket_Viewer::Send(std::string_view bytes) {
    if (Finished()) return false;
    // The limit counts what is already queued: with 1,048,000 bytes waiting, 600 more fail, the
    // session is closed, and none of the new bytes is kept.
    if (queued_.size() + bytes.size() > kMaxQueued) {
        finish(FormatText("reads too slowly (more than %d bytes waiting)", static_cast<int>(kMaxQueued)));
        return false;
    }
    queued_.append(bytes);
    return flush();
}

bool ccSocket_Viewer::flush() {
    try {
        size_t done = 0;
        while (done < queued_.size()) {
            // A partial send leaves the rest queued; a return of zero or less stops the loop
            // without dropping anything.
            const int n = SendRaw(queued_.data() + done, queued_.size() - done);
            if (n <= 0) break;  // the socket is full: OnSend comes back for the rest
            done += static_cast<size_t>(n);
        }
        // Only the sent prefix is removed, keeping the order of the bytes.
        queued_.erase(0, done);
        return true;
    } catch (const ccException&) {
        // the peer has gone: the close event takes the session away
        queued_.clear();
        // No drop reason is set here, so Fanout writes no drop line for a peer that has gone.
        Close();
        return false;
    }
}

void ccSocket_Viewer::finish(std::string reason) {
    // The reason is stored before Close so that Fanout, seeing the session finished, also finds
    // why.
    dropReason_ = std::move(reason);
    queued_.clear();
    Close();
}

void ccSocket_Viewer::OnSend(int) {
    // The base handler runs first; the queued rest is then written now that the socket takes data
    // again.
    ccSocket::OnSend(0);
    if (!queued_.empty()) flush();
}

void ccSocket_Viewer::OnReceive(int) {
    std::vector<char> buffer(kReceiveChunk);
    // Each receive is one command: the viewer writes a command in one piece
    // and waits for its reply.
    while (!Finished()) {
        // The loop goes on while the session is open, since a handler may close it, for instance
        // when a reply overfills the queue.
        const IoResult result = receiveChunk(buffer.data(), buffer.size());
        if (result.status == Io::WouldBlock) return;
        if (result.status == Io::Closed) {
            closed_ = true;
            return;
        }
        handleChunk(std::string_view(buffer.data(), result.bytes));
    }
}

void ccSocket_Viewer::handleChunk(std::string_view chunk) {
    ViewerCommand command = ParseViewerChunk(chunk);
    switch (command.kind) {
        case ViewerCommand::Kind::Cycle: context_.log.Trigger(0); break;
        case ViewerCommand::Kind::DeliverOnly: context_.log.Trigger(1); break;
        case ViewerCommand::Kind::Nothing: break;
        // The reply goes through the queue, so it follows any log bytes still waiting for this
        // peer.
        case ViewerCommand::Kind::Download: Send(context_.transfer.Download(command.step)); break;
        case ViewerCommand::Kind::Upload: handleUpload(command.step, std::move(command.text)); break;
        case ViewerCommand::Kind::Text: appendText(command.text); break;
    }
}

void ccSocket_Viewer::handleUpload(int step, std::string text) {
    ViewerTransfer::UploadOutcome outcome;
    try {
        // An exception from Upload, such as the settings store refusing the configuration, is
        // logged with the peer and answered NAK; every outcome flag then stays false.
        outcome = context_.transfer.Upload(step, std::move(text));
    } catch (const std::exception& e) {
        context_.log.WriteLogLine(CatalogueText(Text::ViewerText, peer_, e.what()));
        outcome.reply = "NAK\r";
    }
    // Each flag set by the transfer gives its own log line, and the reply is sent after them.
    if (outcome.refused) context_.log.WriteLogLine(CatalogueText(Text::ViewerUploadRefused, peer_));
    if (outcome.applied) context_.log.WriteLogLine(CatalogueText(Text::ViewerConfigurationTaken, peer_));
    if (outcome.pending) context_.log.WriteLogLine(CatalogueText(Text::ViewerConfigurationPending, peer_));
    if (outcome.unreadable) context_.log.WriteLogLine(CatalogueText(Text::ViewerConfigurationUnreadable, peer_));
    Send(outcome.reply);
}

void ccSocket_Viewer::appendText(std::string_view text) {
    lineBuffer_.append(text);
    size_t start = 0;
    // "ab\ncd" logs "ab" and keeps "cd" for the next chunk; a CR before the LF is removed later as
    // a control character.
    for (size_t end; (end = lineBuffer_.find('\n', start)) != std::string::npos; start = end + 1)
        logText(std::string_view(lineBuffer_).substr(start, end - start));
    lineBuffer_.erase(0, start);
    // A line kept longer than 8192 bytes without an LF is logged (cut to kMaxLoggedText) and
    // forgotten, which bounds the buffer.
    if (lineBuffer_.size() > kMaxLineBuffer) {
        logText(lineBuffer_);
        lineBuffer_.clear();
    }
}

void ccSocket_Viewer::logText(std::string_view line) {
    const std::string text = LoggableViewerText(line, kMaxLoggedText);
    // A line that is empty after cleaning, such as a bare CR, produces no log line.
    if (!text.empty()) context_.log.WriteLogLine(CatalogueText(Text::ViewerText, peer_, text));
}

}  // namespace korvex
