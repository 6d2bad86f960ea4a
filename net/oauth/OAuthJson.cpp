/*
 * Turns the JSON text of token answers and device authorisation answers into OAuthTokenReply and
 * DeviceAuthorization. parseObject guards size, nesting and syntax and requires a top-level
 * object. textMember and secondsMember then read single members leniently, giving empty text or 0
 * for anything missing or of the wrong type. The two public parsers decide which members must be
 * present.
 */
#include "net/oauth/OAuthJson.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/ccException.h"

namespace korvex {
namespace {

using Json = nlohmann::json;

// Token answers are flat; a deeper document is no answer of ours.
constexpr int kMaxDepth = 4;

Json parseObject(std::string_view text, const char* what) {
    if (text.size() > kMaxOAuthAnswer) throw ccException(std::string(what) + ": answer too long");
    bool tooDeep = false;
    // Once the depth limit is passed the flag stays set and every later event is rejected, so
    // parsing gives up as soon as the document goes too deep.
    const Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) tooDeep = true;
        return !tooDeep;
    };
    // With exceptions off, malformed text gives a discarded value instead of throwing; that case
    // is refused just below.
    Json document = Json::parse(text.begin(), text.end(), limit, false);
    if (tooDeep || document.is_discarded() || !document.is_object())
        throw ccException(std::string(what) + ": answer is not a JSON object");
    return document;
}

std::string textMember(const Json& document, const char* name) {
    const auto found = document.find(name);
    // A number or an object where text is expected reads as empty, the same as a missing member.
    if (found == document.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// A count of seconds, as a number or as a string of digits; 0 when absent or
// not a plausible count.
long long secondsMember(const Json& document, const char* name) {
    // This is ten years in seconds, 315,360,000; larger values are treated as absent.
    constexpr long long kMaxSeconds = 10LL * 365 * 24 * 3600;
    const auto found = document.find(name);
    if (found == document.end()) return 0;
    long long seconds = 0;
    if (found->is_number_integer() || found->is_number_unsigned()) {
        // Beyond kMaxSeconds is no lifetime; it must not wrap into a negative one.
        seconds = found->is_number_unsigned() ? (found->get<uint64_t>() > kMaxSeconds ? 0 : static_cast<long long>(found->get<uint64_t>()))
                                              : found->get<long long>();
    } else if (found->is_number_float()) {
        const double value = found->get<double>();
        // Fractions are truncated, so 3599.9 gives 3599; zero, negative values and NaN give 0.
        seconds = value > 0 && value < kMaxSeconds ? static_cast<long long>(value) : 0;
    } else if (found->is_string()) {
        const std::string text = found->get<std::string>();
        char* end = nullptr;
        // strtoll skips leading white space and saturates on overflow. "3599" gives 3599, "3599s"
        // and "" give 0 through the check below, and an overflowed value fails the range test at
        // the end.
        seconds = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0') seconds = 0;
    }
    // Negative results from any branch, such as "-5", end here as 0.
    return seconds < 0 || seconds > kMaxSeconds ? 0 : seconds;
}

}  // namespace

OAuthTokenReply ParseTokenReply(std::string_view json) {
    const Json document = parseObject(json, "token endpoint");
    OAuthTokenReply reply;
    reply.accessToken = textMember(document, "access_token");
    reply.refreshToken = textMember(document, "refresh_token");
    reply.tokenType = textMember(document, "token_type");
    reply.expiresIn = secondsMember(document, "expires_in");
    reply.error = textMember(document, "error");
    reply.errorDescription = textMember(document, "error_description");
    // A reply may carry both a token and an error; it is refused only when both are empty.
    if (reply.accessToken.empty() && reply.error.empty())
        throw ccException("token endpoint: answer has neither access_token nor error");
    return reply;
}

DeviceAuthorization ParseDeviceAuthorization(std::string_view json) {
    const Json document = parseObject(json, "device authorization endpoint");
    DeviceAuthorization device;
    device.deviceCode = textMember(document, "device_code");
    device.userCode = textMember(document, "user_code");
    device.verificationUri = textMember(document, "verification_uri");
    // "verification_url" is read only when the standard member is absent or is not text.
    if (device.verificationUri.empty()) device.verificationUri = textMember(document, "verification_url");
    device.verificationUriComplete = textMember(document, "verification_uri_complete");
    device.expiresIn = secondsMember(document, "expires_in");
    device.interval = secondsMember(document, "interval");
    // The "error" member explains the refusal only when a required member is missing; when all
    // three are present it is ignored.
    if (device.deviceCode.empty() || device.userCode.empty() || device.verificationUri.empty()) {
        const std::string error = textMember(document, "error");
        throw ccException("device authorization endpoint: " +
                          (error.empty() ? std::string("answer lacks device_code, user_code or verification_uri") : error));
    }
    return device;
}

}  // namespace korvex
