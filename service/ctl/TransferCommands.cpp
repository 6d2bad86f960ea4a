// korvexctl export, import: the whole product key as registry text.
#include <fstream>
#include <ostream>
#include <sstream>

#include "config/model/Korvex_Configuration.h"
#include "config/store/RegistryStore.h"
#include "config/store/RegistryText.h"
#include "config/store/ccRegistry_Key.h"
#include "base/DurableFile.h"
#include "base/ccException.h"
#include "service/ctl/CtlCommands.h"
#include "service/ctl/FolderOwnerIdentity.h"

namespace korvex {

int CmdExport(const CtlArgs& args, CtlContext& ctx) {
    if (args.size() > 1) throw ccException("usage: korvexctl export [FILE]");
    const std::string path = std::string(ccRegistry_Key::kRootName) + "\\" + ProductKeyPath(kProductKey);
    const std::string text = ExportRegistryText(ctx.store, path);
    if (args.empty()) {
        ctx.out << text;
        return 0;
    }
    // The export holds the stored passwords: readable by the owner only, the
    // caller who named it (root stays root for it).
    FolderOwnerIdentity::Suspended asCaller;
    WriteFileDurably(args[0], text, 0600);
    return 0;
}

int CmdImport(const CtlArgs& args, CtlContext& ctx) {
    if (args.size() != 1) throw ccException("usage: korvexctl import FILE");
    std::stringstream text;
    {
        FolderOwnerIdentity::Suspended asCaller;  // a file the caller may read
        std::ifstream file(args[0], std::ios::binary);
        if (!file) throw ccException(errnoText("open", args[0]));
        text << file.rdbuf();
    }
    ImportRegistryText(ctx.store, text.str());
    return 0;
}

}  // namespace korvex
