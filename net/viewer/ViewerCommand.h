#pragma once
// What one received chunk of a viewer connection asks for. The viewer
// program sends each command in one write and waits for the reply, so a
// command is recognised per chunk, by its length and first character:
//   "t"                  a processing cycle now
//   "v"                  a cycle that only delivers what is queued
//   "l"                  nothing (keeps the connection busy)
//   "dNNNx"              configuration download step NNN (5 characters)
//   "uNNN<text>"         configuration upload step NNN
//   anything else        text for the service log
#include <string>
#include <string_view>

namespace korvex {

struct ViewerCommand {
    enum class Kind { Cycle, DeliverOnly, Nothing, Download, Upload, Text };
    Kind kind = Kind::Text;
    int step = -1;     // NNN of a download or upload; -1 when not three digits
    std::string text;  // upload: the text after NNN; Text: the whole chunk
};

// The command of one received chunk; NUL bytes count as spaces.
ViewerCommand ParseViewerChunk(std::string_view chunk);

// The check value of a transferred chunk: the sum of its bytes modulo 256 as
// three decimal digits ("000" to "255").
std::string ChunkCheckValue(std::string_view chunk);

}  // namespace korvex
