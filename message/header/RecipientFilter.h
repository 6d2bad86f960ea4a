#pragma once
// The recipient filter: removes a provider's prefix or suffix from addresses
// with two Perl-syntax patterns from the settings.
#include <string>
#include <string_view>

namespace korvex {

// value lower-cased, then every match of startPattern deleted (when startOn),
// then every match of endPattern (when endOn). Patterns match without regard to
// case. Each pattern is compiled once and again only when its text changes; a
// pattern that does not compile is logged once and filters nothing.
std::string FilterRecipient(std::string_view value, bool startOn, const std::string& startPattern,
                            bool endOn, const std::string& endPattern);

}  // namespace korvex
