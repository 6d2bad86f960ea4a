/*
 * Keeps the DNS blacklist zone list in step with the update server. UpdateZoneListDaily checks the
 * age of the stored file, builds the request and hands it to FetchNewZones. FetchNewZones fetches
 * the list, checks it with ZonesOfDocument, stores the body and returns only the unknown zones,
 * which the caller appends to the configuration and saves. Failures become exceptions that
 * UpdateZoneListDaily catches and logs.
 */
#include "filter/spam/ZoneListUpdate.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/DurableFile.h"
#include "base/Strings.h"
#include "base/ccException.h"
#include "config/model/Korvex_Configuration.h"
#include "config/model/ListSettings.h"
#include "config/store/ProductKey.h"
#include "config/xml/ccXML_Element.h"
#include "filter/update/UpdateRequest.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {

std::optional<std::vector<std::string>> ZonesOfDocument(std::string_view document) {
    ccXML_Element root;
    if (!root.LoadText(document)) return std::nullopt;
    const ccXML_Element* lists = root.Find("lists");
    if (lists == nullptr) return std::nullopt;
    std::vector<std::string> zones;
    for (const auto& child : lists->Children()) {
        std::string zone = LowerCase(Trimmed(child->Text()));
        if (!zone.empty()) zones.push_back(std::move(zone));
    }
    return zones;
}

std::vector<std::string> FetchNewZones(const HttpFetchRequest& request, const std::string& folder,
                                       const std::vector<Spamserver_Properties>& existing) {
    const HttpFetchResult answer = HttpFetch(request);
    // an error page is not a zone list: nothing may change then
    if (answer.status != 200) throw ccException("zone list " + request.url + ": " + answer.statusLine);
    const auto zones = ZonesOfDocument(answer.body);
    if (!zones) throw ccException("zone list " + request.url + ": not a zone list document");
    // The file is written only after both checks pass, and dueForUpdate reads its modification
    // time, so after a failed fetch the next call is due again.
    WriteFileDurably(folder + "/" + kZoneListFile, answer.body);
    std::vector<std::string> added;
    for (const auto& zone : *zones) {
        // Checking the added list as well means a zone repeated in the document is returned once;
        // zones are already lower case from ZonesOfDocument.
        const bool known = std::any_of(existing.begin(), existing.end(), [&](const auto& z) { return z.name == zone; }) ||
                           std::find(added.begin(), added.end(), zone) != added.end();
        if (!known) added.push_back(zone);
    }
    return added;
}

namespace {

constexpr std::time_t kUpdateInterval = 24 * 60 * 60;

bool dueForUpdate(const std::string& path) {
    struct stat info {};
    // A missing file, or one stat cannot read, counts as due, so the first run with a URL set
    // fetches.
    if (::stat(path.c_str(), &info) != 0) return true;
    return std::time(nullptr) - info.st_mtime >= kUpdateInterval;
}

}  // namespace

void UpdateZoneListDaily(Korvex_Configuration& config, const std::string& folder) {
    if (Trimmed(config.Update_Server_URL).empty() || !dueForUpdate(folder + "/" + kZoneListFile)) return;
    try {
        const std::string url = WithTrailingSlash(config.Update_Server_URL) + kZoneListFile;
        const std::vector<std::string> added = FetchNewZones(UpdateRequest(config, url), folder, config.Spamservers);
        for (const auto& zone : added) config.Spamservers.push_back({zone});
        if (!added.empty()) SaveSpamservers(ProductKey(config.Store(), kProductKey), config.Spamservers);
        LogLine(FormatText("Blacklist zone list updated: %zu new zones", added.size()));
    } catch (const std::exception& error) {
        LogLine(std::string("Blacklist zone list not updated: ") + error.what());
    }
}

}  // namespace korvex
