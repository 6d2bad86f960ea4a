#pragma once
// The own white and black lists: six lists of plain texts, each searched as a
// substring of one field of a message, both sides in lower case.
#include <optional>
#include <string>

#include "config/model/ListRecords.h"

namespace korvex {

// The fields of one message that the lists look at.
struct SpamFields {
    std::string sender;              // sender address
    std::string recipients;          // envelope candidates
    std::string subject;
    std::optional<std::string> text; // the whole file; absent when too large or unreadable
    std::string attachmentNames;
    std::string headerLines;         // the header section as stored
};

// The description of the first entry that matches (lists in stored order:
// sender, recipients, subject, text, attachment names, header lines), e.g.
// "Absender enthält 'spam.example'"; nothing when none does. Entries are
// taken as stored (blanks count); an empty entry never matches, since it
// would match every message.
std::optional<std::string> MatchFilterList(const FilterList& list, const SpamFields& fields);

}  // namespace korvex
