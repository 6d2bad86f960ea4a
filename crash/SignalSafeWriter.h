#pragma once
// Text output for the crash path: formats into a fixed buffer and writes with
// write(2) only. No allocation, no locks, no stdio: everything here may run
// inside a signal handler after the heap has been corrupted.
#include <cstddef>
#include <cstdint>

namespace korvex {

class SignalSafeWriter {
public:
    explicit SignalSafeWriter(int fd) : fd_(fd) {}
    ~SignalSafeWriter() { Flush(); }
    SignalSafeWriter(const SignalSafeWriter&) = delete;
    SignalSafeWriter& operator=(const SignalSafeWriter&) = delete;

    SignalSafeWriter& Text(const char* text);
    SignalSafeWriter& Bytes(const char* bytes, size_t length);
    SignalSafeWriter& Decimal(int64_t value, int width = 0, char fill = ' ');
    // "0x" and width hexadecimal digits (more when the value needs them).
    SignalSafeWriter& Hex(uint64_t value, int width = 16);
    // YYYY-MM-DD hh:mm:ss UTC of a time in seconds since 1970.
    SignalSafeWriter& UtcTime(int64_t seconds);
    void Flush();

private:
    int fd_;
    char buffer_[512];
    size_t used_ = 0;
};

}  // namespace korvex
