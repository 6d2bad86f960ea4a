#pragma once
// Faults for a test's child process to die of.
#include <cstdint>

namespace korvex::test {

// A write to address 16: SIGSEGV, a write fault at a known address.
inline void WriteToAddress16() {
    volatile uintptr_t address = 16;  // hidden from the compiler, which would see the fault coming
    *reinterpret_cast<volatile int*>(address) = 1;
}

}  // namespace korvex::test
