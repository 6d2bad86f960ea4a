/*
 * Reads a list file whole and splits it into lines. ReadListFile turns the outcome into Read,
 * Missing (for ENOENT) or Unreadable, together with an error text.
 */
#include "config/lists/ListFile.h"

#include <cerrno>

#include "base/DurableFile.h"
#include "base/ccException.h"

namespace korvex {

std::vector<std::string> SplitListLines(std::string text) {
    // The mark is removed only at the very start of the text.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        // A final LF adds no empty line: "a\nb\n" gives ["a","b"], and "a\n\nb" keeps an empty
        // middle line. An empty text gives no lines.
        start = end + 1;
    }
    return lines;
}

ListFileContent ReadListFile(const std::string& path) {
    ListFileContent content;
    std::string text;
    if (!ReadWholeFile(path, text)) {
        // errno still tells why: ReadWholeFile fails right at open or read
        content.status = errno == ENOENT ? ListFileContent::Status::Missing : ListFileContent::Status::Unreadable;
        content.error = errnoText("read", path);
        return content;
    }
    content.status = ListFileContent::Status::Read;
    content.lines = SplitListLines(std::move(text));
    return content;
}

}  // namespace korvex
