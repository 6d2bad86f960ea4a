/*
 * Encodes bytes as standard Base64 with OpenSSL's EVP_EncodeBlock, and builds the URL-safe form by
 * rewriting that output.
 */
#include "base/Base64.h"

#include <openssl/evp.h>

namespace korvex {

std::string Base64Encode(std::string_view bytes) {
    // The +1 holds the NUL that EVP_EncodeBlock writes after the text: 5 input bytes get room for
    // 9, and the string is then resized to the returned 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
    std::string out = Base64Encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

}  // namespace korvex
