#pragma once
// A small JSON reader for the files the test helpers write (sink records,
// mailbox manifests). Test support only: the product reads no JSON.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::test {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;                                      // UTF-8
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> object;   // in file order

    // The member named key, or nullptr when absent or this is no object.
    const JsonValue* Find(std::string_view key) const;
    // The member named key; throws ccException when it is missing.
    const JsonValue& At(std::string_view key) const;
    // The string value, "" for null; throws ccException for other kinds.
    std::string Str() const;
    // The number as an integer; throws ccException for other kinds.
    long long Int() const;
};

// Parses one JSON document. Throws ccException naming the offset of the
// first malformed byte.
JsonValue ParseJson(std::string_view text);

// Reads and parses a whole file; throws ccException when unreadable/malformed.
JsonValue ReadJsonFile(const std::string& path);

}  // namespace korvex::test
