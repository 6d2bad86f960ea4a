/*
 * Holds the service's log and mail texts keyed by Text id and fills their printf-like conversions.
 * CatalogueTemplate finds an entry by linear search and replaces each $EX token. FormatWith walks
 * a format and consumes one FormatArg per conversion, in order. parseConversion reads the flags,
 * width and letter, render turns the argument into text, and appendPadded places it. The result is
 * capped at 1023 bytes on a UTF-8 character boundary.
 */
#include "log/Catalogue.h"

#include <algorithm>
#include <string_view>

namespace korvex {
namespace {

// One catalogue row: the id that callers ask for and its fixed text, which may hold conversions
// and the $EX token.
struct CatalogueEntry {
    Text id;
    const char* text;
};

// Stored as the service has always written them, in German, UTF-8.
constexpr CatalogueEntry kCatalogue[] = {
    {Text::SocketsInitFailed, "Windows sockets initialization failed."},
    {Text::Error, "Fehler"},
    {Text::ServiceStarted, "Korvex Dienst gestartet"},
    {Text::ServiceAbortedSockets, "Korvex Dienst abgebrochen - konnte sockets nicht initialisieren."},
    {Text::Starting, "Starte Korvex"},
    {Text::ServiceStopped, "Korvex Dienst beendet"},
    {Text::MailFetchStarted, "Mail Abfrage gestartet"},
    {Text::DialUpComponentMissing, "DFÜ-Netzwerkkomponente RASAPI32.DLL konnte nicht geladen werden"},
    {Text::DialUpFailed, "Einwahl zum Internet schlug fehl"},
    {Text::NoMailboxHost, "Kein POP3 oder IMAP Host definiert - Bitte konfigurieren sie Korvex zunächst vollständig!"},
    {Text::MailboxHostUnreachable, "Keine Verbindung zu POP3/IMAP Host %s möglich [%s]"},
    {Text::UserRefused, "Benutzername wurde von POP3 Host nicht anerkannt. Fehlermeldung von POP3 Host: %s"},
    {Text::PasswordRefused, "Passwort wurde von POP3 Host nicht anerkannt. Fehlermeldung von POP3 Host: %s"},
    {Text::NoMailOnHost, "Keine Mail auf diesem Host"},
    {Text::RetrFailed, "POP3 Kommunikationsfehler bei  RETR Kommando. Fehlermeldung von POP3 Host: %s"},
    {Text::DeletingOnHost, "Lösche Mail auf dem Host."},
    {Text::DeleFailed, "POP3 Kommunikationsfehler bei DELE Kommando. Fehlermeldung von POP3 Host: %s"},
    {Text::DownloadFailed, "POP3 Mail Abfrage nicht erfolgreich. Grund: "},
    {Text::HangUpFailed, "Beendigung der Internet-Verbindung schlug fehl!"},
    {Text::NoLocalServer, "Kein $EX/SMTP Server definiert - Bitte konfigurieren sie Korvex zunächst vollständig!"},
    {Text::LocalServerNoAnswer, "$EX antwortete nicht. [%s]"},
    {Text::HeloRefused, "$EX antwortete mit folgender Fehlermeldung auf das HELO Kommando: %s"},
    {Text::MailFrom, "Mail von %s...\n"},
    {Text::NoLocalRecipients, "... hat keine lokalen Empfänger. Weiterleitung an den Postmaster."},
    {Text::MailFromRefused, "$EX akzeptierte den Mailabsender nicht und antwortete mit folgender Fehlermeldung auf das smtp MAIL FROM Kommando: %s"},
    {Text::ForwardedTo, "... wird weitergeleitet an %s\n"},
    {Text::RcptRefused, "$EX akzeptierte den Mailempfänger nicht und antwortete mit folgender Fehlermeldung auf das smtp RCPT TO Kommando: %s"},
    {Text::DataRefused, "$EX antwortete mit folgender Fehlermeldung auf das DATA Kommando: %s"},
    {Text::FinalReplyRefused, "$EX antwortete mit folgender Fehlermeldung auf die gesendeten Daten / das End-of-Mail Kennzeichen: %s"},
    {Text::DeliveryFinished, "Mail Übertragung an $EX beendet"},
    {Text::DeliveryFailed, "Mail Übertragung an $EX schlug fehl. Grund:"},
    {Text::LoadingUndelivered, "Lade %d nicht übertragene Messages von temporären Dateien"},
    {Text::QueueLoadFailed, "Fehler beim Laden der Mails"},
    {Text::ReplyTimeout, "Wartezeitüberschreitung bei Warten auf Antwort vom Host."},
    {Text::HostUnreachable, "Host war nicht erreichbar"},
    {Text::ConnectTimeout, "Wartezeitüberschreitung beim Warten auf Verbindung mit Host"},
    {Text::ViewerGreeting, "Verbunden mit Korvex Dienst auf %s, Port %d.\r\n\r\n"},
    {Text::DuplicateDropped, "... gleiche Message ID [%s] bereits an %s weitergeleitet - diese Kopie wird verworfen."},
    {Text::FileReadWriteFailed, "WARNUNG: Fehler beim Lesen oder Schreiben der Datei %s!"},
    {Text::ScanningAttachment, "Überprüfung des Dateianhangs %s auf Viren."},
    {Text::ScannerProgramMissing, "WARNUNG: Virusscanner Programm .EXE nicht gefunden!"},
    {Text::VirusInAttachment, "WARNUNG: In Dateianlage %s wurde ein Virus entdeckt!"},
    {Text::VirusAlertSubject, "Achtung Virus entdeckt!"},
    {Text::VirusAlertBody, "Ein Virus wurde in der beigefügten Email entdeckt. Bitte öffnen sie die Email und ganz besonders deren Dateianhänge nur mit größter Vorsicht. Fragen Sie im Zweifelsfall Ihren Systemadministrator."},
    {Text::ScannerOutputFollows, "Folgenden Text hat der Virenscanner bei der Überprüfung des Dateianhangs ausgegeben:"},
    {Text::ReadingMessage, "Lese Message %d (%d bytes)\n"},
    {Text::SpamRuleRecipient, "'Empfänger' enthält '%s'"},
    {Text::SpamRuleSender, "Absender enthält '%s'"},
    {Text::SpamRuleSubject, "Betreff enthält '%s'"},
    {Text::SpamRuleAttachment, "Ein Name einer Dateianlage enthält '%s'"},
    {Text::SenderRefusedDropped, "Absender wurde von $EX abgelehnt - mail wird verworfen."},
    {Text::ConnectionClosed, "Verbindung wurde unerwartet geschlossen!"},
    {Text::SpamRuleText, "Mailtext enthält '%s'"},
    {Text::TooLargeMoved, "FEHLER: Message ist als zu lang vom $EXserver abgewiesen worden und wurde als %s abgelegt."},
    {Text::SpamAutoReply, "Sende automatische Antwortmail an Spam-Absender..."},
    {Text::FileError, "File error"},
    {Text::OutOfMemory, "Betriebssystem konnte nicht genug RAM für die Email zur Verfügung stellen (%d bytes wurden benötigt)"},
    {Text::MessageFileOpenFailed, "Messagedatei %s konnte nicht geöffnet werden"},
    {Text::RemovedFromQueue, "Message wurde aus Warteschlange entfernt!"},
    {Text::CycleFinished, "Mail Zyklus beendet ----------------------------------------------------------------------"},
    {Text::CycleStarting, "Mail Zyklus startet ----------------------------------------------------------------------"},
    {Text::AuthRefused, "SMTP Host antwortete nicht korrekt auf das AUTH Kommando. [%s]"},
    {Text::OutgoingStarting, "Übertragung ausgehender Mail startet"},
    {Text::OutgoingReceived, "Augehende Email empfangen von %s an %s, Länge: %d Bytes."},
    {Text::LocalServerStopped, "$EX beendete unerwartet den Mailempfang nach %d bytes."},
    {Text::VirusFrom, "Befallene Email kam von....: "},
    {Text::VirusSentTo, "wurde gesendet an..........: "},
    {Text::VirusSubject, "mit Betreff................: "},
    {Text::VirusType, "gefundener Virustyp........: "},
    {Text::ConvertingOldQueue, "Konvertiere altes messages.tmp file..."},
    {Text::WarningVirusSender, "Warnung an Virusabsender..."},
    {Text::MessagesOnServer, "%d Emails auf dem Server gefunden, davon %d bereits geladen."},
    {Text::SpamCheckStarting, "Überprüfung auf SPAM startet..."},
    {Text::SpamCheckMessage, "Spamcheck Mail von %s, Betreff \"%s\"..."},
    {Text::NotSpam, "-> kein SPAM."},
    {Text::SpamByList, "      Spam (IP: %s) durch Liste %s entdeckt!"},
    {Text::IsSpam, "-> Mail ist SPAM."},
    {Text::BlacklistUnusable, "Blacklist %s konnte nicht getestet werden und wird nicht benutzt."},
    {Text::UnknownRecipientRerouted, "... an unbekannten Empfänger %s wird umgeleitet an %s\n"},
    {Text::SpamByBlacklistEntry, "      Spam durch Blacklist Eintrag %s identifiziert!"},
    {Text::NotSpamByWhitelistEntry, "      Mail durch Whitelist Eintrag %s als Nicht-Spam identifiziert!"},
    {Text::SourceAddressUnusable, "Warnung: Nutzung der lokalen IP Addresse %s nicht möglich. Nutze %s statt dessen!"},
    {Text::DeliveryStarting, "Mail Übertragung an $EX Server %s [%s] startet"},
    {Text::ImapCommandFailed, "Fehler bei der IMAP Kommunikation, %s Kommando. Fehlermeldung von IMAP Host: %s"},
    {Text::LocalServerPortBlocked, "Konnte $EX SMTP Server nicht erreichen - überprüfen Sie ob IP port 25 von einer Firewall oder einem Antivirusproduct blockiert wird!"},
    {Text::MailboxHostPortUnreachable, "Keine Verbindung zu POP3/IMAP Host %s auf Port %d möglich!"},
    {Text::ReloadingSettings, "Geänderte Konfiguration wird geladen."},
    {Text::SpamRuleHeader, "Mail Header enthält '%s'"},
    {Text::NoRecipientAccepted, "Kein Empfänger dieser Mail wurde von $EX akzeptiert."},
    {Text::RetryNextCycle, "-> wird im nächsten Zyklus erneut zugestellt."},
    {Text::WillBeDeleted, "-> wird gelöscht."},
    {Text::MovedToBadmail, "-> wird in BADMAIL Verzeichnis verschoben."},
    {Text::ReroutedTo, "-> wird an %s umgeleitet."},
    {Text::RecipientUnknown, "Empfänger \"%s\" wurde von $EX als unbekannt abgelehnt! Meldung: %s "},
    {Text::NoSender, "Mail ohne Absender..."},
    {Text::FetchingMailbox, "Hole Mail von %s [%s]..."},
    {Text::VirusScanStarting, "Virenscan startet..."},
    {Text::VirusFound, "Virus festgestellt: %s in Email \"%s\" von %s "},
    {Text::NoVirusFound, "Keine Viren gefunden."},
    {Text::ScanningMessage, "Scan mail %d..."},
    {Text::LoadingPickup, "Lade %d neue Messages aus PICKUP-Verzeichnis"},
    {Text::Archiving, "Archiviere Emails in Archivordner..."},
    {Text::RuleMessageReport, "Mail von <%s> an <%s> Betreff: %s... "},
    // 254 takes the placeholder sender address that the delivery inserts.
    {Text::PlaceholderSender, "-> Absender \"%s\" eingesetzt."},
    {Text::ViewerRefused, "Viewer %s abgewiesen: %s"},
    {Text::ViewerText, "Viewer %s: %s"},
    {Text::ViewerDropped, "Viewer %s getrennt: %s"},
    {Text::ViewerUploadRefused, "Viewer %s: Konfiguration hochladen abgelehnt (Advanced\\Viewer_Allow_Upload ist 0)"},
    {Text::ViewerConfigurationTaken, "Viewer %s: neue Konfiguration übernommen"},
    {Text::ViewerListenFailed, "Viewer-Socket %s Port %d: %s"},
    {Text::LogSocketFailed, "Log-Socket %s: %s"},
    {Text::LogClientDropped, "Log-Client getrennt: %s"},
    {Text::CrashReportFound, "Absturzbericht vorhanden: %s"},
    {Text::ViewerConfigurationPending, "Viewer %s: Konfiguration empfangen, sie gilt nach dem laufenden Zyklus"},
    {Text::ViewerConfigurationUnreadable, "Viewer %s: empfangene Konfiguration ist unlesbar und bleibt unbeachtet"},
    // 300: the provider refused the stored refresh token; only the admin can sign in again.
    {Text::OAuthGrantRefused,
     "OAuth-Anmeldung für %s abgelehnt (invalid_grant): wird übersprungen, bis sich die Einstellungen ändern. "
     "Neu anmelden mit: %s"},
};

// Replaces every $EX in a copy of the text. After each replacement the search resumes past the 8
// inserted bytes, so the inserted word is never scanned again.
std::string replaceProductToken(std::string text) {
    constexpr std::string_view token = "$EX";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), "Exchange"), at += 8;
    return text;
}

