#pragma once
// The whole settings model as one text, exchanged with the configuration
// program: fields each followed by ";", numbers in decimal, texts escaped
// (";" as "?s", "?" as "?q"), the format version first.
#include <cstddef>
#include <string>

namespace korvex {

class Korvex_Configuration;

inline constexpr int kConfigurationTextVersion = 44;
// What a password field holds in a text that leaves the machine's trusted
// tools (the viewer): the password itself never travels.
inline constexpr const char* kMaskedSecret = "********";

// Plain: passwords as they are. Masked: a written text carries kMaskedSecret
// for every password that is set, and a parsed kMaskedSecret keeps the
// password the model already holds.
enum class SecretHandling { Plain, Masked };
// No real configuration comes near this; a longer text is refused unread.
inline constexpr size_t kMaxConfigurationText = 16 * 1024 * 1024;

// The text of model, format version 44; passwords in plain text unless masked.
std::string ConfigurationText(const Korvex_Configuration& model, SecretHandling secrets = SecretHandling::Plain);

// Parses text into model. False, with model unchanged, for an empty text, a
// text longer than kMaxConfigurationText, a list count the rest of the text
// cannot hold, a version above 44, or a text that ends before all fields of
// its version.
// A lower version is accepted; the fields it lacks keep their current values.
bool ParseConfigurationText(const std::string& text, Korvex_Configuration& model,
                            SecretHandling secrets = SecretHandling::Plain);

}  // namespace korvex
