#include "message/header/HeaderRewrite.h"

#include "message/header/HeaderText.h"

namespace korvex {
namespace {

// Index of the first empty line (the end of the header), or lines.size().
size_t headerEnd(const Lines& lines) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].empty()) return i;
    return lines.size();
}

// Copies lines, replacing header lines by what decide puts out: the new line,
// nothing (drop), or the line itself, for which decide returns true. Adds
// addLine before the empty line when decide never matched.
template <class Decide>
Lines rewriteHeader(const Lines& lines, const std::string& addLine, Decide&& decide) {
    const size_t end = headerEnd(lines);
    Lines out;
    out.reserve(lines.size() + 1);
    bool matched = false;
    bool lastReplaced = false;  // the header line before was replaced or dropped
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i < end) {
            // The folded rest of a replaced header belongs to the old value.
            const bool continuation = !lines[i].empty() && (lines[i][0] == ' ' || lines[i][0] == '\t');
            if (continuation && lastReplaced) continue;
            const bool kept = decide(lines[i], matched, out);
            if (!continuation) lastReplaced = !kept;
            continue;
        }
        if (i == end && !matched) out.push_back(addLine);
        out.push_back(lines[i]);
    }
    return out;
}

}  // namespace

Lines SplitLines(std::string_view bytes) {
    Lines lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t lf = bytes.find('\n', start);
        if (lf == std::string_view::npos) lf = bytes.size();
        std::string line(bytes.substr(start, lf - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = lf + 1;
    }
    return lines;
}

Lines ReplaceHeader(const Lines& lines, const std::string& name, const std::string& value) {
    const std::string wanted = LowerCase(name);
    const std::string newLine = name + ": " + value;
    return rewriteHeader(lines, newLine, [&](const std::string& line, bool& matched, Lines& out) {
        const HeaderStart start = SplitHeaderLine(line);
        std::string key = start.isStart && start.valid ? start.name.substr(0, 5000) : line;
        if (LowerCase(key) != wanted) {
            out.push_back(line);
            return true;
        }
        if (!matched) {
            matched = true;
            out.push_back(newLine);
        }
        // A later header of that name is dropped: the message carries one.
        return false;
    });
}

Lines ReplaceOrAddHeader(const Lines& lines, const std::string& name, const std::string& value) {
    const std::string wanted = UpperCase(name) + ": ";
    const std::string newLine = name + ": " + value;
    return rewriteHeader(lines, newLine, [&](const std::string& line, bool& matched, Lines& out) {
        // Only a line that starts the header: a Subject that quotes the name
        // must not be taken for it.
        if (!matched && UpperCase(line).rfind(wanted, 0) == 0) {
            matched = true;
            out.push_back(newLine);
            return false;
        }
        out.push_back(line);
        return true;
    });
}

Lines ReplaceHeaderLinesStartingWith(const Lines& lines, const std::string& upperPrefix,
                                     const std::string& newLine) {
    return rewriteHeader(lines, newLine, [&](const std::string& line, bool& matched, Lines& out) {
        if (UpperCase(TrimBlanks(line)).rfind(upperPrefix, 0) == 0) {
            matched = true;
            out.push_back(newLine);
            return false;
        }
        out.push_back(line);
        return true;
    });
}

Lines StripLastClosingParenthesis(const Lines& lines) {
    Lines out = lines;
    if (!out.empty() && !out.back().empty() && out.back().back() == ')') out.back().pop_back();
    return out;
}

Lines RemoveEmptyLinesInThreadHeaders(const Lines& lines) {
    static constexpr std::string_view kJoined[] = {"MIME-VERSION:", "THREAD-TOPIC:", "THREAD-INDEX:"};
    auto joinsHeader = [](const std::string& line) {
        const std::string upper = UpperCase(line);
        for (std::string_view prefix : kJoined)
            if (upper.rfind(prefix, 0) == 0) return true;
        return false;
    };
    Lines out;
    out.reserve(lines.size());
    bool inHeader = true;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (inHeader && lines[i].empty()) {
            if (i + 1 < lines.size() && joinsHeader(lines[i + 1])) continue;
            inHeader = false;  // the real end of the header
        }
        out.push_back(lines[i]);
    }
    return out;
}

std::string TaggedSubject(const std::string& subjectField, const std::string& tag) {
    const std::string& s = subjectField;
    if (s.rfind("=?", 0) == 0) {
        const size_t q1 = s.find('?', 2);
        const size_t q2 = q1 == std::string::npos ? q1 : s.find('?', q1 + 1);
        const size_t end = q2 == std::string::npos ? q2 : s.find("?=", q2 + 1);
        if (end != std::string::npos) {
            const std::string charset = s.substr(2, q1 - 2);
            const std::string encoding = s.substr(q1 + 1, q2 - q1 - 1);
            const std::string text = s.substr(q2 + 1, end - q2 - 1);
            // Further encoded words of a long subject stay after the first.
            const std::string rest = TrimRight(s.substr(end + 2));
            return "=?" + charset + "?" + encoding + "?" "?= " + tag + "  =?" + charset + "?" + encoding +
                   "?" + text + "?=" + rest;
        }
    }
    return tag + " " + s;
}

}  // namespace korvex
