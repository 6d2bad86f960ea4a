/*
 * Converts password text to and from its stored form with three position-keyed character shifts,
 * and chooses the scheme when storing. Each character becomes a small code; the code of the key
 * character at the same position is added or subtracted, and the result becomes a character again.
 * The key position advances for every input character, whether that character is shifted or passed
 * through.
 */
#include "config/model/Scramble.h"

namespace korvex {
namespace {

constexpr std::string_view kAccountKey = "tbqlzvmxnrwpkdhsjycfgaqtbzlmvxnwrpkdshjcyfgqtablmzvx";
constexpr std::string_view kLegacyKey = "Qbvavqmk: ot tiwtyht ukkqw ewysd!";
constexpr int kAlphabet = 63;  // code 0 and the 62 digits and letters

// Digits 1..10, upper case 11..36, lower case 37..62; anything else its byte
// value plus 128 (bytes above 127 therefore land below 128).
int codeV2(char c) {
    if (c >= '0' && c <= '9') return c - '0' + 1;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
    if (c >= 'a' && c <= 'z') return c - 'a' + 37;
    return (static_cast<unsigned char>(c) + 128) % 256;
}

// The legacy scheme knew only digits and letters; everything else is 0.
int codeV1(char c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return alnum ? codeV2(c) : 0;
}

// Inverse of codeV2 for the codes that map back: 1..62 give digits and letters, 129..255 give
// bytes 1..127 back, 63 gives '{', and 0 and 64..128 become a blank.
char charV2(int code) {
    if (code == 0) return ' ';
    if (code <= 10) return static_cast<char>('0' + code - 1);
    if (code <= 36) return static_cast<char>('A' + code - 11);
    if (code <= 63) return static_cast<char>(code + 60);
    if (code <= 128) return ' ';
    return static_cast<char>(code - 128);
}

char charV1(int code) {
    if (code == 0) return ' ';
    if (code <= 10) return static_cast<char>('0' + code - 1);
    if (code <= 36) return static_cast<char>('A' + code - 11);
    return static_cast<char>(static_cast<uint8_t>(code + 60));
}

std::string shiftV2(std::string_view text, int direction) {
    std::string out;
    out.reserve(text.size());
    size_t keyPos = 0;
    for (char c : text) {
        int code = codeV2(c);
        // Only digits, letters and bytes above 127 have codes below 128 and get shifted; ASCII
        // characters 1..127 other than digits and letters keep codes 129..255 and come back
        // unchanged through charV2.
        if (code < 128) {
            const int key = codeV2(kAccountKey[keyPos]);
            // The outer + 63 and % 63 keep the result in 0..62 when decoding goes negative,
            // because % keeps the sign of its left operand: code 5 minus key 20 gives -15, then
            // 48. A sum of exactly 63 gives 0, a blank.
            code = ((code + direction * key) % kAlphabet + kAlphabet) % kAlphabet;
        }
        out.push_back(charV2(code));
        keyPos = (keyPos + 1) % kAccountKey.size();
    }
    return out;
}

// One legacy key subtracted in 8-bit arithmetic; a result that wrapped below
// zero (above 128 as a byte) is brought back into the 63 codes.
uint8_t unshiftV1(uint8_t code, std::string_view key, size_t position) {
    uint8_t result = static_cast<uint8_t>(code - codeV1(key[position % key.size()]));
    if (result > 128) result = static_cast<uint8_t>(result + 63);
    return result;
}

bool isDigitOrLetter(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string shiftV3(std::string_view text, int direction) {
    constexpr int kDigitsAndLetters = 62;
    std::string out;
    out.reserve(text.size());
    size_t keyPos = 0;
    for (char c : text) {
        if (isDigitOrLetter(c)) {
            const int key = codeV2(kAccountKey[keyPos]) - 1;
            // Digits and letters become 0..61 and are shifted modulo 62, then raised by one, so
            // the result is again a digit or letter and never the blank code 0.
            const int code = ((codeV2(c) - 1 + direction * key) % kDigitsAndLetters + kDigitsAndLetters) % kDigitsAndLetters;
            c = charV2(code + 1);
        }
        out.push_back(c);
        keyPos = (keyPos + 1) % kAccountKey.size();
    }
    return out;
}

}  // namespace

std::string ScrambleV3Encode(std::string_view text) { return shiftV3(text, +1); }
std::string ScrambleV3Decode(std::string_view text) { return shiftV3(text, -1); }

StoredPassword StoreSecret(const std::string& secret) { return {ScrambleV3Encode(secret), kPasswordScrambleV3}; }

std::string ScrambleV2Encode(std::string_view text) { return shiftV2(text, +1); }
std::string ScrambleV2Decode(std::string_view text) { return shiftV2(text, -1); }

std::string ScrambleV1Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint8_t code = static_cast<uint8_t>(codeV1(text[i]));
        // The account key is subtracted first and the legacy key second, each indexed by the
        // character position modulo its own length.
        code = unshiftV1(code, kAccountKey, i);
        code = unshiftV1(code, kLegacyKey, i);
        out.push_back(charV1(code));
    }
    return out;
}

StoredPassword StorePassword(const std::string& password) {
    std::string encoded = ScrambleV2Encode(password);
    // Decoding the fresh encoding is the test of whether scheme 2 carries this password; if it
    // does not, the password is stored as typed.
    if (ScrambleV2Decode(encoded) == password) return {std::move(encoded), kPasswordScrambleV2};
    return {password, kPasswordPlain};
}

std::string RestorePassword(const std::string& stored, uint32_t scheme) {
    if (scheme == kPasswordScrambleV2) return ScrambleV2Decode(stored);
    if (scheme == kPasswordScrambleV3) return ScrambleV3Decode(stored);
    if (scheme == kPasswordScrambleV1) return ScrambleV1Decode(stored);
    return stored;
}

}  // namespace korvex
