/*
 * Holds a one-sentence explanation for each documented scalar setting and looks explanations up by
 * section and value name. A lookup first scans the fixed table front to back, comparing both names
 * without regard to case, so the first matching row wins. When no row matches, a POP3 name made of
 * the Enable_Header prefix plus some suffix gets a sentence built from that suffix, and any other
 * name gets an empty string. DocumentedSettingKeys lists only the table rows, so the built
 * header-switch sentences never appear in that list.
 */
#include "config/model/SettingKeyMeanings.h"

#include "config/model/SettingKeys.h"

namespace korvex {
namespace {

// One row holds the section and value name as spelled in the store, plus the sentence for them;
// all three point at string literals, so the array can be constexpr and owns nothing.
struct Meaning {
    const char* section;
    const char* name;
    const char* text;
};

// Section and name must match a row of SettingKeys() up to letter case, or no real key ever
// reaches the sentence while DocumentedSettingKeys still lists the pair. Should a pair appear
// twice, only its first sentence is used. Setting keys without a row here, such as
// Antivirus\Scanner_Args or Advanced\Viewer_Port, get the empty string from SettingKeyMeaning.
constexpr Meaning kMeanings[] = {
    {"SMTP", "Server", "Host name or address of the organisation's mail server that receives the delivered mail."},
    {"SMTP", "Port", "SMTP port of that server."},
    {"SMTP", "Timeout", "Seconds to wait for each reply of the local server."},
    {"SMTP", "Postmaster",
     "Address of the postmaster, who receives warning mails; also the default of Virus_Operator and Spam_Operator."},
    {"POP3", "maxnrinonepass", "Most messages downloaded from one mailbox in one pass."},
    {"Schedule", "Schedule_Mode", "0: a cycle every Schedule_Waittime minutes; 1: cycles at the times of the schedule list."},
    {"Schedule", "Schedule_Waittime", "Minutes between the end of one cycle and the start of the next (Schedule_Mode 0)."},
    {"Connection", "Use_Dialup", "Bring up the NetworkManager connection DU_Connection before each cycle."},
    {"Connection", "DU_Connection", "Name of the NetworkManager connection to bring up (nmcli connection show)."},
    {"Connection", "DU_Username", "User name for that connection."},
    {"Connection", "DU_Password", "Password for that connection; never shown."},
    {"Connection", "DU_no_disconnect", "Leave the connection up after the cycle."},
    {"Connection", "DU_triger_when_active", "Start a cycle when DU_Connection comes up by other means."},
    {"Connection", "DU_triger_when_any_active", "Start a cycle when any dial-up or tunnel connection comes up."},
    {"Connection", "DU_min_triger_when_active",
     "Minutes since the last cycle before a connection may start another one; 0 counts as 1."},
    {"General", "Max_Logfile_Length", "Size limit of the log file in KiB (Logfileoption 0)."},
    {"POP3", "Enable_Receivedfor", "Take recipients from the \"for\" part of Received headers."},
    {"POP3", "Check_DELIVERED_TO", "Take recipients from Delivered-To headers."},
    {"Antivirus", "Enable_Antivirus", "Virus scan: 0 off, 1 external scanner program Scanner_EXE, 2 built-in engine."},
    {"Antivirus", "Scanner_EXE", "Full path of the external scanner program (Enable_Antivirus 1)."},
    {"Antivirus", "AV_Deliver_or_Divert",
     "Infected mail: 0 to Virus_Operator only, 1 delivered wrapped in a warning, 2 delivered and copied to "
     "Virus_Operator, 3 deleted."},
    {"Antivirus", "AV_Update", "Signature update interval setting."},
    {"Antivirus", "Virus_Operator", "Address that receives virus warnings."},
    {"Antivirus", "Last_Update", "Time of the last signature update (seconds since 1970); written by the service."},
    {"Send", "Out_SMTP_enable", "Forward outgoing mail of the local server to the provider (relay on In_SMTP_Port)."},
    {"Send", "Out_SMTP_Server", "The provider's SMTP server for outgoing mail."},
    {"Send", "Out_SMTP_Port", "Its port."},
    {"Send", "Out_SMTP_needs_Auth", "Authenticate at the provider's SMTP server."},
    {"Send", "Out_SMTP_Username", "User name for that authentication."},
    {"Send", "Out_SMTP_Password", "Password for that authentication; never shown."},
    {"Send", "Out_SMTP_POP_first", "Log in to a mailbox by POP3 before sending (POP before SMTP)."},
    {"Send", "Out_SMTP_wait_until_POP", "Sending waits until that POP3 login has happened."},
    {"Send", "In_SMTP_Port", "Port on which the relay takes outgoing mail from the local server."},
    {"Send", "Out_SMTP_Auth_Method",
     "How forwarding signs in when Out_SMTP_needs_Auth is set: 0 password (AUTH PLAIN), 1 OAuth 2.0 token (korvexctl send oauth)."},
    {"Send", "Out_SMTP_OAuth_Token_URL", "OAuth 2.0 token endpoint of the provider (https), for Out_SMTP_Auth_Method 1."},
    {"Send", "Out_SMTP_OAuth_Device_URL", "OAuth 2.0 device authorisation endpoint; empty: sign in by code."},
    {"Send", "Out_SMTP_OAuth_Client_ID", "The organisation's registered OAuth 2.0 client."},
    {"Send", "Out_SMTP_OAuth_Client_Secret", "Secret of a confidential OAuth 2.0 client; stored scrambled, never shown."},
    {"Send", "Out_SMTP_OAuth_Scope", "Scope asked for at sign-in (the provider's SMTP scope and offline access)."},
    {"Send", "Out_SMTP_OAuth_Refresh_Token",
     "Refresh token from korvexctl send oauth-login; renewed by the service; stored scrambled, never shown."},
    {"Spam", "Enable_Antispam", "Spam filter on."},
    {"Spam", "Antispam_Mode", "Spam: 0 to Spam_Operator (and tagged), 1 subject tagged only, 2 deleted."},
    {"Spam", "Spam_Operator", "Address that receives spam in mode 0."},
    {"Spam", "Default_Spamservers_already_set", "The default blacklist zones were installed once; written by the service."},
    {"Connection", "UseHTTPProxy", "Reach web servers through the HTTP proxy HTTPProxy."},
    {"Connection", "HTTPProxy", "HTTP proxy host."},
    {"Connection", "HTTPProxyPort", "HTTP proxy port."},
    {"Connection", "HTTPProxyuser", "HTTP proxy user."},
    {"Connection", "HTTPProxypassword", "HTTP proxy password; never shown."},
    {"Connection", "UseFTPProxy", "Use the FTP proxy for downloads."},
    {"Connection", "FTPProxy", "FTP proxy host."},
    {"Connection", "FTPProxyPort", "FTP proxy port."},
    {"Advanced", "Enable_Eventlog", "Also report errors to the system journal."},
    {"Advanced", "Enable_Filter_Recipient_Start", "Apply Filter_Recipient_Start."},
    {"Advanced", "Filter_Recipient_Start",
     "Regular expression whose matches are removed from recipient values (first filter)."},
    {"Advanced", "Enable_Filter_Recipient_End", "Apply Filter_Recipient_End."},
    {"Advanced", "Filter_Recipient_End", "Second such regular expression, applied after the first."},
    {"Advanced", "External_source_IP",
     "Local address for connections to the providers: Default (the system chooses), Automatic, or an address."},
    {"Advanced", "Internal_source_IP", "Local address for connections to the local server: Default or an address."},
    {"Advanced", "inform_postmaster_nosender", "Warn the postmaster about mail without sender set aside as bad mail."},
    {"Advanced", "inform_postmaster_badmail", "Warn the postmaster about other mail set aside as bad mail."},
    {"Advanced", "RemoveReadReceiptRequests", "Remove read-receipt requests from delivered mail."},
    {"Advanced", "remove_sensitivity", "Remove the Sensitivity header from delivered mail."},
    {"Advanced", "Startup_Test_Host", "Host the service tries to reach at start-up to see that the network is up."},
    {"Advanced", "CA_File", "PEM file of the trusted certificate authorities for TLS; empty: the system store."},
    {"Advanced", "Log_Message_Content", "Write message text into the protocol log (debugging only: mail is private)."},
    {"Advanced", "Pipelining", "Send SMTP commands in groups where the local server offers PIPELINING."},
    {"Advanced", "TLS_Provider_Domain", "Mailboxes at hosts containing this name never exclude TLS 1.2."},
    {"Advanced", "Address_Probe_Host", "Host used to test which local address reaches out (External_source_IP Automatic)."},
    {"Advanced", "Fixup_MessageId_Fragment", "Mail whose Message-ID contains this text gets a new Message-ID."},
    {"Advanced", "Fixup_Sender_Address", "Mail from a sender containing this address gets a new Message-ID."},
    {"Advanced", "Repair_Sender_Domain", "Domain added to a sender address that has none."},
    {"Advanced", "Max_Queue_Days", "Days an undeliverable message stays queued before it is set aside as bad mail; 0: never."},
    {"Advanced", "Min_Free_MB", "Free megabytes the program folder needs before mail is downloaded."},
    {"General", "Logfileoption", "0: one log file trimmed to Max_Logfile_Length; 1: a new log file each day."},
    {"General", "Current_Logfile_Date", "Date of the current log file; written by the service."},
    {"SMTP", "React_on_Exchange_Err1", "What to do when the local server refuses every recipient of a message."},
    {"SMTP", "React_on_Exchange_Err2", "What to do when the local server refuses a sender or content as spam or by policy."},
    {"SMTP", "React_on_Exchange_Err3", "What to do with a message without sender."},
    {"Spam", "SpamSubjectTag", "Tag put in front of the subject of spam."},
    {"Advanced", "DNSBL_Resolver", "address[:port] of the name server asked about blacklists; empty: the system's."},
    {"Advanced", "Update_Server_URL", "Where the blacklist zone list is fetched daily (http or https); empty: never."},
    {"SMTP", "RerouteSubjectTag", "Tag put, with one blank, in front of the subject of rerouted mail."},
    {"Archive", "ArchiveMode",
     "Archive copies: 0 none, 1 all in ArchiveFolder, 2 a folder per day, 3 per month, 4 per source mailbox."},
    {"Archive", "ArchiveFolder", "Folder of the archive copies."},
    {"Archive", "ArchiveDontArchiveSpam", "Do not archive spam."},
    {"Advanced", "ReplaceInvalidchars", "Replace characters that are invalid in headers."},
    {"Advanced", "unknown_user_string", "Address that stands for an unknown recipient."},
    {"VENTARO", "enable", "Address prefix handling on."},
    {"VENTARO", "notification_email", "Address that receives the notifications of the prefix handling."},
    {"VENTARO", "prefix_case_1", "First address prefix."},
    {"VENTARO", "prefix_case_2", "Second address prefix."},
    {"VENTARO", "prefix_case_3", "Third address prefix."},
    {"VENTARO", "enable_Export", "Export of the prefix handling on."},
    {"Lindquay", "CheckMailboxExist", "Check in the directory that a recipient's mailbox exists before delivery."},
    {"Advanced", "HELO_Domain", "Domain this host names in HELO/EHLO."},
    {"Advanced", "JustIgnoreIfMailboxDoesntExist",
     "Drop recipients without a mailbox silently instead of reporting them."},
    {"Lindquay", "LDAP_URI", "LDAP server of the mailbox check (ldap:// or ldaps://)."},
    {"Lindquay", "LDAP_BaseDN", "Search base; empty: the server's default naming context."},
    {"Lindquay", "LDAP_BindDN", "DN to bind as; empty: anonymous."},
    {"Lindquay", "LDAP_BindPassword", "Password of that DN; stored scrambled, never shown."},
};

// Enable_Header3 .. Enable_Header38: one switch per entry of the recipient header table.
constexpr const char* kHeaderSwitchPrefix = "Enable_Header";

}  // namespace

// Linear search in which both parts go through SameKeyName, which folds ASCII letters, so "smtp"
// and "server" find the SMTP\Server sentence; the sentence is copied from its literal into the
// returned string.
std::string SettingKeyMeaning(const std::string& section, const std::string& name) {
    for (const Meaning& m : kMeanings)
        if (SameKeyName(m.section, section) && SameKeyName(m.name, name)) return m.text;
    // Fallback for the generated recipient header switches, which have no table rows. The name
    // must be longer than the 13-character prefix, so a bare Enable_Header yields nothing. The
    // prefix is matched without regard to case and the rest is copied as it stands, numeric or
    // not, so POP3\enable_header12 gives "Take recipients from entry 12 of the recipient header
    // table."
    if (SameKeyName(section, "POP3") && name.size() > std::string(kHeaderSwitchPrefix).size() &&
        SameKeyName(name.substr(0, std::string(kHeaderSwitchPrefix).size()), kHeaderSwitchPrefix))
        return "Take recipients from entry " + name.substr(std::string(kHeaderSwitchPrefix).size()) +
               " of the recipient header table.";
    // An empty result is how a caller tells an undocumented key from a documented one; every row
    // of the table carries a non-empty sentence, so only a missed lookup yields "".
    return {};
}

// Builds a new vector on each call, one pair per table row in table order, spelled as in this
// table rather than as in SettingKeys(); compare the pairs with SameKeyName.
std::vector<std::pair<std::string, std::string>> DocumentedSettingKeys() {
    std::vector<std::pair<std::string, std::string>> keys;
    // The POP3\Enable_HeaderN switches are answered only by the fallback above, so a check run
    // over this list sees table rows alone.
    for (const Meaning& m : kMeanings) keys.emplace_back(m.section, m.name);
    return keys;
}

}  // namespace korvex
