#pragma once
// Reading a text list that an admin may edit while the service runs: the file
// is read whole in one go (never line by line from an open file that may
// change underneath), a UTF-8 byte-order mark is dropped, lines end at LF
// with an optional CR before it, and a last line without its end is still a
// line.
#include <string>
#include <vector>

namespace korvex {

struct ListFileContent {
    enum class Status { Read, Missing, Unreadable };
    Status status = Status::Missing;
    std::vector<std::string> lines;  // without line ends
    std::string error;               // for Unreadable: "open(path): reason"
};

ListFileContent ReadListFile(const std::string& path);

// The lines of text as ReadListFile splits them (BOM dropped, CR LF or LF).
std::vector<std::string> SplitListLines(std::string text);

}  // namespace korvex
