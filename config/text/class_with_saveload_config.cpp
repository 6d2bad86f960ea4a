#include "config/text/class_with_saveload_config.h"

#include "config/text/ConfigurationText.h"
#include "config/model/Korvex_Configuration.h"

#include <utility>

namespace korvex {

std::vector<std::string> SplitIntoChunks(const std::string& text, size_t length) {
    std::vector<std::string> pieces;
    for (size_t start = 0; start < text.size(); start += length) pieces.push_back(text.substr(start, length));
    return pieces;
}

class_with_saveload_config::class_with_saveload_config(Korvex_Configuration& model) : model_(model) {}

void class_with_saveload_config::GetConfigurationChunks() {
    if (pending_ && secrets == SecretHandling::Masked) {
        // A pending text may carry a password typed in clear: hand out the
        // settings it would give, masked like the current ones.
        // An unreadable pending text (it will be dropped) shows the current settings.
        Korvex_Configuration parsed(model_);
        if (!ParseConfigurationText(pendingText_, parsed, secrets)) parsed = model_;
        chunks = SplitIntoChunks(ConfigurationText(parsed, secrets), kChunkLength);
        return;
    }
    chunks = SplitIntoChunks(pending_ ? pendingText_ : ConfigurationText(model_, secrets), kChunkLength);
}

bool class_with_saveload_config::PutConfigurationChunk() {
    std::string text;
    for (const std::string& chunk : chunks) text += chunk;
    if (immediate_) return apply(text);
    pendingText_ = std::move(text);
    pending_ = true;
    return true;
}

bool class_with_saveload_config::EnterImmediateMode() {
    immediate_ = true;
    if (!pending_) return true;
    pending_ = false;
    return apply(std::exchange(pendingText_, std::string()));
}

bool class_with_saveload_config::apply(const std::string& text) {
    if (!ParseConfigurationText(text, model_, secrets)) return false;
    model_.SaveConfiguration(kProductKey);
    return true;
}

}  // namespace korvex
