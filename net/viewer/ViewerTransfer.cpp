/*
 * Carries out the viewer's transfer steps on the application's shared chunk array. Download fills
 * the array, reports its size or returns one chunk with its check value. Upload, when allowed,
 * clears the array, stores checked chunks at their step index, tests for gaps, or hands the array
 * to the configuration and reports the result as flags for the session to log.
 */
#include "net/viewer/ViewerTransfer.h"

#include <algorithm>

#include "config/text/class_with_saveload_config.h"
#include "log/Catalogue.h"
#include "net/viewer/ViewerCommand.h"

namespace korvex {
namespace {
constexpr const char* kOk = "OK\r";
constexpr const char* kNak = "NAK\r";
constexpr size_t kCheckLength = 3;
}  // namespace

ViewerTransfer::ViewerTransfer(class_with_saveload_config& config, bool allowUpload)
    : config_(config), allowUpload_(allowUpload) {}

std::string ViewerTransfer::Download(int step) {
    if (step == kFill) {
        config_.GetConfigurationChunks();
        return kOk;
    }
    // With 12 chunks the reply is "012\r".
    if (step == kCount) return FormatText("%03d\r", static_cast<int>(config_.chunks.size()));
    if (step >= 0 && static_cast<size_t>(step) < config_.chunks.size()) {
        const std::string& chunk = config_.chunks[static_cast<size_t>(step)];
        // A chunk "AB" is answered as "AB131\r".
        return chunk + ChunkCheckValue(chunk) + "\r";
    }
    // Step -1, and any index at or past the count, gets this reply.
    return "...\r";
}

ViewerTransfer::UploadOutcome ViewerTransfer::Upload(int step, std::string text) {
    if (!allowUpload_) return {kNak, true, false};
    // Step -1 means the three characters after 'u' were not digits.
    if (step < 0) return {kNak};
    std::vector<std::string>& chunks = config_.chunks;
    if (step == kUploadClear) {
        chunks.clear();
        return {kOk};
    }
    if (step == kUploadCheck) {
        // Resizing fills skipped steps with empty strings, so a gap shows as an empty chunk; an
        // empty array counts as complete.
        const bool complete = std::none_of(chunks.begin(), chunks.end(), [](const auto& c) { return c.empty(); });
        return {complete ? kOk : kNak};
    }
    if (step == kUploadApply) {
        // The reply is OK in every case of step 999, even an unreadable text; only the flags tell
        // the cases apart, and a thrown exception is handled by the caller.
        UploadOutcome outcome{kOk};
        if (!config_.PutConfigurationChunk())
            outcome.unreadable = true;
        else if (config_.HasPendingText())
            outcome.pending = true;
        else
            outcome.applied = true;
        return outcome;
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // A chunk is at most 200 characters: a longer one is no chunk of ours,
    // and 997 steps of 100,000 bytes would hold 100 MB.
    if (text.size() <= kCheckLength || text.size() - kCheckLength > class_with_saveload_config::kChunkLength)
        return {kNak};
    const std::string chunk = text.substr(0, text.size() - kCheckLength);
    if (text.compare(chunk.size(), kCheckLength, ChunkCheckValue(chunk)) != 0) return {kNak};
    // Data steps reach at most 996, because 997 to 999 are handled above, so the array grows to at
    // most 997 entries.
    if (chunks.size() <= static_cast<size_t>(step)) chunks.resize(static_cast<size_t>(step) + 1);
    chunks[static_cast<size_t>(step)] = chunk;
    return {kOk};
}

}  // namespace korvex
