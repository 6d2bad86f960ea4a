#pragma once
// The DNS blacklist zone list from the update server: "spamservers.xml",
// whose element "lists" has one child per zone.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model/ListRecords.h"
#include "net/http/HttpFetch.h"

namespace korvex {

inline constexpr const char* kZoneListFile = "spamservers.xml";

// The zones of a document: the text of each child of "lists", trimmed and in
// lower case, empty ones left out. Nothing when it is no document or has no
// "lists" element.
std::optional<std::vector<std::string>> ZonesOfDocument(std::string_view document);

// Fetches the zone list at request.url, keeps it as folder/spamservers.xml
// and returns the zones not yet in existing (exact comparison with the zone
// name), in document order. Throws ccException, changing nothing, when the
// fetch fails, the answer is not status 200, or the body is no zone list.
std::vector<std::string> FetchNewZones(const HttpFetchRequest& request, const std::string& folder,
                                       const std::vector<Spamserver_Properties>& existing);

class Korvex_Configuration;

// Once a day (when folder/spamservers.xml is missing or older than a day)
// and only with Advanced\Update_Server_URL set: fetches URL + "/spamservers.xml"
// through the configured proxy, adds the new zones to config.Spamservers
// and stores that list. One log line says what happened; never throws.
void UpdateZoneListDaily(Korvex_Configuration& config, const std::string& folder);

}  // namespace korvex
