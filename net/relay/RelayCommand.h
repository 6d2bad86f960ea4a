#pragma once
// The command lines a client sends to the relay server, taken apart: the
// command word and the paths of MAIL and RCPT with their parameters. Only
// text is looked at here; what a command may do in which state is the
// session's.
#include <string>
#include <string_view>

namespace korvex {

// The longest command line RFC 5321 4.5.3.1.4 allows, CR LF included.
inline constexpr size_t kMaxCommandLine = 1000;
// The longest path (address with its angle brackets) RFC 5321 4.5.3.1.3 allows.
inline constexpr size_t kMaxPath = 256;

struct RelayCommand {
    std::string verb;      // the command word in upper case ("MAIL"), "" for an empty line
    std::string argument;  // the rest after one blank, line end removed
};

// Splits a command line (its CR LF may be there or not).
RelayCommand ParseRelayCommand(std::string_view line);

// The path argument of MAIL ("FROM:<a@b> SIZE=100") or RCPT ("TO:<a@b>").
struct RelayPath {
    bool valid = false;
    std::string reply;       // the refusal when not valid ("501 ...", "555 ...")
    std::string address;     // between the angle brackets, source route removed; "" for "<>"
    long long size = -1;     // SIZE=n of MAIL; -1 when not given
};

// Parses the argument of MAIL (keyword "FROM") or RCPT ("TO"). The keyword and
// its colon are compared without regard to case, a blank after the colon is
// allowed, the address must stand in angle brackets and hold no blank or
// control character. MAIL knows the parameters SIZE and BODY, RCPT none; any
// other parameter is refused with 555. An empty address is valid only for
// MAIL (the null sender of bounces).
RelayPath ParseRelayPath(std::string_view argument, std::string_view keyword);

}  // namespace korvex
