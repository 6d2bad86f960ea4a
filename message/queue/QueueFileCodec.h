#pragma once
// The binary encoding of the work-queue files: little-endian 32-bit integers,
// one-byte booleans, 8-byte times (seconds since 1970) and strings with a
// length prefix of 1, 3 or 7 bytes (0xFF escapes to a 16-bit length, 0xFFFF
// to a 32-bit length) followed by the characters without terminator.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace korvex {

class QueueFileWriter {
public:
    void Int32(int32_t value);
    void Bool(bool value);
    void Time(std::time_t value);
    void String(std::string_view text);
    const std::string& Bytes() const { return bytes_; }

private:
    void raw(uint64_t value, int size);
    std::string bytes_;
};

class QueueFileReader {
public:
    explicit QueueFileReader(std::string_view bytes) : bytes_(bytes) {}
    // Each throws ccException when the input ends before the value does (a
    // file cut short); nothing is consumed then.
    int32_t Int32();
    bool Bool();
    std::time_t Time();
    std::string String();
    bool AtEnd() const { return bytes_.empty(); }

private:
    uint64_t raw(int size);
    std::string_view bytes_;
};

}  // namespace korvex
