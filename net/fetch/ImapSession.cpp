#include "net/fetch/ImapSession.h"

#include <algorithm>
#include <cstdlib>

#include "base/Strings.h"
#include "log/Catalogue.h"
#include "base/ccException.h"
#include "message/cMessage.h"
#include "net/fetch/DownloadBody.h"
#include "net/fetch/OAuthLogin.h"
#include "net/socket/MessageContentScope.h"
#include "net/socket/ccAbstractSocket.h"

namespace korvex {
namespace {

// The second word of a reply: "OK", "NO", "BAD" for tagged replies.
std::string secondWord(const std::string& line) {
    const auto words = ImapWords(line);
    return words.size() > 1 ? words[1] : std::string();
}

// The word after `name` among words, "" when absent.
std::string wordAfter(const std::vector<std::string>& words, const std::string& name) {
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == name) return words[i + 1];
    return {};
}

// The bound of one step: the mailbox time-out plus what `bytes` take at the
// slowest rate we wait for; it grows further with every byte that arrives.
void limitStep(ccAbstractSocket& socket, int timeout, long long bytes) {
    socket.SetOverallLimit(std::chrono::seconds(timeout + std::max(0LL, bytes) / kMinBytesPerSecond), kMinBytesPerSecond);
}

}  // namespace

