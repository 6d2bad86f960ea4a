/*
 * Copies queued message files into an archive folder tree. ArchiveSettings::From takes the mode,
 * folder and spam switch from the configuration. ArchiveTargetFolder picks a folder under the
 * normalized base by date or source mailbox. ArchiveQueue then creates that one folder level,
 * copies each eligible message with CopyToFolder and sets its archived flag.
 */
#include "message/archive/Archive.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/ccException.h"

#include "config/model/Korvex_Configuration.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/cMessage.h"

namespace korvex {

namespace {
constexpr Text kArchivingText = Text::Archiving;  // "Archiviere Emails in Archivordner..."
}

ArchiveSettings ArchiveSettings::From(const Korvex_Configuration& config) {
    ArchiveSettings settings;
    settings.mode = config.ArchiveMode;
    settings.folder = config.ArchiveFolder;
    settings.dontArchiveSpam = config.ArchiveDontArchiveSpam;
    return settings;
}

std::string NormalizedArchiveFolder(const std::string& folder) {
    std::string out;
    out.reserve(folder.size() + 1);
    for (const char c : folder)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    if (out.empty() || out.back() != '/') out += '/';
    return out;
}

std::string FolderSafeName(const std::string& mailbox) {
    std::string name = mailbox;
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '*' || c == '?' || c == '<' || c == '>' || c == '|') c = '-';
    // "." or ".." would name the folder itself or its parent, so a name of dots only becomes
    // dashes of the same length; "a.b" is kept.
    if (!name.empty() && name.find_first_not_of('.') == std::string::npos) name.assign(name.size(), '-');
    return name;
}

std::string ArchiveTargetFolder(const ArchiveSettings& settings, const cMessage& message, std::time_t now) {
    const std::string base = NormalizedArchiveFolder(settings.folder);
    std::tm local{};
    localtime_r(&now, &local);
    char date[32];
    switch (settings.mode) {
        // Mode 2 names the folder yyyymmdd and mode 3 yyyymm, both from the local time of now.
        case 2:
            std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
            return base + date + "/";
        case 3:
            std::snprintf(date, sizeof date, "%04d%02d", local.tm_year + 1900, local.tm_mon + 1);
            return base + date + "/";
        case 4: {
            const std::string name = FolderSafeName(message.sourceMailbox[0]);
            // An empty first source mailbox puts the message straight into the base folder.
            return name.empty() ? base : base + name + "/";
        }
        default:
            return base;
    }
}

void ArchiveQueue(MessageQueue& queue, const ArchiveSettings& settings, std::time_t now) {
    if (!settings.Enabled() || queue.empty()) return;
    LogLine(CatalogueText(kArchivingText));
    for (const auto& message : queue) {
        if (message->archived || (message->spamFlag && settings.dontArchiveSpam)) continue;
        const std::string folder = ArchiveTargetFolder(settings, *message, now);
        // One level only: a missing archive folder (an unmounted share) must
        // not be re-created on the local disk.
        ::mkdir(folder.c_str(), 0750);
        // CopyToFolder never overwrites: a copy made before a rewrite stays.
        const std::string target = folder.substr(0, folder.size() - 1);
        // EEXIST here comes from the no-replace rename: a copy from an earlier cycle is already
        // there, and the message counts as archived.
        if (!message->CopyToFolder(target, "eml") && errno != EEXIST) {
            // not archived: the next cycle tries again
            LogLine(errnoText("copy " + message->fileName + " to", target));
            continue;
        }
        message->archived = true;
    }
}

}  // namespace korvex
