#pragma once
// Sends a message file as SMTP data, after the server answered DATA with 354.
#include <mutex>
#include <string>

namespace korvex {

class ccAbstractSocket;

// Sends the file at `path` as the data of one SMTP transaction and ends it
// with ".": every line goes out with CR LF (a bare LF or a trailing lone CR
// is repaired), and every line starting with "." gets a second one (RFC 5321
// 4.5.2; message files hold the message text itself, never transport dot
// stuffing). `fileLock`, when given, is taken and released once first so that
// no writer is still appending to the file. Returns the bytes sent. Throws
// 214 when the receiver stops taking data, the socket's exception when the
// connection ends (68 naming the overall limit when the transfer took longer
// than the socket's time-out plus one second per kMinBytesPerSecond bytes of
// the file), and a ccException naming the file when it cannot be read. The
// socket's logger gets "> [message: N lines, B bytes]" instead of the text
// (every line with its logMessageContent set). The caller reads the final reply.
int SendMessageData(ccAbstractSocket& socket, const std::string& path, std::mutex* fileLock = nullptr);

}  // namespace korvex