std::string ImapQuoted(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        // A quote would end the string early and turn the rest into commands.
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::vector<std::string> ImapWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (char c : WithoutLineEnd(line)) {
        if (c == ' ' || c == '(' || c == ')') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

ImapSession::ImapSession(ccAbstractSocket& socket, DownloadTrace& trace, DownloadSessionSettings settings)
    : socket_(socket), trace_(trace), settings_(std::move(settings)) {}

std::string ImapSession::reply() { return trace_.ReplyFrom(socket_); }

std::string ImapSession::line() { return trace_.LineFrom(socket_); }

ImapSession::Answer ImapSession::command(const std::string& text) {
    socket_.SendLine(FormatText("%dcc ", tag_++) + text + "\r\n");
    Answer answer;
    std::string received = reply();
    for (; received.starts_with("*"); received = reply()) {
        if (answer.untagged.size() >= kMaxListingEntries)
            throw ccException(FormatText("More than %d untagged lines in reply to ", static_cast<int>(kMaxListingEntries)) + text.substr(0, text.find(' ')));
        answer.untagged.push_back(received);
    }
    answer.tagged = received;
    answer.ok = secondWord(received) == "OK";
    return answer;
}

void ImapSession::require(const Answer& answer, const char* name) {
    if (!answer.ok) throw ccException(CatalogueText(Text::ImapCommandFailed, name, WithoutLineEnd(answer.tagged).c_str()));
}

void ImapSession::Login(const std::string& greeting) {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    if (secondWord(greeting) != "OK")
        throw ccException(CatalogueText(Text::MailboxHostUnreachable, settings_.server.c_str(), WithoutLineEnd(greeting).c_str()));
    noSearch_ = greeting.find(kNoSearchGreeting) != std::string::npos;
    if (!settings_.accessToken.empty()) return ImapOAuthLogin(socket_, trace_, settings_, tag_);
    const Answer login = command("LOGIN " + ImapQuoted(settings_.user) + " " + ImapQuoted(settings_.password));
    if (!login.ok) throw ccException(CatalogueText(Text::PasswordRefused, WithoutLineEnd(login.tagged).c_str()));
}

MailboxListing ImapSession::List() {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    const Answer select = command("SELECT INBOX");
    if (!select.ok) throw ccException(CatalogueText(Text::PasswordRefused, WithoutLineEnd(select.tagged).c_str()));
    int exists = 0;
    for (const auto& untagged : select.untagged) {
        if (untagged.find("EXISTS") != std::string::npos) exists = std::atoi(untagged.c_str() + 2);
        const size_t validity = untagged.find("[UIDVALIDITY ");
        if (validity != std::string::npos) uidValidity_ = std::to_string(std::strtoull(untagged.c_str() + validity + 13, nullptr, 10));
    }
    MailboxListing listing;
    for (int number : messageNumbers(exists)) listing.push_back(fetchUidAndSize(number));
    return listing;
}

// The undeleted messages, or all of them when the server cannot search.
std::vector<int> ImapSession::messageNumbers(int exists) {
    std::vector<int> numbers;
    if (!noSearch_) {
        socket_.DrainLines();
        const Answer search = command("SEARCH UNDELETED");
        if (search.ok) {
            // Only the SEARCH lines: an untagged EXISTS or EXPUNGE may come between.
            for (const auto& untagged : search.untagged)
                if (untagged.starts_with("* SEARCH"))
                    for (const auto& word : ImapWords(untagged))
                        if (word != "*" && word != "SEARCH" && numbers.size() < kMaxListingEntries)
                            numbers.push_back(std::atoi(word.c_str()));
            return numbers;
        }
    }
    // The EXISTS count is the server's word only: it never sizes memory.
    const int last = std::min(exists, static_cast<int>(kMaxListingEntries));
    for (int number = 1; number <= last; ++number) numbers.push_back(number);
    return numbers;
}

cPOP_Message ImapSession::fetchUidAndSize(int number) {
    const Answer fetch = command(FormatText("FETCH %d (UID RFC822.SIZE)", number));
    require(fetch, "FETCH UID");
    std::string data;
    for (const auto& untagged : fetch.untagged)
        if (untagged.find("UID") != std::string::npos) data = untagged;
    if (data.empty()) throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH UID", WithoutLineEnd(fetch.tagged).c_str()));
    if (data.find("RFC822.SIZE") == std::string::npos)
        throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH SIZE", WithoutLineEnd(fetch.tagged).c_str()));
    const auto words = ImapWords(data);
    cPOP_Message entry;
    entry.number = number;
    entry.size = std::atoll(wordAfter(words, "RFC822.SIZE").c_str());
    // A UID names a message only within one UIDVALIDITY of the mailbox.
    entry.uid = UidKey(settings_.server, settings_.user, uidValidity_ + "." + wordAfter(words, "UID"));
    return entry;
}

bool ImapSession::Retrieve(cPOP_Message& entry, cMessage& message) {
    limitStep(socket_, settings_.mailboxTimeout, entry.size);
    const std::string tag = FormatText("korvex%dcc", tag_++);
    socket_.SendLine(tag + FormatText(" FETCH %d (BODY.PEEK[])\r\n", entry.number));
    std::string first = reply();
    const size_t open = first.find('{');
    const size_t close = first.find('}', open == std::string::npos ? 0 : open);
    if (!first.starts_with("*") || open == std::string::npos || close == std::string::npos)
        throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH RFC822", WithoutLineEnd(first).c_str()));
    entry.size = std::atoll(first.c_str() + open + 1);
    limitStep(socket_, settings_.mailboxTimeout, entry.size);
    readLiteral(message, entry.size);
    // What follows the literal (")", late FETCH items) up to the tagged reply.
    std::string received = line();
    while (!received.starts_with(tag)) received = line();
    if (secondWord(received) != "OK") throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH RFC822", WithoutLineEnd(received).c_str()));
    return true;
}

// The message is exactly the literal's bytes: what follows it on its last line
// (the ")" that closes the FETCH) never reaches the message, and a message
// that itself ends in ")" keeps it.
void ImapSession::readLiteral(cMessage& message, long long length) {
    DownloadBody body(message);
    MessageContentScope content(socket_);
    while (length > 0) {
        std::string text = trace_.ContentFrom(socket_);
        if (body.Lines() == 0) socket_.SetTimeout(settings_.mailboxTimeout);
        if (static_cast<long long>(text.size()) > length) {
            // The message does not end with a line end; its last line is cut
            // off the FETCH syntax that follows on the same line.
            body.Append(text.substr(0, static_cast<size_t>(length)));
            return;
        }
        length -= static_cast<long long>(text.size());
        body.Append(text);
    }
}

void ImapSession::Delete(const cPOP_Message& entry) {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    require(command(FormatText("STORE %d +FLAGS (\\Seen \\Deleted)", entry.number)), "STORE +FLAGS");
}

bool ImapSession::Logout() {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    require(command("EXPUNGE"), "EXPUNGE");
    socket_.SendLine(FormatText("%dcc LOGOUT\r\n", tag_++));
    reply();
    return true;
}

}  // namespace korvex
