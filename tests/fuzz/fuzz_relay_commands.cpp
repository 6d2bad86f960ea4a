// The relay server's reading of what a client sends: the input is cut into
// lines as the connection does it; each line is taken apart as a command
// with its MAIL/RCPT path, and the same lines run through the end-of-data
// detection into a message file. Invariants: a path that is accepted holds no
// blank, control character or angle bracket, and the data never ends at a
// line that is not exactly "." after a CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "FuzzFolder.h"
#include "net/relay/RelayCommand.h"
#include "net/relay/RelayMessageData.h"
#include "net/socket/LineBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto& folder = fuzz::FuzzFolder::Get();
    const std::string path = folder.Path() + "/relay.msg";
    std::ofstream(path, std::ios::trunc).close();
    RelayMessageData message(path, 4096, nullptr);
    LineBuffer lines;
    lines.Append(input);
    bool previousComplete = true;
    bool ended = false;
    while (lines.HasLine()) {
        const std::string line = lines.TakeLine();
        const RelayCommand command = ParseRelayCommand(line);
        for (const char* keyword : {"FROM", "TO"}) {
            const RelayPath parsed = ParseRelayPath(command.argument, keyword);
            if (!parsed.valid) continue;
            for (const unsigned char c : parsed.address)
                if (c <= ' ' || c == 0x7f || c == '<' || c == '>') std::abort();
        }
        if (!ended && message.Take(line)) {
            if (!previousComplete || line != ".\r\n") std::abort();
            ended = true;
        }
        previousComplete = !LineBuffer::IsPiece(line);
    }
    message.Finish();
    folder.Clean();
    return 0;
}
