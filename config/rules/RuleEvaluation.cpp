/*
 * Decides whether a distribution rule fires for one message. DecideRule passes each condition to
 * EvaluateCondition, whose searched either matches the view's texts or reads the message file
 * through headerContains or textContains, always as a case-insensitive substring search. A file
 * that cannot be opened, sized or read raises ccException, which DecideRule catches and turns into
 * a decision that does not fire.
 */
#include "config/rules/RuleEvaluation.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/Strings.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"

namespace korvex {
namespace {

// Header lines longer than this are cut before their Content-Type is looked at.
constexpr size_t kMaxHeaderLine = 5000;

// The parameter comes already lowered from searched, so only the text is lowered here; an empty
// parameter is found in any text.
bool contains(std::string_view text, const std::string& lowerParameter) {
    return LowerCase(text).find(lowerParameter) != std::string::npos;
}

// Opens the message file; 207 when it cannot be.
std::ifstream openMessage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ccException(CatalogueText(Text::MessageFileOpenFailed, path));
    return in;
}

// The next line without its CR LF; false at the end of the file.
bool nextLine(std::ifstream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool headerContains(const std::string& path, const std::string& parameter) {
    std::ifstream in = openMessage(path);
    // Ends at the first empty line, the end of the header; folded continuation lines are searched
    // one by one, so a parameter that spans a fold is not found.
    for (std::string line; nextLine(in, line) && !line.empty();)
        if (contains(line, parameter)) return true;
    if (in.bad()) throw ccException(CatalogueText(Text::MessageFileOpenFailed, path));
    return false;
}

// The boundary a Content-Type line declares: after "boundary=" and its
// opening quote, up to the closing quote.
std::string declaredBoundary(const std::string& line) {
    // For example 'multipart/mixed; boundary="b1x"' and 'boundary=b1x; charset=x' both give b1x;
    // without a closing quote or separator the rest of the line is taken, as substr clamps the
    // npos-based length.
    const size_t at = LowerCase(line).find("boundary=");
    if (at == std::string::npos) return {};
    size_t from = at + 9;
    if (from < line.size() && line[from] == '"') {
        ++from;
        return line.substr(from, line.find('"', from) - from);
    }
    return Trimmed(line.substr(from, line.find_first_of("; \t", from) - from));
}

// Searches the text lines: not the message header, not part headers, not
// the lines between a nested boundary's declaration and its first use.
bool textContains(const RuleMessageView& message, const std::string& parameter) {
    std::ifstream in = openMessage(message.filePath);
    // Copied because boundaries declared inside the file are appended while reading.
    std::vector<std::string> boundaries = message.boundaries;
    const auto hasBoundary = [&](const std::string& line) {
        return std::any_of(boundaries.begin(), boundaries.end(),
                           [&](const std::string& b) { return line.find(b) != std::string::npos; });
    };
    std::string line;
    while (nextLine(in, line) && !line.empty()) {
    }
    bool inPartHeader = false;
    bool inContentType = false;
    bool skipping = false;
    while (nextLine(in, line)) {
        if (inPartHeader && !line.empty()) {
            if (line.size() > kMaxHeaderLine) line.resize(kMaxHeaderLine);
            // Only a line starting a new header field resets inContentType; a continuation line
            // starting with a space or tab keeps it, so a boundary= folded onto the next line is
            // still found.
            if (line[0] != ' ' && line[0] != '\t') inContentType = LowerCase(line).rfind("content-type:", 0) == 0;
            // Checked before the boundary test: the declaring line names the
            // boundary itself, and the header parser already knows it.
            const std::string boundary = inContentType ? declaredBoundary(line) : std::string();
            // Boundaries of three characters or fewer are ignored; skipping lasts until the next
            // line that holds any known boundary.
            if (boundary.size() > 3) {
                boundaries.push_back(boundary);
                skipping = true;
                continue;
            }
        }
        // A boundary anywhere in the line counts, and that line is not searched; with no known
        // boundaries every body line is searched.
        if (hasBoundary(line)) {
            inPartHeader = true;
            inContentType = false;
            skipping = false;
            continue;
        }
        if (inPartHeader) {
            inPartHeader = !line.empty();
            continue;
        }
        if (!skipping && contains(line, parameter)) return true;
    }
    if (in.bad()) throw ccException(CatalogueText(Text::MessageFileOpenFailed, message.filePath));
    return false;
}

long long fileSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw ccException(CatalogueText(Text::MessageFileOpenFailed, path));
    return static_cast<long long>(info.st_size);
}

bool searched(const DisRuleIF& condition, const RuleMessageView& message) {
    const std::string parameter = LowerCase(condition.IF_Parameter);
    switch (condition.IFtype) {
        case IfRecipient: return contains(message.envelopeText, parameter);
        case IfSender: return contains(message.sender, parameter);
        case IfSubject: return contains(message.subject, parameter);
        case IfAttachment: return contains(message.attachmentNames, parameter);
        case IfText:
            // Computed in long long so a 32-bit limit times 1024 cannot wrap; with a limit of 100,
            // a file of 102400 bytes or more counts as no match, which Invert then turns into
            // true.
            if (condition.CheckTextIfSmaller &&
                fileSize(message.filePath) >= static_cast<long long>(condition.CheckTextIfSmallerThan) * 1024)
                return false;
            return textContains(message, parameter);
        case IfHeader: return headerContains(message.filePath, parameter);
        default: return false;
    }
}

std::string actionText(const DisRule& rule) {
    switch (rule.THEN) {
        case ThenRedirect:
            return FormatText("Regel '%s' bewirkte eine Umleitung der Email an %s.", rule.Name, rule.THEN_Parameter);
        case ThenCopy:
            return FormatText("Regel '%s' bewirkte das Senden einer Kopie der Email an %s.", rule.Name,
                              rule.THEN_Parameter);
        case ThenDelete: return FormatText("Regel '%s' bewirkte die Löschung der Email.", rule.Name);
        // An unknown THEN gives an empty text, while DecideRule still reports the rule as fired
        // with that action.
        default: return {};
    }
}

}  // namespace

const char* DisRuleIFtypeWord(uint32_t type) {
    static constexpr const char* kWords[] = {"TO", "FROM", "SUBJECT", "FILENAME", "text", "mail header"};
    return type < std::size(kWords) ? kWords[type] : "?";
}

bool EvaluateCondition(const DisRuleIF& condition, const RuleMessageView& message) {
    // != acts as exclusive or: an inverted condition holds exactly when the search fails.
    return searched(condition, message) != condition.Invert;
}

RuleDecision DecideRule(const DisRule& rule, const RuleMessageView& message) {
    const bool all = rule.connected_by == 1;
    // The seed is true for AND and false for OR; with AND, conditions true then false give true &&
    // true && false = false.
    bool result = all;
    for (const DisRuleIF& condition : rule.conditions) {
        bool holds = false;
        try {
            holds = EvaluateCondition(condition, message);
        } catch (const ccException& error) {
            LogLine(FormatText("Regel '%s' nicht angewendet: %s", rule.Name, error.Text()));
            // A default RuleDecision does not fire, even when earlier conditions of an OR rule
            // already held.
            return {};
        }
        result = all ? result && holds : result || holds;
    }
    RuleDecision decision;
    if (!result) return decision;
    decision.fired = true;
    decision.stop = rule.Stop_Rule_Processing_here;
    decision.action = rule.THEN;
    decision.parameter = rule.THEN_Parameter;
    decision.logText = actionText(rule);
    return decision;
}

}  // namespace korvex
