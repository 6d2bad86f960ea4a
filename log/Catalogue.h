#pragma once
// The numbered message catalogue: every text the service logs or reports.
// Templates take printf placeholders; "$EX" names the local mail server
// product and is always replaced by "Exchange".
#include <string>

namespace korvex {

// The template of catalogue number id, "$EX" already replaced; an unknown id
// yields an empty template.
std::string CatalogueTemplate(int id);

// The catalogue text id formatted with printf arguments, cut at 1023 characters.
// The caller passes arguments that match the template's placeholders.
std::string MessageText(int id, ...);

// The same formatting for a template given directly (1023 characters at most).
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The service's names, used in console texts, the unit file and the status.
inline constexpr const char* kServiceName = "Korvex";
inline constexpr const char* kDisplayName = "Korvex: Exchg-POP3 connector";

}  // namespace korvex
