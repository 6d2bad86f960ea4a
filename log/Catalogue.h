#pragma once
// The numbered message catalogue: every text the service logs or reports, by
// name. Templates hold "%s" and "%d" placeholders; "$EX" names the local mail
// server product and is always replaced by "Exchange".
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvex {

// The catalogue's texts; the number is the text's id in the catalogue.
enum class Text : int {
    SocketsInitFailed = 2,
    Error = 4,
    ServiceStarted = 19,
    ServiceAbortedSockets = 20,
    Starting = 21,
    ServiceStopped = 29,
    MailFetchStarted = 30,
    DialUpComponentMissing = 31,
    DialUpFailed = 32,
    NoMailboxHost = 34,
    MailboxHostUnreachable = 36,
    UserRefused = 37,
    PasswordRefused = 38,
    NoMailOnHost = 40,
    RetrFailed = 42,
    DeletingOnHost = 43,
    DeleFailed = 44,
    DownloadFailed = 46,
    HangUpFailed = 47,
    NoLocalServer = 49,
    LocalServerNoAnswer = 50,
    HeloRefused = 51,
    MailFrom = 52,
    NoLocalRecipients = 54,
    MailFromRefused = 55,
    ForwardedTo = 56,
    RcptRefused = 57,
    DataRefused = 58,
    FinalReplyRefused = 59,
    DeliveryFinished = 60,
    DeliveryFailed = 61,
    LoadingUndelivered = 62,
    QueueLoadFailed = 63,
    ReplyTimeout = 68,
    HostUnreachable = 69,
    ConnectTimeout = 70,
    ViewerGreeting = 71,
    DuplicateDropped = 72,
    FileReadWriteFailed = 78,
    ScanningAttachment = 79,
    ScannerProgramMissing = 80,
    VirusInAttachment = 81,
    VirusAlertSubject = 82,
    VirusAlertBody = 83,
    ScannerOutputFollows = 84,
    ReadingMessage = 85,
    SpamRuleRecipient = 86,
    SpamRuleSender = 87,
    SpamRuleSubject = 88,
    SpamRuleAttachment = 89,
    SenderRefusedDropped = 98,
    ConnectionClosed = 99,
    SpamRuleText = 100,
    TooLargeMoved = 105,
    SpamAutoReply = 116,
    FileError = 204,
    OutOfMemory = 206,
    MessageFileOpenFailed = 207,
    RemovedFromQueue = 208,
    CycleFinished = 209,
    CycleStarting = 210,
    AuthRefused = 211,
    OutgoingStarting = 212,
    OutgoingReceived = 213,
    LocalServerStopped = 214,
    VirusFrom = 215,
    VirusSentTo = 216,
    VirusSubject = 217,
    VirusType = 218,
    ConvertingOldQueue = 219,
    WarningVirusSender = 220,
    MessagesOnServer = 223,
    SpamCheckStarting = 224,
    SpamCheckMessage = 225,
    NotSpam = 226,
    SpamByList = 227,
    IsSpam = 228,
    BlacklistUnusable = 229,
    UnknownRecipientRerouted = 230,
    SpamByBlacklistEntry = 231,
    NotSpamByWhitelistEntry = 232,
    SourceAddressUnusable = 233,
    DeliveryStarting = 234,
    ImapCommandFailed = 235,
    LocalServerPortBlocked = 237,
    MailboxHostPortUnreachable = 238,
    ReloadingSettings = 240,
    SpamRuleHeader = 241,
    NoRecipientAccepted = 242,
    RetryNextCycle = 248,
    WillBeDeleted = 249,
    MovedToBadmail = 250,
    ReroutedTo = 251,
    RecipientUnknown = 252,
    PlaceholderSender = 254,
    NoSender = 255,
    FetchingMailbox = 256,
    VirusScanStarting = 257,
    VirusFound = 258,
    NoVirusFound = 259,
    ScanningMessage = 260,
    LoadingPickup = 261,
    Archiving = 262,
    RuleMessageReport = 263,
    // Texts of the monitoring sockets and the crash report (no numbers of the
    // original catalogue; kept apart from its range).
    ViewerRefused = 900,
    ViewerText = 901,
    ViewerDropped = 902,
    ViewerUploadRefused = 903,
    ViewerConfigurationTaken = 904,
    ViewerListenFailed = 905,
    LogSocketFailed = 906,
    LogClientDropped = 907,
    CrashReportFound = 908,
    ViewerConfigurationPending = 909,
    ViewerConfigurationUnreadable = 910,
    OAuthGrantRefused = 300,
};

// One argument of a formatted text: a string or an integer, nothing else.
class FormatArg {
public:
    FormatArg(const char* text) : text_(text ? text : ""), isText_(true) {}
    FormatArg(const std::string& text) : text_(text), isText_(true) {}
    FormatArg(std::string_view text) : text_(text), isText_(true) {}
    template <std::integral Integer>
        requires(!std::same_as<Integer, char> && !std::same_as<Integer, bool>)
    FormatArg(Integer number)
        : number_(static_cast<int64_t>(number)), isUnsigned_(std::is_unsigned_v<Integer>) {}

    bool IsText() const { return isText_; }
    std::string_view TextValue() const { return text_; }
    int64_t Number() const { return number_; }
    bool IsUnsigned() const { return isUnsigned_; }

private:
    std::string_view text_;
    int64_t number_ = 0;
    bool isText_ = false;
    bool isUnsigned_ = false;
};

// The template of a catalogue text, "$EX" already replaced; an id outside the
// catalogue yields an empty template.
std::string CatalogueTemplate(Text id);

// Formats a printf-style template with %s, %d, %i, %u (with width, flags and
// the l/ll/z/h length letters) and %%. Arguments are strings or integers only;
// one of the other kind is written as it is, a missing one as nothing. The
// result is cut to 1023 bytes at a UTF-8 character boundary.
std::string FormatWith(std::string_view format, std::initializer_list<FormatArg> args);

template <typename... Args>
std::string FormatText(std::string_view format, const Args&... args) {
    return FormatWith(format, {FormatArg(args)...});
}

// The catalogue text id formatted with its arguments.
template <typename... Args>
std::string CatalogueText(Text id, const Args&... args) {
    return FormatWith(CatalogueTemplate(id), {FormatArg(args)...});
}

// The service's names, used in console texts, the unit file and the status.
inline constexpr const char* kServiceName = "Korvex";
inline constexpr const char* kDisplayName = "Korvex: Exchg-POP3 connector";

}  // namespace korvex
