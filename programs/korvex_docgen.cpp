// Build-time generator of the files the package ships that are derived from
// the program itself, so that they cannot drift from it:
//   korvex-docgen unit DAEMON HOME          the systemd unit (as korvexctl install writes it)
//   korvex-docgen unit-template DAEMON ROOT the template unit of the named instances
//   korvex-docgen settings-page VERSION     korvex-settings(5) from the key table
//   korvex-docgen page TEMPLATE VERSION     a manual page template with @VERSION@ and
//                                           @KORVEXCTL_COMMANDS@ (from korvexctl --help) filled in
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/Strings.h"
#include "service/ctl/Korvexctl.h"
#include "service/ctl/ManualPages.h"
#include "service/shell/UnitInstaller.h"

int main(int argc, char** argv) {
    using namespace korvex;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "unit" && argc == 4) {
        std::cout << UnitText(argv[2], argv[3]);
        return 0;
    }
    if (mode == "unit-template" && argc == 4) {
        std::cout << TemplateUnitText(argv[2], argv[3]);
        return 0;
    }
    if (mode == "settings-page" && argc == 3) {
        std::cout << SettingsManualPage(argv[2]);
        return 0;
    }
    if (mode == "page" && argc == 4) {
        std::ifstream in(argv[2]);
        if (!in) {
            std::cerr << "korvex-docgen: cannot read " << argv[2] << "\n";
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::ostringstream usage;
        PrintKorvexctlUsage(usage);
        std::string page = text.str();
        ReplaceAll(page, "@VERSION@", argv[3]);
        ReplaceAll(page, "@KORVEXCTL_COMMANDS@\n", CtlCommandsRoff(usage.str()));
        std::cout << page;
        return 0;
    }
    std::cerr << "usage: korvex-docgen unit DAEMON HOME | unit-template DAEMON ROOT | settings-page VERSION | page TEMPLATE VERSION\n";
    return 2;
}
