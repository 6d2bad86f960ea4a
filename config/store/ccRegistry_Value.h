#pragma once
// One settings value in memory: name, type code and data bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// Value type codes, as stored.
inline constexpr uint32_t REG_NONE_TYPE = 0;
inline constexpr uint32_t REG_SZ_TYPE = 1;
inline constexpr uint32_t REG_BINARY_TYPE = 3;
inline constexpr uint32_t REG_DWORD_TYPE = 4;

class ccRegistry_Value {
public:
    // name only: type 0, no data.
    explicit ccRegistry_Value(std::string name);
    // bytes with a type; a text (type 1) gets a zero byte appended and counted.
    ccRegistry_Value(std::string name, const void* bytes, uint32_t length, uint32_t type);
    // bytes as binary (type 3).
    ccRegistry_Value(std::string name, const void* bytes, uint32_t length);
    // a 32-bit number (type 4), four bytes little-endian.
    ccRegistry_Value(std::string name, uint32_t number);
    ccRegistry_Value(std::string name, int32_t number) : ccRegistry_Value(std::move(name), static_cast<uint32_t>(number)) {}
    // 16- and 8-bit numbers are kept as binary (type 3) of two and one bytes.
    ccRegistry_Value(std::string name, uint16_t number);
    ccRegistry_Value(std::string name, uint8_t number);
    // a text (type 1); the zero byte is kept in data but not counted in size.
    ccRegistry_Value(std::string name, const char* text);
    ccRegistry_Value(std::string name, const std::string& text) : ccRegistry_Value(std::move(name), text.c_str()) {}
    virtual ~ccRegistry_Value() = default;

    // A value as read from the store: size is the stored length; a text gets a
    // terminating zero beyond size.
    static ccRegistry_Value FromStored(std::string name, uint32_t type, std::vector<uint8_t> stored);

    // The text when the type is 1 (up to the first zero byte), otherwise none.
    std::optional<std::string> Text() const;
    // The first four data bytes as a little-endian number, whatever the type;
    // missing high bytes of a shorter value count as 0.
    uint32_t Number() const;
    // The bytes that a write stores: the first `size` bytes of data.
    std::vector<uint8_t> StoredBytes() const;

    std::string name;
    std::vector<uint8_t> data;
    uint32_t size = 0;
    uint32_t type = REG_NONE_TYPE;
};

}  // namespace korvex
