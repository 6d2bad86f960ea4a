// The classification of the local server's SMTP replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/deliver/DeliveryReplyRules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    FinalReplyClassName(ClassifyFinalReply(reply));
    IsUnknownRecipientReply(reply);
    IsSenderPolicyRefusal(reply);
    IsPositiveCompletion(reply);
    return 0;
}
