#pragma once
// Marks the lines a socket reads while it lives as message text (see
// ccAbstractSocket::BeginMessageContent); the summary line is logged when it
// ends, also when the reading failed half-way.
#include "net/socket/ccAbstractSocket.h"

namespace korvex {

class MessageContentScope {
public:
    explicit MessageContentScope(ccAbstractSocket& socket) : socket_(socket) { socket_.BeginMessageContent(); }
    ~MessageContentScope() { socket_.EndMessageContent(); }
    MessageContentScope(const MessageContentScope&) = delete;
    MessageContentScope& operator=(const MessageContentScope&) = delete;

private:
    ccAbstractSocket& socket_;
};

}  // namespace korvex
