// The work-queue files read at start: Messages.tmp, msgids.tmp with its
// journal msgids.jnl, and msguids.tmp (each file gets the same input).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "FuzzFolder.h"
#include "message/queue/MemoryFiles.h"
#include "message/queue/MessageQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvex;
    auto& folder = fuzz::FuzzFolder::Get();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Plain writes: durability is not what is tested, and fsync would be most of the time.
    for (const char* name : {"Messages.tmp", "msgids.tmp", "msgids.jnl", "msguids.tmp"})
        std::ofstream(folder.Path() + "/" + name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    MessageQueue queue;
    LoadQueue(queue, QueueLoadSettings{folder.Path(), folder.Namer(), false});
    std::vector<cMessage_Sent> sent;
    LoadMessageIds(sent, folder.Path());
    std::vector<cUID_Downloaded> uids;
    LoadUids(uids, folder.Path());
    folder.Clean();
    return 0;
}
