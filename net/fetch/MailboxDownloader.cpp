/*
 * Runs one download of a provider mailbox. Download gets an OAuth token when the account needs
 * one, connect opens the socket and reads the greeting, and converse drives a POP3 or IMAP session
 * through login, listing, retrieval, commit, deletion and logout. New messages collect in a
 * DownloadBatch that is committed to the queue and UID list before deleteOnServer runs, and again
 * by commit when a failure is caught, so finished messages still count. markKnown matches the
 * listing against the stored UIDs to decide what is new, what to remove and what has expired.
 * Retrieval runs one command at a time or pipelined within a PipelineWindow.
 */
#include "net/fetch/MailboxDownloader.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "config/model/Korvex_Configuration.h"
#include "log/Catalogue.h"
#include "log/EventLog.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/cMessage.h"
#include "net/dns/DnsLookup.h"
#include "net/fetch/MailboxConnection.h"
#include "net/fetch/DownloadBatch.h"
#include "net/fetch/DownloadFixups.h"
#include "net/fetch/DownloadHandOver.h"
#include "net/fetch/DownloadSourceAddress.h"
#include "net/fetch/DownloadTrace.h"
#include "net/fetch/ImapSession.h"
#include "net/fetch/PipelineWindow.h"
#include "net/fetch/OAuthTokens.h"
#include "net/fetch/Pop3Session.h"
#include "net/socket/ProtocolLogger.h"
#include "net/socket/ccSSLSocket.h"
#include "net/socket/ccSocket.h"

