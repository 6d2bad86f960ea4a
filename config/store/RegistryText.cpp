/*
 * Converts between the store and text in the registry editor format. Export walks depth-first from
 * one key, writing each key line, its values in name order and a blank line, then recursing into
 * its subkeys in sorted order. Import joins backslash-continued hex lines into logical lines
 * tagged with their first physical line number, then checks the header. It applies every key and
 * value line inside one store Transaction, so a ParseError or a store exception rolls back all
 * changes and is reported with that line number.
 */
#include "config/store/RegistryText.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "config/store/RegistryStore.h"
#include "config/store/ccRegistry_Value.h"
#include "base/ccException.h"

namespace korvex {
namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Only a backslash and a quote are escaped: a\b"c becomes "a\\b\"c". readQuoted undoes
        // this by taking any character after a backslash literally.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string hexBytes(const std::vector<uint8_t>& data) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < data.size(); ++i) {
        // Each byte becomes two lowercase digits, and bytes are joined by commas without spaces:
        // {0x01, 0xab} gives "01,ab". The buffer holds two digits and the terminator.
        std::snprintf(byte, sizeof byte, "%02x", data[i]);
        if (i) out += ',';
        out += byte;
    }
    return out;
}

std::string valueLine(const StoredValue& value) {
    std::string line = value.name.empty() ? "@" : quoted(value.name);
    line += '=';
    const ccRegistry_Value v = ccRegistry_Value::FromStored(value.name, value.type, value.data);
    const auto text = v.Text();
    // A text with an embedded zero byte or a line break would not survive the
    // quoted form (a line break ends the value line): such a text goes as hex(1).
    if (value.type == REG_SZ_TYPE && text && text->size() == value.data.size() &&
        text->find_first_of("\r\n") == std::string::npos) {
        line += quoted(*text);
    } else if (value.type == REG_DWORD_TYPE && value.data.size() == 4) {
        char number[16];
        // Always eight hex digits: 25 gives dword:00000019.
        std::snprintf(number, sizeof number, "dword:%08x", v.Number());
        line += number;
    } else if (value.type == REG_BINARY_TYPE) {
        line += "hex:" + hexBytes(value.data);
    } else {
        line += "hex(" + std::to_string(value.type) + "):" + hexBytes(value.data);
    }
    return line;
}

void exportKey(RegistryStore& store, const std::string& path, std::string& out) {
    out += "[" + path + "]\n";
    for (const auto& value : store.Values(path)) out += valueLine(value) + "\n";
    out += "\n";
    // Child paths are built from the stored names, and recursion goes one level per key depth.
    for (const auto& child : store.SubKeys(path)) exportKey(store, path + "\\" + child, out);
}

// ---- import ----

struct ParseError {
    std::string reason;
};

// Reads a quoted string starting at text[pos] == '"'; pos ends after the quote.
std::string readQuoted(const std::string& text, size_t& pos) {
    std::string out;
    // ++pos skips the opening quote. A backslash as the final character breaks out to the throw,
    // just as a missing closing quote does.
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c == '\\') {
            if (++pos >= text.size()) break;
            out += text[pos];
            continue;
        }
        out += c;
    }
    throw ParseError{"unterminated quoted string"};
}

