#pragma once
// The service extensions a server lists in its reply to EHLO (RFC 5321 4.1.1.1):
// every line after the first names one, its keyword first.
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// The keywords of a positive EHLO reply (lines joined by CR LF as
// SmtpClient::ReadReply returns them), upper-cased, in the server's order.
// The first line is the greeting and names none; a reply that is not of
// class 2 lists none. Never throws: any text is accepted.
std::vector<std::string> EhloKeywords(std::string_view reply);

}  // namespace korvex
