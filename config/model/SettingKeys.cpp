/*
 * Builds the table of scalar settings and moves each setting between a store section and the
 * configuration model. Each SettingKey row names a section and value and gives a kind, a default
 * and a function that returns a typed pointer to its model member. The getters and setters at the
 * bottom dispatch on which pointer kind that function yields, so the row, not per-key code,
 * decides how a value is converted. Loading reads with the default as fallback and applies the
 * row's repair; saving writes the model's value, and each secret goes with a companion value
 * holding its scrambling scheme.
 */
#include "config/model/SettingKeys.h"

#include <cctype>

#include "config/model/Korvex_Configuration.h"
#include "config/model/Scramble.h"
#include "config/store/ccRegistry_Value.h"

namespace korvex {
namespace {

using Member = FieldRef (*)(Korvex_Configuration&);
// Wraps a captureless lambda that returns the address of one model member; the member's type picks
// the pointer kind FieldRef holds, and that kind decides how KeyNumber, KeyText and the setters
// treat the row.
#define MEMBER(m) [](Korvex_Configuration& c) -> FieldRef { return &c.m; }

// The row builders fill the aggregate by position, so their argument order must follow the
// SettingKey fields; Num carries a 32-bit default and an optional load repair.
SettingKey Num(const char* s, const char* n, uint32_t def, Member m, KeyRepair r = KeyRepair::None) {
    return SettingKey{s, n, KeyType::Number, def, "", m, KeyDefault::Fixed, r, false};
}
// A switch stores its default as 1 or 0 and loads any nonzero value as on.
SettingKey Flag(const char* s, const char* n, bool def, Member m) {
    return SettingKey{s, n, KeyType::Switch, def ? 1u : 0u, "", m, KeyDefault::Fixed, KeyRepair::None, false};
}
// Defaults to off. On load the stored 32-bit value is read as signed and only a value above zero
// counts as on, so 1 is on while 0x80000000 and 0xFFFFFFFF are off.
SettingKey Positive(const char* s, const char* n, Member m) {
    return SettingKey{s, n, KeyType::SwitchPositive, 0, "", m, KeyDefault::Fixed, KeyRepair::None, false};
}
// from picks where the default text comes from at load time: the literal def, the model's current
// Postmaster, or the archive folder under ProgramFolder.
SettingKey Txt(const char* s, const char* n, const char* def, Member m, KeyRepair r = KeyRepair::None,
               KeyDefault from = KeyDefault::Fixed) {
    return SettingKey{s, n, KeyType::Text, 0, def, m, from, r, false};
}
// A password stored scrambled like the account passwords (a value stored as
// typed by an older release still loads: no scheme value means plain text).
SettingKey Secret(const char* s, const char* n, Member m) {
    return SettingKey{s, n, KeyType::Secret, 0, "", m, KeyDefault::Fixed, KeyRepair::None, true};
}

// An OAuth client secret or refresh token: stored in scheme 3, never shown;
// in the configuration text from version 44 on.
SettingKey Token(const char* s, const char* n, Member m) {
    // Differs from Secret in its trailing fields, which make SaveSettingKey store it with
    // StoreSecret (scheme 3) and give it textVersion 44.
    return SettingKey{s, n, KeyType::Secret, 0, "", m, KeyDefault::Fixed, KeyRepair::None, true, true, 44};
}
// Takes the row by value and changes only textVersion, so it can wrap any builder.
SettingKey Since44(SettingKey key) {
    key.textVersion = 44;
    return key;
}

// Fixed defaults of our own choice.
constexpr const char* kDefaultUnknownUser = "unknown_user@korvex.local";
constexpr const char* kDefaultHeloDomain = "korvex.local";

// Row order is the order of every walk over SettingKeys(), and it matters for defaults: when rows
// load in this order, SMTP\Postmaster is read before Virus_Operator and Spam_Operator, whose
// default is the Postmaster then in the model.
std::vector<SettingKey> buildTable() {
    std::vector<SettingKey> keys = {
        // 1. the local server
        Txt("SMTP", "Server", "", MEMBER(SMTP_Server)),
        Num("SMTP", "Port", 25, MEMBER(SMTP_Port)),
        Num("SMTP", "Timeout", 300, MEMBER(SMTP_Timeout)),
        Txt("SMTP", "Postmaster", "", MEMBER(Postmaster)),
        // 2. download
        Num("POP3", "maxnrinonepass", 200, MEMBER(maxnrinonepass)),
        // 3. schedule and dial-up; the dial-up switches count as negative from 2^31 on
        Num("Schedule", "Schedule_Mode", 0, MEMBER(Schedule_Mode)),
        Num("Schedule", "Schedule_Waittime", 30, MEMBER(Schedule_Waittime)),
        Positive("Connection", "Use_Dialup", MEMBER(Use_Dialup)),
        Txt("Connection", "DU_Connection", "", MEMBER(DU_Connection)),
        Txt("Connection", "DU_Username", "", MEMBER(DU_Username)),
        Secret("Connection", "DU_Password", MEMBER(DU_Password)),
        Positive("Connection", "DU_no_disconnect", MEMBER(DU_no_disconnect)),
        Positive("Connection", "DU_triger_when_active", MEMBER(DU_triger_when_active)),
        Positive("Connection", "DU_triger_when_any_active", MEMBER(DU_triger_when_any_active)),
        Num("Connection", "DU_min_triger_when_active", 1, MEMBER(DU_min_triger_when_active), KeyRepair::ZeroIsDefault),
        // 4. log size
        Num("General", "Max_Logfile_Length", 2000, MEMBER(Max_Logfile_Length)),
        // 6. recipient header switches (Enable_Header3..38 follow these two)
        Flag("POP3", "Enable_Receivedfor", true, MEMBER(Enable_Receivedfor)),
        Flag("POP3", "Check_DELIVERED_TO", false, MEMBER(Check_DELIVERED_TO)),
    };
    // Adds POP3\Enable_Header3 .. Enable_Header38, each defaulting to on. Each lambda captures its
    // own i by value, so Enable_Header38 addresses element 38; the model's Enable_Header array
    // therefore needs at least 39 elements.
    for (int i = 3; i <= 38; ++i)
        keys.push_back(SettingKey{"POP3", "Enable_Header" + std::to_string(i), KeyType::Switch, 1, "",
                                  [i](Korvex_Configuration& c) -> FieldRef { return &c.Enable_Header[i]; },
                                  KeyDefault::Fixed, KeyRepair::None, false});
    // A second list, so that the generated header rows sit between the first part and this one.
    const std::vector<SettingKey> rest = {
        Num("Antivirus", "Enable_Antivirus", 0, MEMBER(Enable_Antivirus)),
        Txt("Antivirus", "Scanner_EXE", "", MEMBER(Scanner_EXE)),
        Num("Antivirus", "AV_Deliver_or_Divert", 1, MEMBER(AV_Deliver_or_Divert)),
        Num("Antivirus", "AV_Update", 0, MEMBER(AV_Update)),
        Txt("Antivirus", "Virus_Operator", "", MEMBER(Virus_Operator), KeyRepair::None, KeyDefault::Postmaster),
        Num("Antivirus", "Last_Update", 0, MEMBER(Last_Update)),
        Txt("Antivirus", "Scanner_Args", "--no-summary", MEMBER(Scanner_Args)),
        Num("Antivirus", "Scanner_Timeout", 120, MEMBER(Scanner_Timeout), KeyRepair::ZeroIsDefault),
        Flag("Send", "Out_SMTP_enable", false, MEMBER(Out_SMTP_enable)),
        Txt("Send", "Out_SMTP_Server", "", MEMBER(Out_SMTP_Server)),
        Num("Send", "Out_SMTP_Port", 8025, MEMBER(Out_SMTP_Port)),
        Flag("Send", "Out_SMTP_needs_Auth", false, MEMBER(Out_SMTP_needs_Auth)),
        Txt("Send", "Out_SMTP_Username", "", MEMBER(Out_SMTP_Username)),
        Secret("Send", "Out_SMTP_Password", MEMBER(Out_SMTP_Password)),
        Flag("Send", "Out_SMTP_POP_first", false, MEMBER(Out_SMTP_POP_first)),
        Flag("Send", "Out_SMTP_wait_until_POP", true, MEMBER(Out_SMTP_wait_until_POP)),
        Num("Send", "In_SMTP_Port", 1025, MEMBER(In_SMTP_Port)),
        Num("Send", "Out_SMTP_TLS", 1, MEMBER(Out_SMTP_TLS)),
        Since44(Num("Send", "Out_SMTP_Auth_Method", 0, MEMBER(Out_SMTP_Auth_Method))),
        Since44(Txt("Send", "Out_SMTP_OAuth_Token_URL", "", MEMBER(Out_SMTP_OAuth_Token_URL))),
        Since44(Txt("Send", "Out_SMTP_OAuth_Device_URL", "", MEMBER(Out_SMTP_OAuth_Device_URL))),
        Since44(Txt("Send", "Out_SMTP_OAuth_Client_ID", "", MEMBER(Out_SMTP_OAuth_Client_ID))),
        Token("Send", "Out_SMTP_OAuth_Client_Secret", MEMBER(Out_SMTP_OAuth_Client_Secret)),
        Since44(Txt("Send", "Out_SMTP_OAuth_Scope", "", MEMBER(Out_SMTP_OAuth_Scope))),
        Token("Send", "Out_SMTP_OAuth_Refresh_Token", MEMBER(Out_SMTP_OAuth_Refresh_Token)),
        Flag("Spam", "Enable_Antispam", true, MEMBER(Enable_Antispam)),
        Num("Spam", "Antispam_Mode", 1, MEMBER(Antispam_Mode)),
        Txt("Spam", "Spam_Operator", "", MEMBER(Spam_Operator), KeyRepair::None, KeyDefault::Postmaster),
        Flag("Spam", "Default_Spamservers_already_set", false, MEMBER(Default_Spamservers_already_set)),
        Flag("Connection", "UseHTTPProxy", false, MEMBER(UseHTTPProxy)),
        Txt("Connection", "HTTPProxy", "", MEMBER(HTTPProxy)),
        Num("Connection", "HTTPProxyPort", 8080, MEMBER(HTTPProxyPort)),
        Txt("Connection", "HTTPProxyuser", "", MEMBER(HTTPProxyuser)),
        Secret("Connection", "HTTPProxypassword", MEMBER(HTTPProxypassword)),
        Flag("Connection", "UseFTPProxy", false, MEMBER(UseFTPProxy)),
        Txt("Connection", "FTPProxy", "", MEMBER(FTPProxy)),
        Num("Connection", "FTPProxyPort", 8080, MEMBER(FTPProxyPort)),
        Flag("Advanced", "Enable_Eventlog", true, MEMBER(Enable_Eventlog)),
        Flag("Advanced", "Enable_Filter_Recipient_Start", false, MEMBER(Enable_Filter_Recipient_Start)),
        Txt("Advanced", "Filter_Recipient_Start", "", MEMBER(Filter_Recipient_Start)),
        Flag("Advanced", "Enable_Filter_Recipient_End", false, MEMBER(Enable_Filter_Recipient_End)),
        Txt("Advanced", "Filter_Recipient_End", "", MEMBER(Filter_Recipient_End)),
        Txt("Advanced", "External_source_IP", "Default", MEMBER(External_source_IP), KeyRepair::EmptyIsDefault),
        Txt("Advanced", "Internal_source_IP", "Default", MEMBER(Internal_source_IP), KeyRepair::EmptyIsDefault),
        Flag("Advanced", "inform_postmaster_nosender", false, MEMBER(inform_postmaster_nosender)),
        Flag("Advanced", "inform_postmaster_badmail", false, MEMBER(inform_postmaster_badmail)),
        Flag("Advanced", "RemoveReadReceiptRequests", false, MEMBER(RemoveReadReceiptRequests)),
        Flag("Advanced", "remove_sensitivity", false, MEMBER(remove_sensitivity)),
        Txt("Advanced", "Startup_Test_Host", "", MEMBER(Startup_Test_Host)),
        Txt("Advanced", "CA_File", "", MEMBER(CA_File)),
        Flag("Advanced", "Log_Message_Content", false, MEMBER(Log_Message_Content)),
        Flag("Advanced", "Pipelining", true, MEMBER(Pipelining)),
        Txt("Advanced", "TLS_Provider_Domain", "", MEMBER(TLS_Provider_Domain)),
        Txt("Advanced", "Address_Probe_Host", "", MEMBER(Address_Probe_Host)),
        Txt("Advanced", "Fixup_MessageId_Fragment", "", MEMBER(Fixup_MessageId_Fragment)),
        Txt("Advanced", "Fixup_Sender_Address", "", MEMBER(Fixup_Sender_Address)),
        Txt("Advanced", "Repair_Sender_Domain", "", MEMBER(Repair_Sender_Domain)),
        Num("Advanced", "Max_Queue_Days", 5, MEMBER(Max_Queue_Days)),
        Num("Advanced", "Min_Free_MB", 50, MEMBER(Min_Free_MB)),
        Txt("Advanced", "In_SMTP_Listen", "127.0.0.1", MEMBER(In_SMTP_Listen)),
        Txt("Advanced", "In_SMTP_Allowed", "127.0.0.0/8 ::1/128", MEMBER(In_SMTP_Allowed)),
        Num("Advanced", "In_SMTP_Max_Size", 50 * 1024 * 1024, MEMBER(In_SMTP_Max_Size)),
        Num("General", "Logfileoption", 0, MEMBER(Logfileoption)),
        Txt("General", "Current_Logfile_Date", "old", MEMBER(Current_Logfile_Date)),
        Num("SMTP", "React_on_Exchange_Err1", 3, MEMBER(React_on_Exchange_Err1)),
        Num("SMTP", "React_on_Exchange_Err2", 2, MEMBER(React_on_Exchange_Err2)),
        Num("SMTP", "React_on_Exchange_Err3", 0, MEMBER(React_on_Exchange_Err3)),
        // 8. tags, archive, rewriting, the VENTARO keys
        Txt("Spam", "SpamSubjectTag", "[SPAM]", MEMBER(SpamSubjectTag)),
        Txt("Advanced", "DNSBL_Resolver", "", MEMBER(DNSBL_Resolver)),
        Txt("Advanced", "Update_Server_URL", "", MEMBER(Update_Server_URL)),
        Txt("Advanced", "AV_Update_URL", "", MEMBER(AV_Update_URL)),
        Txt("SMTP", "RerouteSubjectTag", "", MEMBER(RerouteSubjectTag)),
        Num("Archive", "ArchiveMode", 0, MEMBER(ArchiveMode)),
        Txt("Archive", "ArchiveFolder", "", MEMBER(ArchiveFolder), KeyRepair::None, KeyDefault::ArchiveFolder),
        Flag("Archive", "ArchiveDontArchiveSpam", true, MEMBER(ArchiveDontArchiveSpam)),
        Flag("Advanced", "ReplaceInvalidchars", false, MEMBER(ReplaceInvalidchars)),
        Txt("Advanced", "unknown_user_string", kDefaultUnknownUser, MEMBER(unknown_user_string)),
        Flag("VENTARO", "enable", false, MEMBER(VENTARO_enable)),
        Txt("VENTARO", "notification_email", "", MEMBER(VENTARO_notification_email)),
        Txt("VENTARO", "prefix_case_1", "", MEMBER(VENTARO_prefix_case_1)),
        Txt("VENTARO", "prefix_case_2", "", MEMBER(VENTARO_prefix_case_2)),
        Txt("VENTARO", "prefix_case_3", "", MEMBER(VENTARO_prefix_case_3)),
        Flag("VENTARO", "enable_Export", false, MEMBER(VENTARO_enable_Export)),
        // 10. mailbox existence check
        Flag("Lindquay", "CheckMailboxExist", true, MEMBER(CheckMailboxExist)),
        Txt("Advanced", "HELO_Domain", kDefaultHeloDomain, MEMBER(HELO_Domain)),
        Flag("Advanced", "JustIgnoreIfMailboxDoesntExist", false, MEMBER(JustIgnoreIfMailboxDoesntExist)),
        Txt("Lindquay", "LDAP_URI", "ldap://localhost", MEMBER(LDAP_URI)),
        Txt("Lindquay", "LDAP_BaseDN", "", MEMBER(LDAP_BaseDN)),
        Txt("Lindquay", "LDAP_BindDN", "", MEMBER(LDAP_BindDN)),
        Secret("Lindquay", "LDAP_BindPassword", MEMBER(LDAP_BindPassword)),
        // 11. the viewer and broadcast sockets (loopback only unless widened)
        Txt("Advanced", "Viewer_Listen", "127.0.0.1", MEMBER(Viewer_Listen)),
        Txt("Advanced", "Viewer_Allowed", "127.0.0.0/8 ::1/128", MEMBER(Viewer_Allowed)),
        Flag("Advanced", "Viewer_Allow_Upload", false, MEMBER(Viewer_Allow_Upload)),
        Num("Advanced", "Viewer_Port", 22773, MEMBER(Viewer_Port)),
        Num("Advanced", "Broadcast_Port", 22772, MEMBER(Broadcast_Port)),
        Num("Advanced", "Broadcast_Answer_Port", 22774, MEMBER(Broadcast_Answer_Port)),
        Txt("Advanced", "Broadcast_Answer_Address", "255.255.255.255", MEMBER(Broadcast_Answer_Address)),
    };
    keys.insert(keys.end(), rest.begin(), rest.end());
    return keys;
}
#undef MEMBER

FieldRef fieldOf(const SettingKey& key, const Korvex_Configuration& model) {
    // The table hands out mutable members; reading through it changes nothing.
    return key.field(const_cast<Korvex_Configuration&>(model));
}

// The default text as of now: Postmaster rows follow model.Postmaster, and the archive row is
// ProgramFolder with archive appended directly, so "dir/" gives "dir/archive"; Fixed rows use
// their literal.
std::string textDefault(const SettingKey& key, const Korvex_Configuration& model) {
    switch (key.defaultFrom) {
        case KeyDefault::Postmaster: return model.Postmaster;
        // the folder start-up creates: one name, also on a case-sensitive file system
        case KeyDefault::ArchiveFolder: return model.ProgramFolder + "archive";
        case KeyDefault::Fixed: break;
    }
    return key.text;
}

// The companion value holding a secret's scheme number, for example DU_Password_is_encrypted
// beside DU_Password in the same section.
std::string secretFlagName(const SettingKey& key) { return key.name + "_is_encrypted"; }

}  // namespace

// Text rows are stored as strings, all others as 32-bit numbers.
uint32_t SettingKey::RegistryType() const { return IsText() ? REG_SZ_TYPE : REG_DWORD_TYPE; }

const std::vector<SettingKey>& SettingKeys() {
    // Built on the first call; the language guards the initialisation against concurrent first
    // calls, and pointers from FindSettingKey stay valid for the program's lifetime.
    static const std::vector<SettingKey> table = buildTable();
    return table;
}

// Folds ASCII letters through tolower on the unsigned byte, and a length difference fails at once,
// so "SMTP" matches "smtp" but not "SMTP ".
bool SameKeyName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// First match wins; the result is nullptr for anything that is not a scalar setting, such as the
// list count POP3\nPOP3.
const SettingKey* FindSettingKey(const std::string& section, const std::string& name) {
    for (const SettingKey& key : SettingKeys())
        if (SameKeyName(key.section, section) && SameKeyName(key.name, name)) return &key;
    return nullptr;
}

// Sets one member to its default without touching the store; a text default is evaluated against
// the model as it stands, so a Postmaster-derived default follows the Postmaster already set.
void ApplyDefault(const SettingKey& key, Korvex_Configuration& model) {
    if (key.IsText())
        SetKeyText(key, model, textDefault(key, model));
    else
        SetKeyNumber(key, model, key.number);
}

// Each read falls back to the row's default when the value is absent from the section.
void LoadSettingKey(const SettingKey& key, ccRegistry_Key& section, Korvex_Configuration& model) {
    switch (key.type) {
        case KeyType::Number: {
            uint32_t number = section.ReadDWORD(key.name, key.number);
            // ZeroIsDefault treats a stored 0 like a missing value: DU_min_triger_when_active 0
            // becomes 1, and Scanner_Timeout 0 becomes 120.
            if (key.repair == KeyRepair::ZeroIsDefault && number == 0) number = key.number;
            SetKeyNumber(key, model, number);
            return;
        }
        case KeyType::Switch:
            // Any nonzero stored value is normalised to 1.
            SetKeyNumber(key, model, section.ReadDWORD(key.name, key.number) != 0);
            return;
        case KeyType::SwitchPositive:
            // The signed view makes stored values from 2^31 upward negative, and therefore off.
            SetKeyNumber(key, model, static_cast<int32_t>(section.ReadDWORD(key.name, key.number)) > 0);
            return;
        case KeyType::Text: {
            // The default is computed once before reading, so it serves both as the fallback for a
            // missing value and, with EmptyIsDefault, for a stored empty string: an empty
            // External_source_IP loads as Default.
            const std::string def = textDefault(key, model);
            std::string text = section.ReadString(key.name, def);
            if (key.repair == KeyRepair::EmptyIsDefault && text.empty()) text = def;
            SetKeyText(key, model, text);
            return;
        }
        case KeyType::Secret: {
            // A missing scheme value reads as plain; otherwise RestorePassword undoes the scheme
            // that the last save recorded, whether 1, 2 or 3.
            const uint32_t scheme = section.ReadDWORD(secretFlagName(key), kPasswordPlain);
            SetKeyText(key, model, RestorePassword(section.ReadString(key.name, key.text), scheme));
            return;
        }
    }
}

// The model's current value is always written, whether or not it equals the default.
void SaveSettingKey(const SettingKey& key, ccRegistry_Key& section, const Korvex_Configuration& model) {
    switch (key.type) {
        case KeyType::Number:
            section.WriteValue(ccRegistry_Value(key.name, static_cast<uint32_t>(KeyNumber(key, model))));
            return;
        case KeyType::Switch:
        case KeyType::SwitchPositive:
            // Both switch kinds are saved as exactly 1 or 0.
            section.WriteValue(ccRegistry_Value(key.name, KeyNumber(key, model) != 0 ? 1u : 0u));
            return;
        case KeyType::Text:
            section.WriteValue(ccRegistry_Value(key.name, KeyText(key, model)));
            return;
        case KeyType::Secret: {
            // Rows built by Token store with scheme 3; other secrets get scheme 2, or plain text
            // with scheme 0 when scheme 2 cannot carry the text.
            const StoredPassword stored =
                key.anyTextScheme ? StoreSecret(KeyText(key, model)) : StorePassword(KeyText(key, model));
            // Scheme and text are both rewritten on every save, so a scheme number from an earlier
            // save never pairs with the new text.
            section.WriteValue(ccRegistry_Value(secretFlagName(key), stored.scheme));
            section.WriteValue(ccRegistry_Value(key.name, stored.text));
            return;
        }
    }
}

int64_t KeyNumber(const SettingKey& key, const Korvex_Configuration& model) {
    const FieldRef field = fieldOf(key, model);
    // The variant holds exactly one pointer kind; a bool member reads as 1 or 0, and a string
    // member matches none of these and reads as 0.
    if (auto p = std::get_if<uint32_t*>(&field)) return **p;
    if (auto p = std::get_if<int64_t*>(&field)) return **p;
    if (auto p = std::get_if<bool*>(&field)) return **p ? 1 : 0;
    return 0;
}

// Returns a reference into the model, valid while the model lives; a row whose member is not a
// string gets the function-local empty string, so the reference always refers to a live object.
const std::string& KeyText(const SettingKey& key, const Korvex_Configuration& model) {
    static const std::string none;
    const FieldRef field = fieldOf(key, model);
    if (auto p = std::get_if<std::string*>(&field)) return **p;
    return none;
}

void SetKeyNumber(const SettingKey& key, Korvex_Configuration& model, int64_t number) {
    const FieldRef field = key.field(model);
    // Stores into whichever member kind the row points at: a uint32_t keeps the low 32 bits, so -1
    // becomes 4294967295; a bool becomes number != 0; a string member is left unchanged.
    if (auto p = std::get_if<uint32_t*>(&field)) **p = static_cast<uint32_t>(number);
    if (auto p = std::get_if<int64_t*>(&field)) **p = number;
    if (auto p = std::get_if<bool*>(&field)) **p = number != 0;
}

void SetKeyText(const SettingKey& key, Korvex_Configuration& model, const std::string& text) {
    const FieldRef field = key.field(model);
    // A row whose member is not a string ignores the call.
    if (auto p = std::get_if<std::string*>(&field)) **p = text;
}

}  // namespace korvex
