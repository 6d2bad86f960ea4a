#pragma once
// Base64 (RFC 4648 alphabet, "=" padding), for credentials in protocol headers.
#include <string>
#include <string_view>

namespace korvex {

// bytes encoded on one line, without a line end.
std::string Base64Encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_") without padding (RFC 4648 section 5).
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace korvex
