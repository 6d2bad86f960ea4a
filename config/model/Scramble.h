#pragma once
// The reversible scrambling of stored passwords. It keeps passwords from being
// read at a glance in the store; it is no encryption (the store file itself is
// private to its owner). Stores written by the configuration program use the
// same schemes, so the algorithms must stay exactly as they are.
#include <cstdint>
#include <string>
#include <string_view>

namespace korvex {

// The current scheme: a per-character shift by the account key within the 63
// codes of digits and letters; other characters pass through.
std::string ScrambleV2Encode(std::string_view text);
std::string ScrambleV2Decode(std::string_view text);

// The legacy scheme of old stores, two keys, decoding only.
std::string ScrambleV1Decode(std::string_view text);

// Values of PW_is_encrypted.
inline constexpr uint32_t kPasswordPlain = 0;
inline constexpr uint32_t kPasswordScrambleV1 = 1;
inline constexpr uint32_t kPasswordScrambleV2 = 2;
inline constexpr uint32_t kPasswordScrambleV3 = 3;

struct StoredPassword {
    std::string text;   // what goes into the store
    uint32_t scheme;    // kPasswordScrambleV2, or kPasswordPlain when the scheme cannot carry it
};

// The stored form of a password: scrambled when decoding gives it back
// exactly, otherwise the password itself with scheme 0.
StoredPassword StorePassword(const std::string& password);
// The stored form of the OAuth client secret and refresh token: scheme 3, the
// shift of scheme 2 within the 62 digits and letters alone. Scheme 2 turns one
// character value per position into a blank it cannot decode, so a token of
// a few hundred characters would nearly always fall back to plain text;
// scheme 3 carries every text. Only this program reads these values.
StoredPassword StoreSecret(const std::string& secret);
std::string ScrambleV3Encode(std::string_view text);
std::string ScrambleV3Decode(std::string_view text);

// The password from its stored form; an unknown scheme means plain text.
std::string RestorePassword(const std::string& stored, uint32_t scheme);

}  // namespace korvex
