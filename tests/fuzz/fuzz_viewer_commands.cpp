// What a viewer or a log socket client may send: the input is cut into
// chunks at the bytes 0xff (each chunk one receive of a viewer session); every
// chunk is parsed as a viewer command and carried out on a transfer array
// (everything but applying an upload), and the whole input goes through the
// log socket's command parser and the viewer's log-text cleaning.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/model/Korvex_Configuration.h"
#include "config/text/class_with_saveload_config.h"
#include "log/pipe/LogSocketCommands.h"
#include "net/viewer/ViewerCommand.h"
#include "net/viewer/ViewerTransfer.h"
#include "net/viewer/ccSocket_Viewer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static Korvex_Configuration model;
    class_with_saveload_config config(model);
    config.secrets = SecretHandling::Masked;
    ViewerTransfer transfer(config, true);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\xff', start);
        if (end == std::string_view::npos) end = input.size();
        const ViewerCommand command = ParseViewerChunk(input.substr(start, end - start));
        if (command.kind == ViewerCommand::Kind::Download) transfer.Download(command.step);
        if (command.kind == ViewerCommand::Kind::Upload && command.step != ViewerTransfer::kUploadApply)
            transfer.Upload(command.step, command.text);
        if (command.kind == ViewerCommand::Kind::Text) LoggableViewerText(command.text, ccSocket_Viewer::kMaxLoggedText);
        start = end + 1;
    }
    LogSocketCommands commands;
    commands.Feed(input);
    return 0;
}
