#include "message/header/RecipientFilter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "log/LogWriter.h"

namespace korvex {
namespace {

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeFree>;

// One compiled pattern per setting slot (start, end): recompiled only when the
// setting's text changes. A failed compile is remembered so that it is logged once.
struct CompiledPattern {
    std::string text;
    bool compiled = false;
    CodePtr code;  // null when the text does not compile
};

std::mutex& cacheLock() {  // guards the two slots: the relay thread parses too
    static std::mutex lock;
    return lock;
}

CompiledPattern& slot(int index) {
    static CompiledPattern slots[2];
    return slots[index];
}

pcre2_code* compiledFor(int index, const std::string& pattern) {
    CompiledPattern& entry = slot(index);
    if (entry.compiled && entry.text == pattern) return entry.code.get();
    entry.text = pattern;
    entry.compiled = true;
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Case-insensitive matching instead of lower-casing the pattern, which
    // would turn escapes such as \S or \D into their opposites.
    entry.code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error,
                                   &offset, nullptr));
    if (!entry.code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        LogLine("Recipient filter pattern \"" + pattern + "\" is not valid at offset " +
                std::to_string(offset) + ": " + reinterpret_cast<const char*>(message) +
                " - the filter is not applied");
    }
    return entry.code.get();
}

std::string removeMatches(pcre2_code* code, const std::string& value) {
    std::string out(value.size() + 1, '\0');
    for (int round = 0; round < 2; ++round) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(
            code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0,
            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
            reinterpret_cast<PCRE2_SPTR>(""), 0, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) return value;  // a match error filters nothing
        out.assign(length + 1, '\0');
    }
    return value;
}

}  // namespace

std::string FilterRecipient(std::string_view value, bool startOn, const std::string& startPattern,
                            bool endOn, const std::string& endPattern) {
    std::string result(value);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!startOn && !endOn) return result;
    std::lock_guard lock(cacheLock());
    if (startOn)
        if (pcre2_code* code = compiledFor(0, startPattern)) result = removeMatches(code, result);
    if (endOn)
        if (pcre2_code* code = compiledFor(1, endPattern)) result = removeMatches(code, result);
    return result;
}

}  // namespace korvex
