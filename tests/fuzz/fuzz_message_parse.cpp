// The header parser behind AppendText, fed whole messages from strangers,
// once in one chunk and once at the split the first byte chooses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzFolder.h"
#include "message/cMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    auto& folder = fuzz::FuzzFolder::Get();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        cMessage message(folder.Path(), folder.Namer());
        message.replaceInvalidChars = size > 0 && (data[0] & 1);
        message.AppendForeignText(text);
        message.FlushPending();
    }
    {
        cMessage message(folder.Path(), folder.Namer());
        const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
        message.AppendText(text.substr(0, cut));
        message.AppendText(text.substr(cut));
        message.FlushPending();
    }
    folder.Clean();
    return 0;
}
