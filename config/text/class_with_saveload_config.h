#pragma once
// The configuration hand-over with the configuration program: the whole
// settings text travels as an array of chunks of at most 200 characters.
// A received text is applied only while no processing cycle runs; until then
// it waits as the pending text.
#include <string>
#include <vector>

#include "config/text/ConfigurationText.h"

namespace korvex {

class Korvex_Configuration;

class class_with_saveload_config {
public:
    static constexpr size_t kChunkLength = 200;

    // model: the settings this object hands out and takes over; it must
    // outlive this object (in the application object it is a sibling base).
    explicit class_with_saveload_config(Korvex_Configuration& model);
    virtual ~class_with_saveload_config() = default;

    // Slot 0: replaces the chunk array by the configuration text of the
    // current settings, or by the pending text when one waits.
    virtual void GetConfigurationChunks();
    // Slot 1: joins the chunk array into one text. In immediate mode it is
    // parsed into the settings and, when that succeeds, saved to "Korvex";
    // otherwise it becomes the pending text. False when an immediate text
    // could not be parsed (nothing changed). Throws ccException only when the
    // store fails.
    virtual bool PutConfigurationChunk();

    // Called by the service loop when a processing cycle has ended: switches
    // immediate mode on and applies a pending text (saved on success).
    // Returns false when a pending text could not be parsed (it is dropped).
    bool EnterImmediateMode();
    // Called when a cycle starts: received texts wait from now on.
    void LeaveImmediateMode() { immediate_ = false; }
    bool ImmediateMode() const { return immediate_; }
    bool HasPendingText() const { return pending_; }

    // The chunk array the transfer fills and reads.
    std::vector<std::string> chunks;
    // Masked: the chunks handed out carry no password, and a received
    // kMaskedSecret keeps the stored one (the viewer's transfer).
    SecretHandling secrets = SecretHandling::Plain;

private:
    // Parses text into the settings and saves them; false leaves them unchanged.
    bool apply(const std::string& text);

    Korvex_Configuration& model_;
    bool immediate_ = false;
    bool pending_ = false;
    std::string pendingText_;
};

// text cut into consecutive pieces of at most `length` characters; an empty
// text gives no piece.
std::vector<std::string> SplitIntoChunks(const std::string& text, size_t length);

}  // namespace korvex