// Cap on formatted output in bytes. It also bounds a conversion's width, so no single padding can
// exceed it.
constexpr size_t kMaxTextBytes = 1023;

// Cuts text to at most kMaxTextBytes without splitting a UTF-8 sequence.
void cutAtCharacter(std::string& text) {
    // Text at or below the cap is kept whole.
    if (text.size() <= kMaxTextBytes) return;
    // If the byte at the cut is a UTF-8 continuation byte (10xxxxxx), end moves back to the lead
    // byte of its sequence, and resize drops that whole sequence. Example: a two-byte 'ü' at bytes
    // 1022 and 1023 gives end 1022, so 1022 bytes remain. If byte 1023 starts a character or is
    // ASCII, exactly 1023 bytes remain.
    size_t end = kMaxTextBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

// What parseConversion found in one conversion: the '-' and '0' flags, the width and the letter.
// The letter is 0 when the format ends first.
struct Conversion {
    bool leftAlign = false;
    bool zeroPad = false;
    size_t width = 0;
    char letter = 0;
};

// Reads flags, width and length letters after a '%'; at is left on the letter.
Conversion parseConversion(std::string_view format, size_t& at) {
    Conversion c;
    // Flags may come in any order and repeat. '+', ' ' and '#' are accepted but have no effect.
    for (; at < format.size() && std::string_view("-+ #0").find(format[at]) != std::string_view::npos; ++at) {
        if (format[at] == '-') c.leftAlign = true;
        if (format[at] == '0') c.zeroPad = true;
    }
    // Width digits accumulate but are clamped to kMaxTextBytes after each digit. A width like
    // %99999999999d therefore cannot overflow size_t and pads to at most 1023.
    for (; at < format.size() && format[at] >= '0' && format[at] <= '9'; ++at)
        c.width = std::min<size_t>(c.width * 10 + static_cast<size_t>(format[at] - '0'), kMaxTextBytes);
    while (at < format.size() && std::string_view("hlzjt").find(format[at]) != std::string_view::npos) ++at;
    // Length letters (h, l, z, j, t, any number of them) were skipped above. at stays on the
    // letter so the caller's loop steps past it; at the end of the format at equals its size and
    // the letter stays 0.
    if (at < format.size()) c.letter = format[at];
    return c;
}

std::string render(const FormatArg& arg, char letter) {
    // A text argument is copied as it is, whatever the letter says; only numbers depend on the
    // letter.
    if (arg.IsText()) return std::string(arg.TextValue());
    // With %u or an unsigned argument the value goes through uint64_t, so -1 under %u prints
    // 18446744073709551615; otherwise it is printed signed.
    if (letter == 'u' || arg.IsUnsigned()) return std::to_string(static_cast<uint64_t>(arg.Number()));
    return std::to_string(arg.Number());
}

void appendPadded(std::string& out, const std::string& value, const Conversion& c) {
    // No padding when the value is already at least as wide as the width.
    const size_t pad = c.width > value.size() ? c.width - value.size() : 0;
    // Left alignment pads with spaces on the right and overrides the '0' flag.
    if (c.leftAlign) {
        out += value;
        out.append(pad, ' ');
        return;
    }
    // Zero padding applies to non-string conversions only; %05s pads with spaces.
    const bool zeros = c.zeroPad && c.letter != 's';
    // Zeros go between a minus sign and the digits: width 5 and value "-42" give "-0042", not
    // "00-42".
    if (zeros && !value.empty() && value[0] == '-') {
        out += '-';
        out.append(pad, '0');
        out.append(value, 1);
        return;
    }
    out.append(pad, zeros ? '0' : ' ');
    out += value;
}

}  // namespace

