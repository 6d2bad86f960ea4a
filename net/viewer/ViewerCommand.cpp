/*
 * Turns one received chunk into a ViewerCommand, chosen by the chunk's length and first character
 * after NUL bytes become spaces; a download or upload also carries the three digits after its
 * letter. ChunkCheckValue gives the byte-sum check value that goes with a transferred chunk.
 */
#include "net/viewer/ViewerCommand.h"

#include <algorithm>

#include "log/Catalogue.h"

namespace korvex {
namespace {

// The three digits after the command letter, or -1.
int stepNumber(std::string_view chunk) {
    // Needs the letter plus three digits: "u12" (size 3) gives -1, "d123x" gives 123, "d12ax"
    // gives -1.
    if (chunk.size() < 4) return -1;
    int step = 0;
    for (size_t i = 1; i <= 3; ++i) {
        if (chunk[i] < '0' || chunk[i] > '9') return -1;
        step = step * 10 + (chunk[i] - '0');
    }
    return step;
}

struct SingleLetter {
    char letter;
    ViewerCommand::Kind kind;
};
constexpr SingleLetter kSingleLetters[] = {
    {'t', ViewerCommand::Kind::Cycle},
    {'v', ViewerCommand::Kind::DeliverOnly},
    {'l', ViewerCommand::Kind::Nothing},
};

}  // namespace

ViewerCommand ParseViewerChunk(std::string_view received) {
    std::string chunk(received);
    // A chunk such as "t\0" becomes "t " of size 2, so it is no single-letter command and is
    // logged as text.
    std::replace(chunk.begin(), chunk.end(), '\0', ' ');
    ViewerCommand command;
    if (chunk.size() == 1)
        for (const auto& single : kSingleLetters)
            if (chunk[0] == single.letter) {
                command.kind = single.kind;
                return command;
            }
    if (chunk.size() == 5 && chunk[0] == 'd') {
        command.kind = ViewerCommand::Kind::Download;
        command.step = stepNumber(chunk);
        return command;
    }
    // A lone "u" is text; "u12" is an upload with step -1, which the transfer answers with NAK.
    if (chunk.size() >= 2 && chunk[0] == 'u') {
        command.kind = ViewerCommand::Kind::Upload;
        command.step = stepNumber(chunk);
        if (chunk.size() > 4) command.text = chunk.substr(4);
        return command;
    }
    command.text = std::move(chunk);
    return command;
}

std::string ChunkCheckValue(std::string_view chunk) {
    unsigned sum = 0;
    // Unsigned wrap-around is a multiple of 256, so the remainder stays right; "AB" is 65 + 66 =
    // 131, giving "131".
    for (unsigned char c : chunk) sum += c;
    return FormatText("%03d", static_cast<int>(sum % 256));
}

}  // namespace korvex