std::vector<uint8_t> parseHex(const std::string& text) {
    std::vector<uint8_t> bytes;
    std::stringstream in(text);
    // Items are split on commas. A trailing comma ends the list without an extra byte, because the
    // final getline extracts nothing and stops the loop.
    for (std::string item; std::getline(in, item, ',');) {
        size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
        if (a == std::string::npos) {
            // An item of only blanks is accepted solely as the whole list, as in "hex:" or "hex:
            // ". A gap such as "01,,02" throws.
            if (in.eof() && bytes.empty()) break;  // "hex:" with no bytes
            throw ParseError{"empty byte in hex list"};
        }
        item = item.substr(a, b - a + 1);
        // One or two hex digits per item, so stoul cannot fail and the value is at most 255.
        if (item.size() > 2 || item.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw ParseError{"bad hex byte '" + item + "'"};
        bytes.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
    }
    return bytes;
}

struct ParsedValue {
    std::string name;
    bool remove = false;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

ParsedValue parseValueLine(const std::string& line) {
    ParsedValue value;
    size_t pos = 0;
    // The caller has already checked that the line is non-empty and starts with '@' or '"'. '@' is
    // the value with an empty name, which is how export writes it.
    if (line[0] == '@') {
        pos = 1;
    } else {
        value.name = readQuoted(line, pos);
    }
    if (pos >= line.size() || line[pos] != '=') throw ParseError{"expected '=' after the value name"};
    const std::string data = line.substr(pos + 1);
    if (data == "-") {
        value.remove = true;
    } else if (!data.empty() && data[0] == '"') {
        size_t at = 0;
        const std::string text = readQuoted(data, at);
        if (at != data.size()) throw ParseError{"text after the closing quote"};
        value.type = REG_SZ_TYPE;
        value.data.assign(text.begin(), text.end());
    } else if (data.rfind("dword:", 0) == 0) {
        const std::string digits = data.substr(6);
        // At most eight hex digits fit uint32 and keep stoul from failing: dword:00000019 gives
        // 25.
        if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw ParseError{"bad dword '" + digits + "'"};
        const uint32_t number = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
        value.type = REG_DWORD_TYPE;
        // The bytes come from ccRegistry_Value, so a DWORD imported here has the same layout as
        // one written through a key.
        value.data = ccRegistry_Value("", number).StoredBytes();
    } else if (data.rfind("hex:", 0) == 0) {
        value.type = REG_BINARY_TYPE;
        value.data = parseHex(data.substr(4));
    } else if (data.rfind("hex(", 0) == 0) {
        // "hex(7):41,00" gives type 7 and the bytes {0x41, 0x00}. The type digits are read as hex.
        const size_t close = data.find("):");
        if (close == std::string::npos) throw ParseError{"bad hex(type): form"};
        const std::string type = data.substr(4, close - 4);
        if (type.empty() || type.size() > 8 || type.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            throw ParseError{"bad value type '" + type + "'"};
        value.type = static_cast<uint32_t>(std::stoul(type, nullptr, 16));
        value.data = parseHex(data.substr(close + 2));
    } else {
        throw ParseError{"unknown value form '" + data + "'"};
    }
    return value;
}

// Continuations apply only to lines containing "=hex", or to lines already being joined. A
// trailing backslash on any other line stays as text. For example, "\"b\"=hex:01,\" followed by "
// 02" becomes one line "\"b\"=hex:01,02", numbered as the first.
std::vector<std::pair<int, std::string>> logicalLines(const std::string& text) {
    std::vector<std::pair<int, std::string>> lines;
    std::stringstream in(text);
    int number = 0;
    std::string pending;
    int pendingStart = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Lines ending in CRLF lose the carriage return, so files from either line-ending
        // convention parse alike.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (pending.empty()) pendingStart = number;
        // hex lists continue on the next line after a trailing backslash
        const bool hexLine = !pending.empty() || line.find("=hex") != std::string::npos;
        if (hexLine && !line.empty() && line.back() == '\\') {
            line.pop_back();
            // The first piece keeps its leading blanks. Continuation pieces lose theirs, so
            // indented byte lists join without spaces.
            const size_t a = pending.empty() ? 0 : line.find_first_not_of(" \t");
            if (a != std::string::npos) pending += line.substr(a);
            continue;
        }
        if (!pending.empty()) {
            size_t a = line.find_first_not_of(" \t");
            pending += a == std::string::npos ? "" : line.substr(a);
            lines.emplace_back(pendingStart, pending);
            pending.clear();
            continue;
        }
        lines.emplace_back(number, line);
    }
    // Text that ends while a continuation is still pending still yields the joined line.
    if (!pending.empty()) lines.emplace_back(pendingStart, pending);
    return lines;
}

}  // namespace

std::string ExportRegistryText(RegistryStore& store, const std::string& path) {
    std::string out = std::string(kHeader) + "\n\n";
    const auto canonical = store.CanonicalPath(path);
    // An unknown path gives only the header and a blank line.
    if (canonical) exportKey(store, *canonical, out);
    return out;
}

void ImportRegistryText(RegistryStore& store, const std::string& original) {
    // The size is checked before the text is copied or split.
    if (original.size() > kMaxRegistryText)
        throw ccException("registry text of " + std::to_string(original.size()) + " bytes is longer than " +
                          std::to_string(kMaxRegistryText));
    std::string text = original;
    // These three bytes are the UTF-8 byte order mark.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    const auto lines = logicalLines(text);
    size_t first = 0;
    while (first < lines.size() && lines[first].second.find_first_not_of(" \t") == std::string::npos) ++first;
    if (first == lines.size() || lines[first].second != kHeader)
        throw ccException("line " + std::to_string(first < lines.size() ? lines[first].first : 1) +
                          ": expected \"" + kHeader + "\"");
    store.Transaction([&] {
        std::string currentKey;
        for (size_t i = first + 1; i < lines.size(); ++i) {
            const auto& [number, line] = lines[i];
            try {
                // The check for a blank line comes first, so line[0] is only read on a line that
                // has a character.
                if (line.find_first_not_of(" \t") == std::string::npos || line[0] == ';') continue;
                if (line[0] == '[') {
                    // "[]" passes here but leaves an empty path, which the HKEY_LOCAL_MACHINE
                    // check below refuses.
                    if (line.back() != ']') throw ParseError{"key line without closing ']'"};
                    std::string path = line.substr(1, line.size() - 2);
                    const bool remove = !path.empty() && path[0] == '-';
                    if (remove) path.erase(0, 1);
                    if (path.rfind("HKEY_LOCAL_MACHINE\\", 0) != 0 && path != "HKEY_LOCAL_MACHINE")
                        throw ParseError{"key outside HKEY_LOCAL_MACHINE: " + path};
                    // The backslash count is the depth below the root: "HKEY_LOCAL_MACHINE\A" has
                    // 1. A count of 32 or more is refused, so a path has at most 32 parts.
                    if (static_cast<size_t>(std::count(path.begin(), path.end(), '\\')) >= kMaxKeyDepth)
                        throw ParseError{"key deeper than " + std::to_string(kMaxKeyDepth) + " levels"};
                    if (remove) {
                        // Deleting a key that does not exist changes nothing. Clearing currentKey
                        // makes any value line that follows fail until a new key line appears.
                        store.DeleteKey(path);
                        currentKey.clear();
                    } else {
                        store.CreateKey(path);
                        currentKey = path;
                    }
                    continue;
                }
                if (line[0] != '"' && line[0] != '@') throw ParseError{"expected a key or a value"};
                if (currentKey.empty()) throw ParseError{"value before any key"};
                const ParsedValue value = parseValueLine(line);
                if (value.remove)
                    store.DeleteValue(currentKey, value.name);
                else
                    store.SetValue(currentKey, value.name, value.type, value.data);
            } catch (const ParseError& e) {
                // The rethrow leaves the lambda, so Transaction rolls back everything applied so
                // far.
                throw ccException("line " + std::to_string(number) + ": " + e.reason);
            } catch (const std::exception& e) {
                // Store errors, such as a ccException from CreateKey for an empty key name, get
                // the same line prefix.
                throw ccException("line " + std::to_string(number) + ": " + e.what());
            }
        }
    });
}

}  // namespace korvex
