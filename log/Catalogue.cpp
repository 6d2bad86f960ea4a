#include "log/Catalogue.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace korvex {
namespace {

struct CatalogueEntry {
    int id;
    const char* text;
};

// Stored as the service has always written them, in German, UTF-8.
constexpr CatalogueEntry kCatalogue[] = {
    {2, "Windows sockets initialization failed."},
    {4, "Fehler"},
    {19, "Korvex Dienst gestartet"},
    {20, "Korvex Dienst abgebrochen - konnte sockets nicht initialisieren."},
    {21, "Starte Korvex"},
    {29, "Korvex Dienst beendet"},
    {30, "Mail Abfrage gestartet"},
    {31, "DFÜ-Netzwerkkomponente RASAPI32.DLL konnte nicht geladen werden"},
    {32, "Einwahl zum Internet schlug fehl"},
    {34, "Kein POP3 oder IMAP Host definiert - Bitte konfigurieren sie Korvex zunächst vollständig!"},
    {36, "Keine Verbindung zu POP3/IMAP Host %s möglich [%s]"},
    {37, "Benutzername wurde von POP3 Host nicht anerkannt. Fehlermeldung von POP3 Host: %s"},
    {38, "Passwort wurde von POP3 Host nicht anerkannt. Fehlermeldung von POP3 Host: %s"},
    {40, "Keine Mail auf diesem Host"},
    {42, "POP3 Kommunikationsfehler bei  RETR Kommando. Fehlermeldung von POP3 Host: %s"},
    {43, "Lösche Mail auf dem Host."},
    {44, "POP3 Kommunikationsfehler bei DELE Kommando. Fehlermeldung von POP3 Host: %s"},
    {46, "POP3 Mail Abfrage nicht erfolgreich. Grund: "},
    {47, "Beendigung der Internet-Verbindung schlug fehl!"},
    {49, "Kein $EX/SMTP Server definiert - Bitte konfigurieren sie Korvex zunächst vollständig!"},
    {50, "$EX antwortete nicht. [%s]"},
    {51, "$EX antwortete mit folgender Fehlermeldung auf das HELO Kommando: %s"},
    {52, "Mail von %s...\n"},
    {54, "... hat keine lokalen Empfänger. Weiterleitung an den Postmaster."},
    {55, "$EX akzeptierte den Mailabsender nicht und antwortete mit folgender Fehlermeldung auf das smtp MAIL FROM Kommando: %s"},
    {56, "... wird weitergeleitet an %s\n"},
    {57, "$EX akzeptierte den Mailempfänger nicht und antwortete mit folgender Fehlermeldung auf das smtp RCPT TO Kommando: %s"},
    {58, "$EX antwortete mit folgender Fehlermeldung auf das DATA Kommando: %s"},
    {59, "$EX antwortete mit folgender Fehlermeldung auf die gesendeten Daten / das End-of-Mail Kennzeichen: %s"},
    {60, "Mail Übertragung an $EX beendet"},
    {61, "Mail Übertragung an $EX schlug fehl. Grund:"},
    {62, "Lade %d nicht übertragene Messages von temporären Dateien"},
    {63, "Fehler beim Laden der Mails"},
    {68, "Wartezeitüberschreitung bei Warten auf Antwort vom Host."},
    {69, "Host war nicht erreichbar"},
    {70, "Wartezeitüberschreitung beim Warten auf Verbindung mit Host"},
    {71, "Verbunden mit Korvex Dienst auf %s, Port %d.\r\n\r\n"},
    {72, "... gleiche Message ID [%s] bereits an %s weitergeleitet - diese Kopie wird verworfen."},
    {78, "WARNUNG: Fehler beim Lesen oder Schreiben der Datei %s!"},
    {79, "Überprüfung des Dateianhangs %s auf Viren."},
    {80, "WARNUNG: Virusscanner Programm .EXE nicht gefunden!"},
    {81, "WARNUNG: In Dateianlage %s wurde ein Virus entdeckt!"},
    {82, "Achtung Virus entdeckt!"},
    {83, "Ein Virus wurde in der beigefügten Email entdeckt. Bitte öffnen sie die Email und ganz besonders deren Dateianhänge nur mit größter Vorsicht. Fragen Sie im Zweifelsfall Ihren Systemadministrator."},
    {84, "Folgenden Text hat der Virenscanner bei der Überprüfung des Dateianhangs ausgegeben:"},
    {85, "Lese Message %d (%d bytes)\n"},
    {86, "'Empfänger' enthält '%s'"},
    {87, "Absender enthält '%s'"},
    {88, "Betreff enthält '%s'"},
    {89, "Ein Name einer Dateianlage enthält '%s'"},
    {98, "Absender wurde von $EX abgelehnt - mail wird verworfen."},
    {99, "Verbindung wurde unerwartet geschlossen!"},
    {100, "Mailtext enthält '%s'"},
    {105, "FEHLER: Message ist als zu lang vom $EXserver abgewiesen worden und wurde als %s abgelegt."},
    {116, "Sende automatische Antwortmail an Spam-Absender..."},
    {204, "File error"},
    {206, "Betriebssystem konnte nicht genug RAM für die Email zur Verfügung stellen (%d bytes wurden benötigt)"},
    {207, "Messagedatei %s konnte nicht geöffnet werden"},
    {208, "Message wurde aus Warteschlange entfernt!"},
    {209, "Mail Zyklus beendet ----------------------------------------------------------------------"},
    {210, "Mail Zyklus startet ----------------------------------------------------------------------"},
    {211, "SMTP Host antwortete nicht korrekt auf das AUTH Kommando. [%s]"},
    {212, "Übertragung ausgehender Mail startet"},
    {213, "Augehende Email empfangen von %s an %s, Länge: %d Bytes."},
    {214, "$EX beendete unerwartet den Mailempfang nach %d bytes."},
    {215, "Befallene Email kam von....: "},
    {216, "wurde gesendet an..........: "},
    {217, "mit Betreff................: "},
    {218, "gefundener Virustyp........: "},
    {219, "Konvertiere altes messages.tmp file..."},
    {220, "Warnung an Virusabsender..."},
    {223, "%d Emails auf dem Server gefunden, davon %d bereits geladen."},
    {224, "Überprüfung auf SPAM startet..."},
    {225, "Spamcheck Mail von %s, Betreff \"%s\"..."},
    {226, "-> kein SPAM."},
    {227, "      Spam (IP: %s) durch Liste %s entdeckt!"},
    {228, "-> Mail ist SPAM."},
    {229, "Blacklist %s konnte nicht getestet werden und wird nicht benutzt."},
    {230, "... an unbekannten Empfänger %s wird umgeleitet an %s\n"},
    {231, "      Spam durch Blacklist Eintrag %s identifiziert!"},
    {232, "      Mail durch Whitelist Eintrag %s als Nicht-Spam identifiziert!"},
    {233, "Warnung: Nutzung der lokalen IP Addresse %s nicht möglich. Nutze %s statt dessen!"},
    {234, "Mail Übertragung an $EX Server %s [%s] startet"},
    {235, "Fehler bei der IMAP Kommunikation, %s Kommando. Fehlermeldung von IMAP Host: %s"},
    {237, "Konnte $EX SMTP Server nicht erreichen - überprüfen Sie ob IP port 25 von einer Firewall oder einem Antivirusproduct blockiert wird!"},
    {238, "Keine Verbindung zu POP3/IMAP Host %s auf Port %d möglich!"},
    {240, "Geänderte Konfiguration wird geladen."},
    {241, "Mail Header enthält '%s'"},
    {242, "Kein Empfänger dieser Mail wurde von $EX akzeptiert."},
    {248, "-> wird im nächsten Zyklus erneut zugestellt."},
    {249, "-> wird gelöscht."},
    {250, "-> wird in BADMAIL Verzeichnis verschoben."},
    {251, "-> wird an %s umgeleitet."},
    {252, "Empfänger \"%s\" wurde von $EX als unbekannt abgelehnt! Meldung: %s "},
    {255, "Mail ohne Absender..."},
    {256, "Hole Mail von %s [%s]..."},
    {257, "Virenscan startet..."},
    {258, "Virus festgestellt: %s in Email \"%s\" von %s "},
    {259, "Keine Viren gefunden."},
    {260, "Scan mail %d..."},
    {261, "Lade %d neue Messages aus PICKUP-Verzeichnis"},
    {262, "Archiviere Emails in Archivordner..."},
    {263, "Mail von <%s> an <%s> Betreff: %s... "},
    // 254 takes the placeholder sender address that the delivery inserts.
    {254, "-> Absender \"%s\" eingesetzt."},
};

std::string replaceProductToken(std::string text) {
    constexpr std::string_view token = "$EX";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), "Exchange"), at += 8;
    return text;
}

// Formats into a 1024-byte buffer: at most 1023 characters survive.
std::string formatBounded(const char* format, va_list args) {
    char buffer[1024] = {};
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

std::string CatalogueTemplate(int id) {
    for (const auto& entry : kCatalogue)
        if (entry.id == id) return replaceProductToken(entry.text);
    return {};
}

std::string MessageText(int id, ...) {
    const std::string format = CatalogueTemplate(id);
    va_list args;
    va_start(args, id);
    std::string text = formatBounded(format.c_str(), args);
    va_end(args);
    return text;
}

std::string FormatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatBounded(format, args);
    va_end(args);
    return text;
}

}  // namespace korvex
