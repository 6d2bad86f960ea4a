#pragma once
// The parts of a mail that a virus scanner must see, decoded: every leaf part
// of every multipart and attached message (base64, quoted-printable,
// uuencode), and uuencoded blocks inside text parts.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct Attachment {
    std::string name;  // the part's file name as the sender gave it, or "part<N>"
    std::string data;  // decoded bytes
};

// Bounds on what is decoded; a mail beyond them is not scanned but refused.
struct DecodeLimits {
    size_t maxMessageBytes = 100u * 1024 * 1024;
    int maxDepth = 32;          // nested multiparts and attached messages
    size_t maxParts = 10000;
    size_t maxDecodedBytes = 200u * 1024 * 1024;
};

struct DecodedMail {
    std::vector<Attachment> parts;
    // Not empty: the mail could not be decoded within the limits (why, for
    // the log), and parts is incomplete. The caller must not call it clean.
    std::string refusal;
};

// Decodes message (a whole mail, CR LF or LF lines). Empty parts are left
// out. Never throws for what the mail holds; safe on any input.
DecodedMail DecodeAttachments(std::string_view message, const DecodeLimits& limits = {});

}  // namespace korvex
