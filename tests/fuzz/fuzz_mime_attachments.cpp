// The MIME decoder that feeds the virus scanners: any mail, any nesting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filter/virus/MimeAttachments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    DecodeLimits limits;
    limits.maxDepth = 8;
    limits.maxParts = 64;
    const DecodedMail mail = DecodeAttachments(std::string_view(reinterpret_cast<const char*>(data), size), limits);
    if (mail.refusal.empty() && mail.parts.size() > limits.maxParts) __builtin_trap();
    for (const auto& part : mail.parts)
        if (part.name.empty() || part.data.empty()) __builtin_trap();  // unnamed parts are numbered, empty ones left out
    return 0;
}
