#pragma once
// The settings model of the service: every setting as a member, filled by
// LoadConfiguration and written back by SaveConfiguration. Members are named
// like their stored keys; where a key name alone would be unclear in the
// application object it carries its section as a prefix (SMTP_Server,
// VENTARO_enable). Which key lives in which section, its type, default and
// repair are rows of the key table (config/SettingKeys.cpp); the lists and
// their records are in config/ListRecords.h.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/rules/DisRule.h"
#include "config/model/ListRecords.h"

namespace korvex {

class RegistryStore;

inline constexpr const char* kProductKey = "Korvex";
inline constexpr const char* kOldProductKey = "Korvex PRO";
inline constexpr const char* kBackupKey = "Korvex OLD BACKUP";
inline constexpr const char* kOldBackupKey = "Korvex PRO OLD BACKUP";

class Korvex_Configuration {
public:
    struct LoadOptions {
        // Where "lindquay.dat" and "rules.txt" are looked for and the default
        // archive folder lies. The daemon makes the program folder current.
        std::string programFolder = ".";
        // false: load without writing anything back (the default zones and the
        // VENTARO switch still take effect in memory). For inspection tools.
        bool writeBack = true;
    };

    // A model holding the defaults, on the process-wide store (opened on the
    // first load or save).
    Korvex_Configuration();
    // The same on an explicit store, which must outlive the model.
    explicit Korvex_Configuration(RegistryStore& store);
    virtual ~Korvex_Configuration() = default;
    Korvex_Configuration(const Korvex_Configuration&) = default;
    Korvex_Configuration& operator=(const Korvex_Configuration&) = default;

    // Fills the whole model from SOFTWARE\<product>; lists are emptied first.
    // Missing values take their defaults; never fails on content. Runs as one
    // transaction of the store, so it must not be called from inside another
    // RegistryStore::Transaction; throws ccException only when the store fails.
    void LoadConfiguration(const std::string& product, const LoadOptions& options);
    void LoadConfiguration(const std::string& product) { LoadConfiguration(product, LoadOptions{}); }
    // Writes every setting and list under SOFTWARE\<product>, plus the
    // save-only values, Registry_Updated last; one transaction.
    void SaveConfiguration(const std::string& product);
    // The load of start-up and of the reload signal: upgrades settings of older
    // releases once (FormatVersion 0), loads "Korvex", clears General\Updated
    // and rebuilds the dial-up entry list. One transaction.
    void LoadConfigurationWithUpgrade(const LoadOptions& options);
    void LoadConfigurationWithUpgrade() { LoadConfigurationWithUpgrade(LoadOptions{}); }

    // Resets every member to its default (lists empty).
    void ResetToDefaults(const std::string& programFolder = ".");

    // Where the dial-up layer lists the phone-book entries; until it is set the
    // list stays empty.
    static void SetDialupEntrySource(std::function<std::vector<std::string>()> source);

    RegistryStore& Store() const;

    // --- section SMTP
    std::string SMTP_Server;
    uint32_t SMTP_Port = 0;
    uint32_t SMTP_Timeout = 0;
    std::string Postmaster;
    std::string RerouteSubjectTag;
    uint32_t React_on_Exchange_Err1 = 0;
    uint32_t React_on_Exchange_Err2 = 0;
    uint32_t React_on_Exchange_Err3 = 0;
    std::vector<std::string> Domains;  // SMTP\Domains, lower case

    // --- section POP3
    std::vector<POP3_IMAP_Properties> Accounts;  // POP3\1 .. POP3\n
    uint32_t maxnrinonepass = 0;
    bool Enable_Receivedfor = false;
    bool Check_DELIVERED_TO = false;
    std::array<bool, 39> Enable_Header{};  // indices 3..38 are used

    // --- section Schedule
    uint32_t Schedule_Mode = 0;
    uint32_t Schedule_Waittime = 0;
    std::vector<Scheduletime> Schedule;  // Schedule\1 .. Schedule\n

    // --- section Connection
    bool Use_Dialup = false;
    std::string DU_Connection;
    std::string DU_Username;
    std::string DU_Password;
    bool DU_no_disconnect = false;
    bool DU_triger_when_active = false;
    bool DU_triger_when_any_active = false;
    uint32_t DU_min_triger_when_active = 0;
    bool UseHTTPProxy = false;
    std::string HTTPProxy;
    uint32_t HTTPProxyPort = 0;
    std::string HTTPProxyuser;
    std::string HTTPProxypassword;
    bool UseFTPProxy = false;
    std::string FTPProxy;
    uint32_t FTPProxyPort = 0;

    // --- section General
    uint32_t Max_Logfile_Length = 0;
    uint32_t Logfileoption = 0;
    std::string Current_Logfile_Date;

    // --- section Rules: distribution rules
    std::vector<DisRule> Rules;

    // --- sections Whitelist and Blacklist
    FilterList Whitelist;
    FilterList Blacklist;

    // --- section Antivirus
    uint32_t Enable_Antivirus = 0;
    std::string Scanner_EXE;
    uint32_t AV_Deliver_or_Divert = 0;
    uint32_t AV_Update = 0;
    std::string Virus_Operator;
    int64_t Last_Update = 0;  // seconds since 1970, stored as a 32-bit number
    // Arguments of the external scanner before the file name, split at blanks
    // (no quoting); the program runs directly, never through a shell.
    std::string Scanner_Args;
    uint32_t Scanner_Timeout = 120;  // seconds one external scan may take before it is killed

