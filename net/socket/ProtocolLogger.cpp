/*
 * Implements the protocol log: the service logger, the message summary line and SecretMask, which
 * cuts credentials out of sent lines and uses the server's replies to tell when an authentication
 * exchange ends. Sent and Received must see a conversation's lines in the order they happen,
 * because the mask carries its state from one line to the next.
 */
#include "net/socket/ProtocolLogger.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "log/LogWriter.h"

namespace korvex {

void ProtocolLogger::Write(std::string_view text) { LogLine(text); }

ProtocolLogger& ServiceProtocolLogger() {
    // A function-local static, so there is one instance, made on first use.
    static ProtocolLogger logger;
    return logger;
}

namespace {

// 45678 -> "45,678"
std::string grouped(long long value) {
    // Groups from the right: 45678 becomes "45678", then a comma is inserted at 2 to give
    // "45,678"; 1234567 becomes "1,234,567". The sign is put back in front afterwards.
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return value < 0 ? "-" + digits : digits;
}

std::string upper(std::string_view word) {
    std::string out(word);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Start offsets of the space-separated words of a line.
std::vector<size_t> wordStarts(std::string_view line) {
    // Runs of spaces count as one separator: "A1  LOGIN u p" gives 0, 4, 10, 12.
    std::vector<size_t> starts;
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] != ' ' && (i == 0 || line[i - 1] == ' ')) starts.push_back(i);
    return starts;
}

std::string maskFrom(std::string_view line, size_t at) {
    // Keeps everything before the secret: "PASS secret" with at 5 becomes "PASS ********".
    return std::string(line.substr(0, at)) + SecretMask::kMask;
}

}  // namespace

std::string MessageSummary(const char* direction, long long lines, long long bytes) {
    return std::string(direction) + " [message: " + grouped(lines) + " lines, " + grouped(bytes) + " bytes]";
}

std::string SecretMask::Sent(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Inside an exchange, every line the client sends is credential data, so the whole line is
    // masked.
    if (inAuthExchange_) return kMask;
    const auto words = wordStarts(line);
    auto word = [&](size_t i) {
        const size_t end = line.find(' ', words[i]);
        return upper(line.substr(words[i], end == std::string_view::npos ? end : end - words[i]));
    };
    // Commands are compared in upper case, so "pass" and "Login" are masked too.
    if (words.empty()) return std::string(line);
    const std::string first = word(0);
    if (first == "PASS" && words.size() > 1) return maskFrom(line, words[1]);
    if (first == "AUTH") {
        inAuthExchange_ = true;
        // "AUTH PLAIN" stays readable; with an initial response, "AUTH PLAIN abc" becomes "AUTH
        // PLAIN ********". Either way the lines after it are masked.
        if (words.size() > 2) return maskFrom(line, words[2]);
        return std::string(line);
    }
    // IMAP: the command follows the tag.
    if (words.size() > 1) {
        const std::string command = word(1);
        // "a1 LOGIN bob pw" becomes "a1 LOGIN bob ********". Anything after the password is masked
        // too.
        if (command == "LOGIN" && words.size() > 3) return maskFrom(line, words[3]);
        if (command == "AUTHENTICATE") {
            inAuthExchange_ = true;
            if (words.size() > 3) return maskFrom(line, words[3]);
        }
    }
    return std::string(line);
}

void SecretMask::Received(std::string_view line) {
    if (!inAuthExchange_) return;
    // A continuation keeps the exchange open. Any other reply, such as "235 ok" or "a1 OK", ends
    // it, so the next sent line is logged as it is.
    const bool continuation = line.substr(0, 4) == "334 " || line.substr(0, 2) == "+ " || line == "+\r\n";
    if (!continuation) inAuthExchange_ = false;
}

}  // namespace korvex
