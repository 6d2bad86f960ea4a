#pragma once
// The line transformations behind the header rewrites of cMessage. Each takes
// the lines of a message file (without line ends) and returns the new lines.
// Only the top-level header is changed: it ends at the first empty line, and
// a file without one has no place to add a header.
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

using Lines = std::vector<std::string>;

// The lines of bytes split at LF, one CR before the LF dropped; a last piece
// without LF is a line too.
Lines SplitLines(std::string_view bytes);

// The first header named name (any case) becomes name + ": " + value, later
// ones are removed; without one the header is added before the empty line.
Lines ReplaceHeader(const Lines& lines, const std::string& name, const std::string& value);

// The first header line whose upper-cased, trimmed form contains
// upper(name) + ": " becomes name + ": " + value; otherwise added before the
// empty line.
Lines ReplaceOrAddHeader(const Lines& lines, const std::string& name, const std::string& value);

// Every header line whose upper-cased, trimmed form begins with upperPrefix
// ("SUBJECT:") becomes newLine; without one, newLine is added before the
// empty line.
Lines ReplaceHeaderLinesStartingWith(const Lines& lines, const std::string& upperPrefix,
                                     const std::string& newLine);

// One ")" dropped from the end of the last line.
Lines StripLastClosingParenthesis(const Lines& lines);

// Removes the empty lines that stand in the header before a "MIME-Version:",
// "Thread-Topic:" or "Thread-Index:" line.
Lines RemoveEmptyLinesInThreadHeaders(const Lines& lines);

// The subject with tag in front. An encoded word keeps its charset and
// encoding: an empty encoded word, the tag and two blanks go before it.
// subjectField is the message's subject field (value plus one blank).
std::string TaggedSubject(const std::string& subjectField, const std::string& tag);

}  // namespace korvex
