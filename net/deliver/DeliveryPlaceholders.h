#pragma once
// The fixed addresses of the delivery, kept in one place.
#include <string>

namespace korvex {

// Envelope sender and "From" of a message that has no sender
// (React_on_Exchange_Err3 = 0).
inline constexpr const char* kNoSenderPlaceholder = "unknown-sender@korvex.invalid";

// The second MAIL FROM after a refused sender: deliberately of malformed
// form (no dot in the domain), which local servers that insist on a
// resolvable sender domain still take from an internal client.
inline constexpr const char* kMalformedSenderPlaceholder = "unknown-sender@unknown";

// Subject text that marks a voicemail notice of the telephone system.
inline constexpr const char* kVoicemailSubjectMark = "VOICE-Message";

// The domain of voicemail recipients: the part after the last "@" of
// unknown_user_string, lower-cased and trimmed; "" when it has none.
std::string VoicemailDomain(const std::string& unknownUserString);

}  // namespace korvex