// Linear search through the table; an id with no entry yields an empty string. The $EX replacement
// runs on every call, on a fresh copy.
std::string CatalogueTemplate(Text id) {
    for (const auto& entry : kCatalogue)
        if (entry.id == id) return replaceProductToken(entry.text);
    return {};
}

// Each conversion takes the next argument in order, whatever its letter. With the format "Scan
// mail %d..." and one argument 5, the result is "Scan mail 5...".
std::string FormatWith(std::string_view format, std::initializer_list<FormatArg> args) {
    std::string out;
    auto next = args.begin();
    // Stops once the output passes kMaxTextBytes, so a long format or argument stops growing the
    // string; cutAtCharacter trims the surplus afterwards.
    for (size_t at = 0; at < format.size() && out.size() <= kMaxTextBytes; ++at) {
        if (format[at] != '%') {
            out += format[at];
            continue;
        }
        ++at;
        // %% emits one percent sign and takes no argument.
        if (at < format.size() && format[at] == '%') {
            out += '%';
            continue;
        }
        // parseConversion leaves at on the letter, and the loop's ++at then moves past it.
        const Conversion c = parseConversion(format, at);
        // Once the arguments run out, a conversion prints nothing: "%s and %s" with the single
        // argument "x" gives "x and ".
        if (next == args.end()) continue;
        appendPadded(out, render(*next++, c.letter), c);
    }
    // Output may exceed the cap by up to one padded value before this cut, which brings it back to
    // at most 1023 bytes.
    cutAtCharacter(out);
    return out;
}

}  // namespace korvex
