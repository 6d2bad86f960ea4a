/*
 * Implements the byte coding of the queue files. The writer appends little-endian values to a
 * growing string, and the reader consumes them from the front of a view. Every fixed-size value
 * passes through raw, so the byte order is decided in one place on each side.
 */
#include "message/queue/QueueFileCodec.h"

#include "base/ccException.h"

namespace korvex {

void QueueFileWriter::raw(uint64_t value, int size) {
    // The least significant byte comes first: 0x01020304 written in 4 bytes becomes 04 03 02 01.
    for (int i = 0; i < size; ++i) bytes_ += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void QueueFileWriter::Int32(int32_t value) { raw(static_cast<uint32_t>(value), 4); }
void QueueFileWriter::Bool(bool value) { raw(value ? 1 : 0, 1); }
void QueueFileWriter::Time(std::time_t value) { raw(static_cast<uint64_t>(static_cast<int64_t>(value)), 8); }

void QueueFileWriter::String(std::string_view text) {
    const size_t n = text.size();
    // The value 0xFF is the escape, so a length of 255 takes the 16-bit form. For example, 300
    // characters are written as FF 2C 01 followed by the text. Lengths of 0xFFFE and above take
    // the 32-bit form behind FF FF FF.
    if (n < 0xFF) {
        raw(n, 1);
    } else if (n < 0xFFFE) {
        raw(0xFF, 1);
        raw(n, 2);
    } else {
        raw(0xFF, 1);
        raw(0xFFFF, 2);
        raw(n, 4);
    }
    bytes_.append(text);
}

uint64_t QueueFileReader::raw(int size) {
    // The check comes before any byte is read, so a value cut short consumes nothing.
    if (bytes_.size() < static_cast<size_t>(size)) throw ccException("archive: file ends inside a value");
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    bytes_.remove_prefix(static_cast<size_t>(size));
    return value;
}

int32_t QueueFileReader::Int32() { return static_cast<int32_t>(static_cast<uint32_t>(raw(4))); }
bool QueueFileReader::Bool() { return raw(1) != 0; }
std::time_t QueueFileReader::Time() { return static_cast<std::time_t>(static_cast<int64_t>(raw(8))); }

std::string QueueFileReader::String() {
    // A string whose prefix was read but whose body is missing puts the reader back here before
    // the error is rethrown.
    const std::string_view start = bytes_;
    try {
        uint64_t n = raw(1);
        if (n == 0xFF) {
            n = raw(2);
            // 0xFFFE marks a wide string, which these files never hold.
            if (n == 0xFFFE) throw ccException("archive: unexpected wide string");
            if (n == 0xFFFF) n = raw(4);
        }
        // A length larger than what remains fails here, before any text is built.
        if (bytes_.size() < n) throw ccException("archive: file ends inside a string");
        std::string text(bytes_.substr(0, n));
        bytes_.remove_prefix(n);
        return text;
    } catch (...) {
        bytes_ = start;
        throw;
    }
}

}  // namespace korvex
