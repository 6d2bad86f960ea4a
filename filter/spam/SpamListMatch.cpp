/*
 * Searches one white or black list against the fields of a message. A fixed table pairs each list
 * category with its catalogue description and an accessor for its field, and MatchFilterList walks
 * the table in order, lowering both field and entry before a substring search. The first hit
 * returns its text.
 */
#include "filter/spam/SpamListMatch.h"

#include "base/Strings.h"
#include "log/Catalogue.h"

namespace korvex {
namespace {

struct Category {
    FilterCategory category;
    Text description;
    const std::string* (*field)(const SpamFields&);
};

// The text is optional, so a null pointer lets MatchFilterList skip the text list rather than
// search an empty string.
const std::string* textOf(const SpamFields& f) { return f.text ? &*f.text : nullptr; }

// In the order the lists are searched; the first match decides.
constexpr Category kCategories[] = {
    {InSender, Text::SpamRuleSender, [](const SpamFields& f) { return &f.sender; }},
    {InRecipient, Text::SpamRuleRecipient, [](const SpamFields& f) { return &f.recipients; }},
    {InSubject, Text::SpamRuleSubject, [](const SpamFields& f) { return &f.subject; }},
    {InText, Text::SpamRuleText, textOf},
    {InAttachmentName, Text::SpamRuleAttachment, [](const SpamFields& f) { return &f.attachmentNames; }},
    {InHeader, Text::SpamRuleHeader, [](const SpamFields& f) { return &f.headerLines; }},
};

}  // namespace

std::optional<std::string> MatchFilterList(const FilterList& list, const SpamFields& fields) {
    for (const Category& c : kCategories) {
        const std::vector<std::string>& entries = list[c.category];
        const std::string* field = c.field(fields);
        if (entries.empty() || field == nullptr) continue;
        const std::string haystack = LowerCase(*field);
        for (const std::string& entry : entries) {
            const std::string needle = LowerCase(entry);
            // The reported text holds the lowered entry, not the stored one.
            if (!needle.empty() && haystack.find(needle) != std::string::npos)
                return CatalogueText(c.description, needle);
        }
    }
    return std::nullopt;
}

}  // namespace korvex
