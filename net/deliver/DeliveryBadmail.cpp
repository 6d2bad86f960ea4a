/*
 * Moves a refused message file into a subfolder of the program folder under an ".eml" name. With
 * VENTARO on, it first sets the transfer-state header and may copy the message to "export"; then
 * it makes the file durable and moves it by hard-linking it under the first free name and
 * unlinking the source.
 */
#include "net/deliver/DeliveryBadmail.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/ccException.h"
#include "base/DurableFile.h"
#include "message/cMessage.h"

namespace fs = std::filesystem;

namespace korvex {

namespace {

// For example "a.msg" gives "a.eml" at attempt 0 and "a-2.eml" at attempt 2; a name without ".msg"
// keeps it whole, so "a.txt" gives "a.txt.eml".
std::string emlName(const std::string& fileName, int attempt) {
    std::string base = fileName;
    if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".msg") == 0) base.resize(base.size() - 4);
    if (attempt > 0) base += "-" + std::to_string(attempt);
    return base + ".eml";
}

void makeFolder(const std::string& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    // An existing folder is no error; any other failure becomes a ccException.
    if (error) throw ccException("mkdir(" + folder + "): " + error.message());
}

}  // namespace

std::string MoveToFolderAsEml(cMessage& message, const std::string& programFolder, const std::string& subfolder,
                              const BadmailOptions& options) {
    const std::string folder = programFolder + "/" + subfolder;
    makeFolder(folder);
    if (options.ventaro) message.SetOrAddHeader("X-IC-TransferState", options.transferState);
    if (options.ventaro && options.exportCopy) {
        makeFolder(programFolder + "/export");
        message.CopyToFolder(programFolder + "/export", "eml");
    }
    message.MakeDurable();
    const std::string source = message.FilePath();
    // link + unlink instead of rename: rename would silently replace an older
    // refused message of the same name.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string target = folder + "/" + emlName(message.fileName, attempt);
        if (::link(source.c_str(), target.c_str()) == 0) {
            if (::unlink(source.c_str()) != 0) throw ccException(errnoText("unlink", source));
            // Both directories are synced so the new name and the removed old one survive a crash.
            FsyncDirectory(folder);
            FsyncDirectory(FolderOf(source));
            return target;
        }
        // EEXIST moves on to the next suffix; any other link error throws with the source still in
        // place.
        if (errno != EEXIST) throw ccException(errnoText("link(" + source + ")", target));
    }
    // Reached once all 1000 names, attempts 0 through 999, are taken.
    throw ccException("link(" + source + "): no free name in " + folder);
}

}  // namespace korvex