    // --- section Send
    bool Out_SMTP_enable = false;
    std::string Out_SMTP_Server;
    uint32_t Out_SMTP_Port = 0;
    bool Out_SMTP_needs_Auth = false;
    std::string Out_SMTP_Username;
    std::string Out_SMTP_Password;
    bool Out_SMTP_POP_first = false;
    bool Out_SMTP_wait_until_POP = false;
    uint32_t In_SMTP_Port = 0;
    uint32_t Out_SMTP_TLS = 1;            // 0 plain (never credentials), 1 STARTTLS required, 2 TLS on connect
    // Sign-in at the provider: kAuthPassword (AUTH PLAIN) or kAuthOAuth (SASL
    // OAUTHBEARER or XOAUTH2 with a token renewed from the refresh token).
    uint32_t Out_SMTP_Auth_Method = 0;
    std::string Out_SMTP_OAuth_Token_URL;
    std::string Out_SMTP_OAuth_Device_URL;
    std::string Out_SMTP_OAuth_Client_ID;
    std::string Out_SMTP_OAuth_Client_Secret;   // stored scrambled (scheme 3), never shown
    std::string Out_SMTP_OAuth_Scope;
    std::string Out_SMTP_OAuth_Refresh_Token;   // stored scrambled (scheme 3), never shown

    // --- section Spam
    bool Enable_Antispam = false;
    uint32_t Antispam_Mode = 0;
    std::string Spam_Operator;
    std::string SpamSubjectTag;
    bool Default_Spamservers_already_set = false;
    std::vector<Spamserver_Properties> Spamservers;  // Spam\0 .. Spam\<n-1>
    // Advanced\DNSBL_Resolver: "address[:port]" (IPv4) of the name server that
    // answers blacklist questions; "" = the system's. Blacklist operators often
    // refuse questions that come through large public resolvers.
    std::string DNSBL_Resolver;
    // Advanced\Update_Server_URL: where "spamservers.xml" is fetched daily
    // (http:// or https://); "" = never.
    std::string Update_Server_URL;
    // Advanced\AV_Update_URL: base URL of the signature update server
    // (http:// or https://, ending in "/" or not); "" = no signature update.
    std::string AV_Update_URL;

    // --- section Advanced
    bool Enable_Eventlog = false;
    bool Enable_Filter_Recipient_Start = false;
    std::string Filter_Recipient_Start;
    bool Enable_Filter_Recipient_End = false;
    std::string Filter_Recipient_End;
    std::string External_source_IP;
    std::string Internal_source_IP;
    bool inform_postmaster_nosender = false;
    bool inform_postmaster_badmail = false;
    bool RemoveReadReceiptRequests = false;
    bool remove_sensitivity = false;
    bool ReplaceInvalidchars = false;
    std::string unknown_user_string;
    std::string HELO_Domain;
    bool JustIgnoreIfMailboxDoesntExist = false;
    std::string Startup_Test_Host;
    std::string CA_File;                  // "" = the system trust store
    bool Log_Message_Content = false;     // message text in the protocol log (debugging only)
    bool Pipelining = true;               // send a window of commands without waiting where the server offers it
    std::string TLS_Provider_Domain;      // accounts at this provider default to SSL_connect_flags_default 1
    std::string Address_Probe_Host;
    std::string Fixup_MessageId_Fragment;
    std::string Fixup_Sender_Address;
    std::string Repair_Sender_Domain;
    uint32_t Max_Queue_Days = 5;          // undeliverable this long: badmail (0 = never)
    uint32_t Min_Free_MB = 50;            // free space the program folder needs before a download window
    // the viewer and broadcast sockets: who may reach them and what they may do
    std::string Viewer_Listen;            // local addresses to listen on ("Default": all)
    std::string Viewer_Allowed;           // peer networks (CIDR) let in
    bool Viewer_Allow_Upload = false;     // a viewer may replace the configuration
    uint32_t Viewer_Port = 22773;
    uint32_t Broadcast_Port = 22772;
    uint32_t Broadcast_Answer_Port = 22774;
    std::string Broadcast_Answer_Address;  // where the host name goes
    std::string In_SMTP_Listen;           // relay server: addresses it listens on, blank-separated
    std::string In_SMTP_Allowed;          // relay server: client networks in CIDR form
    uint32_t In_SMTP_Max_Size = 0;        // relay server: largest message in bytes (0 = no limit)

    // --- sections Exchanged_Domains, Exchanged_DomainsOld, Exchanged_DomainsNew
    std::vector<sExchanged_Domain> Exchanged_Domains;

    // --- section Archive
    uint32_t ArchiveMode = 0;
    std::string ArchiveFolder;
    bool ArchiveDontArchiveSpam = false;

    // --- section VENTARO
    bool VENTARO_enable = false;
    std::string VENTARO_notification_email;
    std::string VENTARO_prefix_case_1;
    std::string VENTARO_prefix_case_2;
    std::string VENTARO_prefix_case_3;
    bool VENTARO_enable_Export = false;

    // --- section Lindquay
    bool CheckMailboxExist = false;
    std::string LDAP_URI;
    std::string LDAP_BaseDN;        // "" = defaultNamingContext of the root DSE
    std::string LDAP_BindDN;        // "" = anonymous
    std::string LDAP_BindPassword;  // plain in memory, scrambled in the store

    // --- derived at load time, not stored
    std::string ProgramFolder;               // with trailing "/"
    bool LindquayFeature = false;            // "lindquay.dat" exists in the program folder
    bool VENTARO_running = false;            // run-time flag of the feature, reset by every load
    std::vector<std::string> DialupEntries;  // phone-book entries of the dial-up layer

private:
    RegistryStore* store_ = nullptr;  // nullptr: the process-wide store
};

}  // namespace korvex
