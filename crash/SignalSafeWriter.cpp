/*
 * Formats text, decimal, hexadecimal and UTC-time output into the writer's 512-byte buffer and
 * passes it to write(2). Every formatter feeds Bytes, so Flush is the only place that writes, and
 * the destructor flushes what is left.
 */
#include "crash/SignalSafeWriter.h"

#include <unistd.h>

#include <cerrno>

namespace korvex {

SignalSafeWriter& SignalSafeWriter::Bytes(const char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // The buffer is flushed when full before the next byte goes in, so a call of any length
        // works: 600 bytes flush once at 512 and leave 88 buffered.
        if (used_ == sizeof buffer_) Flush();
        buffer_[used_++] = bytes[i];
    }
    return *this;
}

SignalSafeWriter& SignalSafeWriter::Text(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return Bytes(text, length);
}

SignalSafeWriter& SignalSafeWriter::Decimal(int64_t value, int width, char fill) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN from overflowing: 0 - 2^63 as uint64_t is
    // 2^63, printed as 9223372036854775808.
    uint64_t rest = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    // Digits are collected least significant first and written back in reverse; do-while makes
    // zero print as "0".
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative) digits[n++] = '-';
    // Width counts digits and sign together; a value longer than width is written in full.
    for (int pad = width - n; pad > 0; --pad) Bytes(&fill, 1);
    while (n > 0) Bytes(&digits[--n], 1);
    return *this;
}

SignalSafeWriter& SignalSafeWriter::Hex(uint64_t value, int width) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = kDigits[value & 0xf];
        value >>= 4;
    } while (value != 0);
    Text("0x");
    // Hex(0x1f, 4) gives "0x001f"; the default width of 16 gives addresses a fixed length.
    for (int pad = width - n; pad > 0; --pad) Bytes("0", 1);
    while (n > 0) Bytes(&digits[--n], 1);
    return *this;
}

SignalSafeWriter& SignalSafeWriter::UtcTime(int64_t seconds) {
    // civil date from days since 1970 (H. Hinnant's algorithm)
    const int64_t days = seconds / 86400;
    const int64_t secondOfDay = seconds % 86400;
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // Years are counted from March, so January and February belong to the next year: 86400 seconds
    // traces to dayOfYear 307, mp 10, month 1, day 2, year 1970, written as "1970-01-02 00:00:00
    // UTC".
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    Decimal(year, 4, '0').Text("-").Decimal(month, 2, '0').Text("-").Decimal(day, 2, '0').Text(" ");
    Decimal(secondOfDay / 3600, 2, '0').Text(":").Decimal(secondOfDay / 60 % 60, 2, '0').Text(":");
    return Decimal(secondOfDay % 60, 2, '0').Text(" UTC");
}

void SignalSafeWriter::Flush() {
    size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
        if (n < 0 && errno == EINTR) continue;
        // Any error other than EINTR, or a zero-byte write, drops the rest of the buffer; used_ is
        // still reset so later output goes out.
        if (n <= 0) break;  // nothing better to do on the crash path
        done += static_cast<size_t>(n);
    }
    used_ = 0;
}

}  // namespace korvex
