/*
 * Parses JSON text into JsonValue trees by recursive descent, and provides typed accessors that
 * throw ccException on missing members or wrong kinds. JsonParser keeps one offset into the text.
 * Each of its methods consumes one token and leaves the offset just after it, and every failure
 * message names that offset. ReadJsonFile loads a whole file and hands the text to ParseJson.
 */
#include "support/TestJson.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/ccException.h"

namespace korvex::test {
namespace {

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : text_(text) {}

    // Parses one value and then allows only whitespace after it, so "1 2" fails with trailing
    // data.
    JsonValue Document() {
        JsonValue v = Value();
        SkipSpace();
        if (pos_ != text_.size()) Fail("trailing data");
        return v;
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        throw ccException("JSON: " + std::string(what) + " at offset " + std::to_string(pos_));
    }

    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\t'))
            ++pos_;
    }

    // Skips whitespace before looking, so callers never see spaces; reaching the end of the text
    // fails.
    char Peek() {
        SkipSpace();
        if (pos_ >= text_.size()) Fail("unexpected end");
        return text_[pos_];
    }

    void Expect(std::string_view word) {
        // substr stops at the end of the text, so a truncated "tru" compares unequal and fails.
        if (text_.substr(pos_, word.size()) != word) Fail("unexpected token");
        pos_ += word.size();
    }

    // The first character decides the kind. Any other character is tried as a number, which fails
    // if strtod reads nothing. null keeps the default Null kind.
    JsonValue Value() {
        JsonValue v;
        switch (Peek()) {
        case '{': v.kind = JsonValue::Kind::Object; ObjectBody(v); break;
        case '[': v.kind = JsonValue::Kind::Array; ArrayBody(v); break;
        case '"': v.kind = JsonValue::Kind::String; v.string = String(); break;
        case 't': Expect("true"); v.kind = JsonValue::Kind::Bool; v.boolean = true; break;
        case 'f': Expect("false"); v.kind = JsonValue::Kind::Bool; break;
        case 'n': Expect("null"); break;
        default: v.kind = JsonValue::Kind::Number; v.number = Number(); break;
        }
        return v;
    }

    void ObjectBody(JsonValue& v) {
        // Steps past the '{' that Peek found; an empty object ends here.
        ++pos_;
        if (Peek() == '}') { ++pos_; return; }
        for (;;) {
            if (Peek() != '"') Fail("member name expected");
            std::string key = String();
            if (Peek() != ':') Fail("':' expected");
            ++pos_;
            // Repeated keys are all kept in order, and Find returns the first of them.
            v.object.emplace_back(std::move(key), Value());
            // Reads the separator after each member: '}' ends the object, ',' loops to the next
            // name.
            char c = Peek();
            ++pos_;
            if (c == '}') return;
            if (c != ',') Fail("',' or '}' expected");
        }
    }

    void ArrayBody(JsonValue& v) {
        ++pos_;
        if (Peek() == ']') { ++pos_; return; }
        for (;;) {
            v.array.push_back(Value());
            char c = Peek();
            ++pos_;
            if (c == ']') return;
            if (c != ',') Fail("',' or ']' expected");
        }
    }

    // strtod runs on a copy of at most 64 characters so it gets a terminated string; pos_ then
    // advances by as many characters as it consumed.
    double Number() {
        const std::string rest(text_.substr(pos_, 64));
        char* end = nullptr;
        double d = std::strtod(rest.c_str(), &end);
        if (end == rest.c_str()) Fail("value expected");
        pos_ += static_cast<size_t>(end - rest.c_str());
        return d;
    }

    // Reads exactly four hex digits, most significant first; for example, "00e9" gives 0xE9.
    unsigned Hex4() {
        if (pos_ + 4 > text_.size()) Fail("short \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else Fail("bad \\u escape");
        }
        return v;
    }

    // Encodes a code point as 1 to 4 UTF-8 bytes. For example, 0xE9 is below 0x800 and becomes
    // 0xC3 0xA9.
    static void AppendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    std::string String() {
        // Called with pos_ on the opening quote. Unescaped bytes, including raw UTF-8, are copied
        // as they are.
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) Fail("unterminated string");
            char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') { out += c; continue; }
            if (pos_ >= text_.size()) Fail("unterminated escape");
            char e = text_[pos_++];
            switch (e) {
            case '"': case '\\': case '/': out += e; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = Hex4();
                // a character beyond the BMP arrives as a surrogate pair
                if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                    pos_ += 2;
                    unsigned low = Hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                AppendUtf8(out, cp);
                break;
            }
            default: Fail("bad escape");
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

// Scans object members linearly in file order. On a non-object the member list is empty, so the
// result is nullptr.
const JsonValue* JsonValue::Find(std::string_view key) const {
    for (const auto& [name, value] : object)
        if (name == key) return &value;
    return nullptr;
}

const JsonValue& JsonValue::At(std::string_view key) const {
    const JsonValue* v = Find(key);
    if (!v) throw ccException("JSON: member '" + std::string(key) + "' missing");
    return *v;
}

std::string JsonValue::Str() const {
    // Null maps to "" so optional string members written as null read as empty.
    if (kind == Kind::Null) return {};
    if (kind != Kind::String) throw ccException("JSON: string expected");
    return string;
}

long long JsonValue::Int() const {
    if (kind != Kind::Number) throw ccException("JSON: number expected");
    // The cast truncates toward zero, so 3.9 becomes 3.
    return static_cast<long long>(number);
}

JsonValue ParseJson(std::string_view text) {
    return JsonParser(text).Document();
}

JsonValue ReadJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ccException(errnoText("open", path));
    std::ostringstream buf;
    buf << in.rdbuf();
    return ParseJson(buf.str());
}

}  // namespace korvex::test