namespace korvex {
namespace {

// A TLS connection uses this fixed timeout until the greeting is read; after that the account's
// own timeout applies.
constexpr int kTlsGreetingSeconds = 25;
constexpr std::time_t kSecondsPerDay = 86400;

}  // namespace

// A set switch n adds "n " and a clear one adds two blanks; with only switches 1 and 3 set, the
// line starts "Enabled Headers: 1   3 ".
std::string EnabledHeadersLine(const cMessage& message) {
    std::string line = "Enabled Headers: ";
    // Switch number n is stored at index n - 1.
    for (int n = 1; n <= kHeaderSwitchCount; ++n)
        line += message.headerSwitches[n - 1] ? std::to_string(n) + " " : std::string("  ");
    return line;
}

MailboxDownloader::MailboxDownloader(const POP3_IMAP_Properties& account, DownloadContext& context)
    : account_(account), context_(context) {}

MailboxDownloader::~MailboxDownloader() = default;

bool MailboxDownloader::Download() {
    // Returns before any recovery or connection, so a disabled mailbox touches no files and does
    // not count as failed.
    if (!account_.Server.empty() && account_.Server[0] == '!') return true;
    const std::string& folder = context_.programFolder;
    RecoverDownloads(folder, context_.queue, context_.uids, DownloadCreationSettings(context_.configuration),
                     context_.namer);
    DownloadTrace trace;
    DownloadBatch batch(folder, account_, context_.namer);
    batch.SetRules(&context_.configuration.Rules);
    try {
        // With no token the call ends as failed without connecting; a token is kept in
        // accessToken_ for the session settings that converse builds.
        if (account_.Auth_Method == kAuthOAuth) {
            OAuthTokenCache& tokens = context_.tokens ? *context_.tokens : ServiceTokenCache();
            const auto token = tokens.AccessToken(account_, context_.configuration);
            if (!token) return false;  // set aside until its settings change; logged when refused
            accessToken_ = *token;
        }
        std::string greeting;
        auto socket = connect(trace, greeting);
        // A null socket means connect has already logged the unreachable host; nothing was
        // fetched, so there is nothing to commit.
        if (!socket) return false;
        converse(*socket, greeting, trace, batch);
        socket->Close();
        return true;
    } catch (const ccException& error) {
        // Both handlers first commit the messages finished before the failure, then log the
        // DownloadFailed text; a ccException also carries the conversation trace into the report.
        commit(batch);
        const std::string line = CatalogueText(Text::DownloadFailed) + error.Text() + trace.Report();
        LogLine(line);
        if (context_.configuration.Enable_Eventlog) Events().Error(line);
    } catch (const std::exception& error) {
        commit(batch);
        // An empty what() is replaced by "Unknown Error" so the line never ends at the catalogue
        // text.
        const std::string line = CatalogueText(Text::DownloadFailed) + (*error.what() ? error.what() : "Unknown Error");
        LogLine(line);
        if (context_.configuration.Enable_Eventlog) Events().Error(line);
    }
    return false;
}

// Messages finished before a failure still count; a failed save is logged
// where it happened and leaves the rest to RecoverDownloads.
void MailboxDownloader::commit(DownloadBatch& batch) {
    // Runs inside the catch handlers of Download, which must not throw, so a failing Commit is
    // only logged.
    try {
        batch.Commit(context_.queue, context_.uids, context_.now());
    } catch (const std::exception& error) {
        LogLine(error.what());
    }
}

std::unique_ptr<ccLineSocket> MailboxDownloader::connect(DownloadTrace& trace, std::string& greeting) {
    const auto& config = context_.configuration;
    // A null automaticSourceIp passes "" as the current automatic address.
    const ConnectionOptions options = MailboxConnectionOptions(
        account_, config, context_.automaticSourceIp ? *context_.automaticSourceIp : std::string());
    std::unique_ptr<ccLineSocket> socket = NewMailboxSocket(account_, options);
    socket->SetLogger(context_.logger ? context_.logger : &ServiceProtocolLogger());

    // An unchanged result for a name that does not start with a digit is logged as "ip not found";
    // a server given as a literal address is shown as it is.
    std::string address = ResolveHostText(account_.Server);
    if (address == account_.Server && !std::isdigit(static_cast<unsigned char>(account_.Server[0])))
        address = "ip not found";
    LogLine(CatalogueText(Text::FetchingMailbox, account_.Displayname.c_str(), address.c_str()));

    const int timeout = static_cast<int>(account_.Timeout);
    socket->SetTimeout(account_.SSL ? kTlsGreetingSeconds : timeout);
    // On the TLS path a failed connect or greeting read throws on to Download, which logs it with
    // the trace; the plain path below catches its own failures.
    if (account_.SSL) {
        // TLS failures carry their reason to the failure report.
        if (!socket->Create(options) || !socket->Connect(account_.Server, account_.Port))
            throw ccException(CatalogueText(Text::HostUnreachable));
        greeting = socket->ReadReply();
        trace.Received(greeting);
        socket->SetTimeout(timeout);
        return socket;
    }
    // A failed plain connection or greeting read is logged as host and port unreachable and
    // returns null instead of throwing; with the "Automatic" source rule a new source address is
    // picked for the next attempt.
    try {
        if (!socket->Create(options) || !socket->Connect(account_.Server, account_.Port))
            throw ccException(CatalogueText(Text::HostUnreachable));
        greeting = socket->ReadReply();
        trace.Received(greeting);
        return socket;
    } catch (const std::exception&) {
        const std::string line = CatalogueText(Text::MailboxHostPortUnreachable, account_.Server.c_str(), static_cast<int>(account_.Port));
        LogLine(line);
        if (config.Enable_Eventlog) Events().Error(line);
        if (config.External_source_IP == "Automatic") reselectSourceAddress();
        return nullptr;
    }
}

void MailboxDownloader::reselectSourceAddress() {
    // Without a slot for the automatic address there is nothing to update.
    if (!context_.automaticSourceIp) return;
    const auto& config = context_.configuration;
    SourceAddressProbe probe;
    // The probe targets the HTTP proxy host and port when a proxy is in use, else the configured
    // probe host with the probe's default port.
    if (config.UseHTTPProxy) {
        probe.host = config.HTTPProxy;
        probe.port = config.HTTPProxyPort;
    } else {
        probe.host = config.Address_Probe_Host;
    }
    const auto candidates = context_.localAddresses ? context_.localAddresses() : LocalIpv4Addresses();
    *context_.automaticSourceIp = ReselectSourceAddress(*context_.automaticSourceIp, candidates, probe);
}

void MailboxDownloader::converse(ccLineSocket& socket, const std::string& greeting, DownloadTrace& trace,
                                 DownloadBatch& batch) {
    // Bundles the account's server, credentials and timeout with the context's sleep hook, the
    // global Pipelining switch and the OAuth token obtained in Download.
    DownloadSessionSettings settings{account_.Server, account_.Username, account_.Password,
                                     static_cast<int>(account_.Timeout), context_.sleep,
                                     context_.configuration.Pipelining, accessToken_};
    std::unique_ptr<DownloadSession> session;
    if (account_.IMAP_not_POP)
        session = std::make_unique<ImapSession>(socket, trace, std::move(settings));
    else
        session = std::make_unique<Pop3Session>(socket, trace, std::move(settings));
    session->Login(greeting);
    // Pipelined, the fsyncs of the messages of a window go together.
    if (session->Pipelines()) batch.SetSyncGroup(PipelineWindow::kMaxCommands);

    MailboxListing listing = session->List();
    // Must run before the count below and before retrieval, which skips every entry marked known.
    markKnown(listing);
    int known = 0;
    for (const auto& entry : listing) known += entry.known ? 1 : 0;
    // With 5 messages listed, 3 of them already downloaded, the log reports 5 on the server and 3
    // known.
    if (listing.empty() && known == 0)
        LogLine(CatalogueText(Text::NoMailOnHost));
    else
        LogLine(CatalogueText(Text::MessagesOnServer, static_cast<int>(listing.size()), known));

    retrieveAll(*session, listing, batch);
    // Nothing is deleted on the server before the messages are safe on disk
    // and in the saved queue and UID list.
    if (!batch.Commit(context_.queue, context_.uids, context_.now()))
        throw ccException(CatalogueText(Text::FileReadWriteFailed, "messages.tmp/msguids.tmp"));
    // The UIDs returned are marked removed only if Logout succeeds, since the pipelined IMAP
    // deletion goes out together with LOGOUT.
    const auto deleted = deleteOnServer(*session, listing);
    if (session->Logout()) markRemoved(deleted);
}

void MailboxDownloader::markKnown(MailboxListing& listing) const {
    std::unordered_map<std::string, std::time_t> stored;
    for (const auto& entry : context_.uids) stored.emplace(entry.uid, entry.stored);
    const std::time_t now = context_.now();
    for (auto& entry : listing) {
        // An entry without a UID cannot be matched, so it always counts as new.
        if (entry.uid.empty()) continue;
        const auto found = stored.find(entry.uid);
        if (found == stored.end()) continue;
        entry.known = true;
        // Downloaded in an earlier call but still on the server.
        if (account_.Leave_Mail_on_Host == kDeleteAfterDownload) entry.remove = true;
        // Whole days, truncated: a message stored 200000 seconds ago gives 2 days, so a 3-day
        // limit is not yet reached.
        const std::time_t days = (now - found->second) / kSecondsPerDay;
        if (account_.Leave_Mail_on_Host == kLeaveForDays && days >= account_.Leave_Mail_on_Host_days)
            entry.expired = true;
    }
}

void MailboxDownloader::retrieveAll(DownloadSession& session, MailboxListing& listing, DownloadBatch& batch) {
    // wanted is the number of new, non-empty messages, capped at the pass limit (0 means no
    // limit); 12 new with limit 5 gives progress totals of 5.
    const unsigned limit = context_.configuration.maxnrinonepass;
    unsigned wanted = 0;
    for (const auto& entry : listing) wanted += !entry.known && entry.size != 0;
    if (limit != 0 && wanted > limit) wanted = limit;
    if (session.Pipelines()) return retrievePipelined(session, listing, batch, limit, wanted);
    unsigned downloaded = 0;
    for (auto& entry : listing) {
        // Empty messages are never fetched, and stay on the server unless they expire.
        if (entry.known || entry.size == 0) continue;
        // A failed retrieval is neither counted nor marked for removal.
        if (!retrieveOne(session, entry, batch)) continue;
        entry.remove = true;
        ++downloaded;
        if (context_.progress) context_.progress(downloaded, wanted);
        // With limit 0, downloaded is at least 1 here, so the loop never stops early.
        if (downloaded == limit) break;
    }
}

// Keeps up to a window of RETR/FETCH commands in flight and reads the replies
// in order. Never more is asked for than the pass limit still allows, so that
// no reply is left to read when it is reached.
void MailboxDownloader::retrievePipelined(DownloadSession& session, MailboxListing& listing, DownloadBatch& batch,
                                          unsigned limit, unsigned wanted) {
    // Indices into listing of the messages to fetch, in listing order.
    std::vector<size_t> due;
    for (size_t i = 0; i < listing.size(); ++i)
        if (!listing[i].known && listing[i].size != 0) due.push_back(i);
    PipelineWindow window;
    size_t next = 0;
    unsigned downloaded = 0;
    for (;;) {
        // Commands in flight count as if they will succeed: with limit 5, 3 downloaded and 2 in
        // flight, nothing more is sent.
        while (next < due.size() && window.Fits(listing[due[next]].size) &&
               (limit == 0 || downloaded + window.Size() < limit)) {
            session.SendRetrieve(listing[due[next]]);
            window.Push(due[next], listing[due[next]].size);
            ++next;
        }
        // Reached only once nothing is in flight and nothing more may be sent.
        if (window.Empty()) return;
        const auto inFlight = window.Items();
        // The session names the message whose reply comes next, given the oldest number in flight,
        // and that entry is looked up among those in flight.
        const int number = session.ArrivingNumber(listing[inFlight.front()].number);
        const auto arriving = std::find_if(inFlight.begin(), inFlight.end(),
                                           [&](size_t i) { return listing[i].number == number; });
        if (arriving == inFlight.end()) throw ccException(FormatText("Reply for message %d that was not asked for", number));
        // The entry leaves the window before its reply is read, so its place is freed even when
        // the retrieval fails.
        window.Remove(*arriving);
        cPOP_Message& entry = listing[*arriving];
        if (!retrieveOne(session, entry, batch, true)) continue;
        entry.remove = true;
        ++downloaded;
        if (context_.progress) context_.progress(downloaded, wanted);
    }
}

bool MailboxDownloader::retrieveOne(DownloadSession& session, cPOP_Message& entry, DownloadBatch& batch,
                                    bool alreadySent) {
    LogLine(CatalogueText(Text::ReadingMessage, entry.number, static_cast<int>(entry.size)));
    auto message = batch.NewMessage(DownloadCreationSettings(context_.configuration));
    LogLine(EnabledHeadersLine(*message));
    try {
        const bool retrieved =
            alreadySent ? session.ReceiveRetrieved(entry, *message) : session.Retrieve(entry, *message);
        // A failed retrieval deletes the partly written message file.
        if (!retrieved) {
            message->DeleteFile();
            return false;
        }
        const FixupSettings fixups{context_.configuration.Fixup_MessageId_Fragment,
                                   context_.configuration.Fixup_Sender_Address};
        // The new Message-ID is derived from the name the message file will finally have.
        if (NeedsNewMessageId(*message, fixups)) RewriteMessageId(*message, DownloadBatch::FinalName(*message));
    } catch (...) {
        message->DeleteFile();
        throw;
    }
    // Sessions without UIDs add the message with an empty UID.
    batch.Add(std::move(message), session.HasUids() ? entry.uid : std::string());
    return true;
}

std::vector<std::string> MailboxDownloader::deleteOnServer(DownloadSession& session, const MailboxListing& listing) {
    std::vector<std::string> deleted;
    // Leave-on-host mode deletes nothing, not even expired messages.
    if (account_.Leave_Mail_on_Host == kLeaveOnHost) return deleted;
    std::vector<const cPOP_Message*> due;
    for (const auto& entry : listing)
        if ((account_.Leave_Mail_on_Host == kDeleteAfterDownload && entry.remove) || entry.expired)
            due.push_back(&entry);
    if (due.empty()) return deleted;
    LogLine(CatalogueText(Text::DeletingOnHost));
    session.DeleteAll(due);
    // Entries without a UID are deleted but have no UID record to mark.
    for (const cPOP_Message* entry : due)
        if (!entry->uid.empty()) deleted.push_back(entry->uid);
    return deleted;
}

// The UID records of messages the server has now deleted can go at the next
// ageing of the list.
void MailboxDownloader::markRemoved(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    std::unordered_map<std::string, bool> removed;
    for (const auto& key : keys) removed.emplace(key, true);
    // Every UID record whose UID is in keys is flagged, including duplicate records.
    for (auto& entry : context_.uids)
        if (removed.count(entry.uid)) entry.removed = true;
}

}  // namespace korvex
