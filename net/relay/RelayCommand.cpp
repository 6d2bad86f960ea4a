/*
 * Takes SMTP command lines apart without judging session state. ParseRelayCommand splits off the
 * upper-cased verb. ParseRelayPath checks a MAIL or RCPT argument step by step and, at the first
 * flaw, returns a RelayPath whose reply holds the refusal and whose valid stays false.
 */
#include "net/relay/RelayCommand.h"

#include <charconv>

#include "base/Strings.h"

namespace korvex {
namespace {

constexpr const char* kSyntaxError = "501 Syntax Error in command";

RelayPath refused(std::string reply) {
    RelayPath path;
    path.reply = std::move(reply);
    return path;
}

bool usableAddress(std::string_view address) {
    for (const unsigned char c : address)
        if (c <= ' ' || c == 0x7f || c == '<' || c == '>') return false;
    return true;
}

// "@a,@b:user@d" names a route the address once had to take; RFC 5321 4.1.2
// says to accept and ignore it.
std::string_view withoutSourceRoute(std::string_view address) {
    if (!address.starts_with("@")) return address;
    const size_t colon = address.find(':');
    // Without a colon the result is empty, which ParseRelayPath refuses because the brackets held
    // something.
    return colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
}

// One "KEY=VALUE" parameter of MAIL; false when it is not one we know.
bool takeMailParameter(std::string_view parameter, RelayPath& path) {
    const size_t equals = parameter.find('=');
    const std::string key = UpperCase(parameter.substr(0, equals));
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1);
    if (key == "SIZE") {
        long long size = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), size);
        // The whole value must parse as a number of at least zero: "SIZE=100" sets 100, while
        // "SIZE=", "SIZE=-5" and "SIZE=10k" are refused.
        if (error != std::errc() || end != value.data() + value.size() || value.empty() || size < 0) return false;
        path.size = size;
        return true;
    }
    if (key == "BODY") {
        const std::string body = UpperCase(value);
        return body == "7BIT" || body == "8BITMIME";
    }
    return false;
}

}  // namespace

RelayCommand ParseRelayCommand(std::string_view line) {
    const std::string bare = WithoutLineEnd(line);
    const size_t blank = bare.find(' ');
    RelayCommand command;
    command.verb = UpperCase(std::string_view(bare).substr(0, blank));
    if (blank != std::string::npos) command.argument = bare.substr(blank + 1);
    return command;
}

RelayPath ParseRelayPath(std::string_view argument, std::string_view keyword) {
    // The min keeps substr in range when the argument is shorter than the keyword and colon. The
    // keyword itself is not upper-cased, so only an upper-case keyword can match.
    const std::string upper = UpperCase(argument.substr(0, std::min(argument.size(), keyword.size() + 1)));
    if (upper != std::string(keyword) + ":") return refused(kSyntaxError);
    std::string_view rest = argument.substr(keyword.size() + 1);
    while (rest.starts_with(" ")) rest.remove_prefix(1);
    const size_t close = rest.find('>');
    if (!rest.starts_with("<") || close == std::string_view::npos) return refused(kSyntaxError);
    // close + 1 is the path's length with both brackets: 254 characters inside give 256 and pass,
    // while 255 give 257 and are refused.
    if (close + 1 > kMaxPath) return refused("501 5.1.3 Path too long");
    const std::string_view inside = rest.substr(1, close - 1);
    const std::string_view address = withoutSourceRoute(inside);
    if (!usableAddress(address) || (address.empty() && !inside.empty())) return refused(kSyntaxError);
    const bool mail = keyword == "FROM";
    if (address.empty() && !mail) return refused(kSyntaxError);
    // A non-empty address without "@" is accepted only as postmaster, in any case.
    if (!address.empty() && address.find('@') == std::string_view::npos && UpperCase(address) != "POSTMASTER")
        return refused("501 5.1.3 Bad address syntax");
    RelayPath path;
    path.address = std::string(address);
    std::string_view parameters = rest.substr(close + 1);
    // Parameters must be set apart by a blank, so "<a@b>SIZE=1" is refused; extra blanks give
    // empty pieces that are skipped.
    if (!parameters.empty() && !parameters.starts_with(" ")) return refused(kSyntaxError);
    for (const std::string& parameter : Split(parameters, ' ')) {
        if (parameter.empty()) continue;
        // A bad SIZE or BODY value gets the same 555 as an unknown key, and RCPT accepts no
        // parameter at all.
        if (!mail || !takeMailParameter(parameter, path)) return refused("555 5.5.4 Parameter not recognized");
    }
    path.valid = true;
    return path;
}

}  // namespace korvex
