// The classification of the local server's SMTP replies and the extensions of its EHLO reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/deliver/DeliveryReplyRules.h"
#include "net/smtp/EhloExtensions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    FinalReplyClassName(ClassifyFinalReply(reply));
    IsUnknownRecipientReply(reply);
    IsSenderPolicyRefusal(reply);
    IsPositiveCompletion(reply);
    EhloKeywords(reply);
    return 0;
}
