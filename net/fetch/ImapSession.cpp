#include "net/fetch/ImapSession.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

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

// A message set stays well below the line length servers accept (8 KB
// is the smallest limit RFC 7162 recommends clients to keep under).
constexpr size_t kMaxSetLength = 4000;

// A UID is a non-zero number (RFC 3501 nz-number); anything else from the
// server must never reach a UID STORE, where "1:*" would flag every message.
bool isUid(const std::string& word) {
    return !word.empty() && word.size() <= 10 && word[0] != '0' &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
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

std::vector<std::string> ImapMessageSets(const std::vector<long long>& numbers, size_t maxLength) {
    std::vector<std::string> sets;
    std::string set;
    for (size_t i = 0; i < numbers.size();) {
        size_t last = i;
        while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
        std::string item = std::to_string(numbers[i]);
        if (last > i) item += ":" + std::to_string(numbers[last]);
        if (!set.empty() && set.size() + 1 + item.size() > maxLength) sets.push_back(std::move(set)), set.clear();
        set += (set.empty() ? "" : ",") + item;
        i = last + 1;
    }
    if (!set.empty()) sets.push_back(std::move(set));
    return sets;
}

ImapSession::ImapSession(ccAbstractSocket& socket, DownloadTrace& trace, DownloadSessionSettings settings)
    : socket_(socket), trace_(trace), settings_(std::move(settings)) {}

std::string ImapSession::reply() { return trace_.ReplyFrom(socket_); }

std::string ImapSession::line() { return trace_.LineFrom(socket_); }

ImapSession::Answer ImapSession::command(const std::string& text) {
    send(text);
    return answer(text);
}

void ImapSession::send(const std::string& text) { socket_.SendLine(FormatText("%dcc ", tag_++) + text + "\r\n"); }

ImapSession::Answer ImapSession::answer(const std::string& text) {
    Answer result;
    std::string received = reply();
    for (; received.starts_with("*"); received = reply()) {
        if (result.untagged.size() >= kMaxListingEntries)
            throw ccException(FormatText("More than %d untagged lines in reply to ", static_cast<int>(kMaxListingEntries)) + text.substr(0, text.find(' ')));
        result.untagged.push_back(received);
    }
    result.tagged = received;
    result.ok = secondWord(received) == "OK";
    return result;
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
    if (settings_.pipelining) uidPlus_ = offersUidPlus(login);
}

// Most servers name their capabilities in the login reply; the others are asked.
bool ImapSession::offersUidPlus(const Answer& login) {
    std::vector<std::string> lines;
    if (login.tagged.find("[CAPABILITY ") != std::string::npos) {
        lines.push_back(login.tagged);
    } else {
        const Answer capability = command("CAPABILITY");
        if (!capability.ok) return false;
        for (const auto& untagged : capability.untagged)
            if (untagged.starts_with("* CAPABILITY ")) lines.push_back(untagged);
    }
    for (const auto& line : lines)
        for (const auto& word : ImapWords(line))
            if (UpperCase(word) == "UIDPLUS") return true;
    return false;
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
    if (settings_.pipelining) return fetchUidsAndSizes(messageNumbers(exists));
    MailboxListing listing;
    for (int number : messageNumbers(exists)) listing.push_back(fetchUidAndSize(number));
    return listing;
}

// The replies of all sets are read after all were sent; the listing keeps
// the order of numbers and fails like the single FETCH when one is missing.
MailboxListing ImapSession::fetchUidsAndSizes(const std::vector<int>& numbers) {
    MailboxListing listing;
    if (numbers.empty()) return listing;
    const auto sets = ImapMessageSets(std::vector<long long>(numbers.begin(), numbers.end()), kMaxSetLength);
    // A few sets ahead: enough to hide the round trips, too few for the
    // replies to fill the connection while we still send.
    constexpr size_t kSetsAhead = 8;
    size_t sent = 0;
    for (; sent < std::min(sets.size(), kSetsAhead); ++sent) send("FETCH " + sets[sent] + " (UID RFC822.SIZE)");
    // Only the numbers asked for are kept: what else the server sends never grows memory.
    std::unordered_map<int, std::pair<std::string, long long>> found;
    for (int number : numbers) found.emplace(number, std::pair<std::string, long long>{});
    for (size_t i = 0; i < sets.size(); ++i) {
        const Answer fetch = answer("FETCH UID");
        require(fetch, "FETCH UID");
        if (sent < sets.size()) send("FETCH " + sets[sent++] + " (UID RFC822.SIZE)");
        for (const auto& untagged : fetch.untagged) {
            const auto words = ImapWords(untagged);
            if (words.size() < 3 || words[2] != "FETCH") continue;
            const std::string uid = wordAfter(words, "UID");
            const std::string size = wordAfter(words, "RFC822.SIZE");
            const auto at = found.find(std::atoi(words[1].c_str()));
            if (!isUid(uid) || size.empty() || at == found.end()) continue;
            at->second = {uid, std::atoll(size.c_str())};
        }
    }
    for (int number : numbers) {
        const auto at = found.find(number);
        if (at->second.first.empty())
            throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH UID", FormatText("no UID for message %d", number).c_str()));
        cPOP_Message entry;
        entry.number = number;
        entry.size = at->second.second;
        entry.uid = UidKey(settings_.server, settings_.user, uidValidity_ + "." + at->second.first);
        uidOf_[number] = std::atoll(at->second.first.c_str());
        listing.push_back(std::move(entry));
    }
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
    return receiveBody(tag, entry, message);
}

void ImapSession::SendRetrieve(const cPOP_Message& entry) {
    fetches_.push_back({FormatText("korvex%dcc", tag_++), entry.number});
    socket_.SendLine(fetches_.back().tag + FormatText(" FETCH %d (BODY.PEEK[])\r\n", entry.number));
}

// A server may run the FETCH commands in flight side by side (RFC 3501 5.5):
// the data of a later command may come first, and tagged replies come late.
// The literal of each message is found by its number; a tagged reply only
// closes its command. Data nobody asked for, or a FETCH answered without its
// data, ends the call: nothing is deleted then.
int ImapSession::ArrivingNumber(int oldest) {
    if (fetches_.empty()) return oldest;
    for (size_t lines = 0; arrived_.empty(); ++lines) {
        if (lines >= kMaxListingEntries)
            throw ccException(FormatText("More than %d untagged lines in reply to FETCH", static_cast<int>(kMaxListingEntries)));
        const std::string received = reply();
        if (!received.starts_with("*")) {
            settleFetch(received);
            continue;
        }
        const size_t open = received.find('{');
        if (open == std::string::npos || received.find('}', open) == std::string::npos) continue;  // EXISTS, flag news
        const int number = std::atoi(received.c_str() + 2);
        const bool due = std::any_of(fetches_.begin(), fetches_.end(),
                                     [&](const Fetch& f) { return f.number == number && !f.bodyRead; });
        if (!due) throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH RFC822", WithoutLineEnd(received).c_str()));
        arrived_ = received;
    }
    return std::atoi(arrived_.c_str() + 2);
}

bool ImapSession::ReceiveRetrieved(cPOP_Message& entry, cMessage& message) {
    if (fetches_.empty()) return Retrieve(entry, message);
    limitStep(socket_, settings_.mailboxTimeout, entry.size);
    if (ArrivingNumber(entry.number) != entry.number)
        throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH RFC822", WithoutLineEnd(arrived_).c_str()));
    const std::string header = std::move(arrived_);
    arrived_.clear();
    entry.size = std::atoll(header.c_str() + header.find('{') + 1);
    limitStep(socket_, settings_.mailboxTimeout, entry.size);
    // What follows the literal on its line (")", late FETCH items).
    if (!readLiteral(message, entry.size)) line();
    for (auto& fetch : fetches_)
        if (fetch.number == entry.number && !fetch.bodyRead) {
            fetch.bodyRead = true;
            break;
        }
    return true;
}

// The tagged reply of a FETCH in flight: refused, unknown, or OK before the
// message's data came, it ends the call.
void ImapSession::settleFetch(const std::string& tagged) {
    const auto fetch = std::find_if(fetches_.begin(), fetches_.end(),
                                    [&](const Fetch& f) { return tagged.starts_with(f.tag + " "); });
    if (fetch == fetches_.end() || !fetch->bodyRead || secondWord(tagged) != "OK")
        throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH RFC822", WithoutLineEnd(tagged).c_str()));
    fetches_.erase(fetch);
}

// Reads the tagged replies still due for FETCH commands, before the next command.
void ImapSession::finishFetches() {
    for (size_t lines = 0; !fetches_.empty(); ++lines) {
        if (lines >= kMaxListingEntries)
            throw ccException(FormatText("More than %d untagged lines in reply to FETCH", static_cast<int>(kMaxListingEntries)));
        const std::string received = reply();
        if (received.find('{') != std::string::npos && received.starts_with("*"))
            throw ccException(CatalogueText(Text::ImapCommandFailed, "FETCH RFC822", WithoutLineEnd(received).c_str()));
        if (!received.starts_with("*")) settleFetch(received);
    }
}

bool ImapSession::receiveBody(const std::string& tag, cPOP_Message& entry, cMessage& message) {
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
// that itself ends in ")" keeps it. True when that rest of the line was read
// with the message's last bytes.
bool ImapSession::readLiteral(cMessage& message, long long length) {
    DownloadBody body(message);
    MessageContentScope content(socket_);
    while (length > 0) {
        std::string text = trace_.ContentFrom(socket_);
        if (body.Lines() == 0) socket_.SetTimeout(settings_.mailboxTimeout);
        if (static_cast<long long>(text.size()) > length) {
            // The message does not end with a line end; its last line is cut
            // off the FETCH syntax that follows on the same line.
            body.Append(text.substr(0, static_cast<size_t>(length)));
            return true;
        }
        length -= static_cast<long long>(text.size());
        body.Append(text);
    }
    return false;
}

void ImapSession::Delete(const cPOP_Message& entry) {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    require(command(FormatText("STORE %d +FLAGS (\\Seen \\Deleted)", entry.number)), "STORE +FLAGS");
}

// One UID STORE and one expunge per message set, all sent before the first
// reply is read.
void ImapSession::DeleteAll(const std::vector<const cPOP_Message*>& entries) {
    if (!settings_.pipelining) return DownloadSession::DeleteAll(entries);
    limitStep(socket_, settings_.mailboxTimeout, 0);
    finishFetches();
    std::vector<long long> uids;
    for (const cPOP_Message* entry : entries) {
        const auto at = uidOf_.find(entry->number);
        if (at == uidOf_.end()) throw ccException(CatalogueText(Text::ImapCommandFailed, "UID STORE", "no UID"));
        uids.push_back(at->second);
    }
    std::sort(uids.begin(), uids.end());
    const auto sets = ImapMessageSets(uids, kMaxSetLength);
    for (const auto& set : sets) send("UID STORE " + set + " +FLAGS.SILENT (\\Seen \\Deleted)");
    // Without UIDPLUS the plain EXPUNGE also removes what others flagged, as
    // the one-at-a-time conversation always did.
    if (uidPlus_)
        for (const auto& set : sets) send("UID EXPUNGE " + set);
    else
        send("EXPUNGE");
    for (size_t i = 0; i < sets.size(); ++i) require(answer("UID STORE"), "STORE +FLAGS");
    const size_t expunges = uidPlus_ ? sets.size() : 1;
    for (size_t i = 0; i < expunges; ++i) require(answer("EXPUNGE"), "EXPUNGE");
    expunged_ = true;
}

bool ImapSession::Logout() {
    limitStep(socket_, settings_.mailboxTimeout, 0);
    if (settings_.pipelining) {
        finishFetches();
        if (!expunged_) send("EXPUNGE");
        socket_.SendLine(FormatText("%dcc LOGOUT\r\n", tag_++));
        if (!expunged_) require(answer("EXPUNGE"), "EXPUNGE");
        reply();
        return true;
    }
    require(command("EXPUNGE"), "EXPUNGE");
    socket_.SendLine(FormatText("%dcc LOGOUT\r\n", tag_++));
    reply();
    return true;
}

}  // namespace korvex
