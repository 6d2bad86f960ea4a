/*
 * Builds settings values in memory from numbers, texts or raw bytes and reads them back as text,
 * number or stored bytes. Every constructor sets data and size together. size is the number of
 * bytes a write stores, while data may hold one extra zero byte after a text. Text and Number read
 * no further than the smaller of size and data.size().
 */
#include "config/store/ccRegistry_Value.h"

#include <algorithm>
#include <cstring>

namespace korvex {

ccRegistry_Value::ccRegistry_Value(std::string name) : name(std::move(name)) {}

ccRegistry_Value::ccRegistry_Value(std::string name, const void* bytes, uint32_t length, uint32_t type)
    : name(std::move(name)), type(type) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    data.assign(p, p + length);
    // A text built from raw bytes gets its terminator counted in size, so "ab" with length 2
    // stores three bytes; the const char* constructor stores two.
    if (type == REG_SZ_TYPE) data.push_back(0);
    size = static_cast<uint32_t>(data.size());
}

ccRegistry_Value::ccRegistry_Value(std::string name, const void* bytes, uint32_t length)
    : ccRegistry_Value(std::move(name), bytes, length, REG_BINARY_TYPE) {}

ccRegistry_Value::ccRegistry_Value(std::string name, uint32_t number) : name(std::move(name)), type(REG_DWORD_TYPE) {
    // Little-endian: 0x01020304 gives data {04, 03, 02, 01}.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(number >> (8 * i)));
    size = 4;
}

ccRegistry_Value::ccRegistry_Value(std::string name, uint16_t number)
    : name(std::move(name)), type(REG_BINARY_TYPE) {
    data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
    size = 2;
}

ccRegistry_Value::ccRegistry_Value(std::string name, uint8_t number) : name(std::move(name)), type(REG_BINARY_TYPE) {
    data = {number};
    size = 1;
}

ccRegistry_Value::ccRegistry_Value(std::string name, const char* text) : name(std::move(name)), type(REG_SZ_TYPE) {
    const size_t length = std::strlen(text);
    data.assign(text, text + length + 1);
    size = static_cast<uint32_t>(length);  // the stored text carries no zero byte
}

ccRegistry_Value ccRegistry_Value::FromStored(std::string name, uint32_t type, std::vector<uint8_t> stored) {
    ccRegistry_Value value(std::move(name));
    value.type = type;
    value.size = static_cast<uint32_t>(stored.size());
    value.data = std::move(stored);
    if (type == REG_SZ_TYPE) value.data.push_back(0);  // readers may rely on the terminator
    return value;
}

std::optional<std::string> ccRegistry_Value::Text() const {
    if (type != REG_SZ_TYPE) return std::nullopt;
    const auto* begin = reinterpret_cast<const char*>(data.data());
    // strnlen stops at the first zero or at limit; data "ab\0x" with size 4 reads "ab".
    const size_t limit = std::min<size_t>(size, data.size());
    return std::string(begin, strnlen(begin, limit));
}

uint32_t ccRegistry_Value::Number() const {
    uint32_t number = 0;
    // At most four bytes count: a one-byte value 0x7F reads 0x7F, and a six-byte binary value
    // reads only its first four.
    const size_t limit = std::min<size_t>({size, data.size(), 4});
    for (size_t i = 0; i < limit; ++i) number |= static_cast<uint32_t>(data[i]) << (8 * i);
    return number;
}

std::vector<uint8_t> ccRegistry_Value::StoredBytes() const {
    return {data.begin(), data.begin() + std::min<size_t>(size, data.size())};
}

}  // namespace korvex
