/*
 * Dispatches the korvexctl command line. The argv entry point takes off an optional leading
 * --instance NAME and answers help without opening any settings store. It handles the exact form
 * "status --all" across every instance, selects the instance folder, then builds a CtlContext over
 * the default registry store and the program folder. The vector overload looks the first word up
 * in kCommands, answers per-command --help from the table's text, and otherwise runs the handler.
 * Exit 2 marks usage errors (no command, unknown command, bad --instance); exit 1 marks a thrown
 * failure.
 */
#include "service/ctl/Korvexctl.h"

#include <iostream>
#include <optional>
#include <string_view>

#include "config/store/RegistryStore.h"
#include "base/ccException.h"
#include "base/ProgramFolder.h"
#include "service/ctl/CtlCommands.h"
#include "service/ctl/FolderOwnerIdentity.h"
#include "service/ctl/InstanceFolders.h"

namespace korvex {
namespace {

// One row of the command table: the word matched against the first argument, the handler that
// receives the remaining arguments, and the usage and help text printed both by the full usage and
// by per-command --help.
struct CtlCommand {
    std::string_view name;
    int (*run)(const CtlArgs&, CtlContext&);
    std::string_view usage;
    std::string_view help;
};

// Row order is the order printUsage lists the commands in.
constexpr CtlCommand kCommands[] = {
    {"show", CmdShow, "show [SECTION] [--raw]",
     "print the effective settings with their defaults, or one section; --raw: only what is stored (passwords are "
     "masked)"},
    {"get", CmdGet, "get SECTION NAME", "print one value; a known key that is not stored prints its default"},
    {"set", CmdSet, "set SECTION NAME VALUE [--dword|--sz] [--force]",
     "store one value; numbers become DWORD values unless --sz is given; a key the settings do not know is "
     "refused with the nearest known names unless --force is given"},
    {"export", CmdExport, "export [FILE]", "write all settings as registry text (standard output without FILE)"},
    {"import", CmdImport, "import FILE", "apply a registry text file as one change; a bad line changes nothing"},
    {"account", CmdAccount, "account add|list|remove|oauth-login ...",
     "manage mailbox accounts (korvexctl account add --help); the password is read from standard input"},
    {"send", CmdSend, "send oauth PROVIDER ...|oauth-login [--auth-code]",
     "sign the forwarding of outgoing mail in with OAuth 2.0 instead of a password (korvexctl send oauth --help)"},
    {"password", CmdPassword, "password SECTION NAME",
     "store a password setting (e.g. Lindquay LDAP_BindPassword) read from standard input"},
    {"domain", CmdDomain, "domain add|list|remove DOMAIN", "manage the local domains"},
    {"rule", CmdRule, "rule add|list|remove|move ...",
     "manage the distribution rules that redirect, copy or delete downloaded mail (korvexctl rule add --help)"},
    {"doctor", CmdDoctor, "doctor [--login] [--user NAME] [--timeout SECONDS]",
     "check the settings as the service would use them: one line per finding with what to do; exit 0 when "
     "nothing is wrong; --login also logs in to each mailbox"},
    {"reload", CmdReload, "reload", "tell the running daemon to load the settings again"},
    {"install", CmdInstall, "install",
     "install the systemd unit korvex.service; with --instance NAME the template korvex@.service for NAME"},
    {"remove", CmdRemove, "remove",
     "stop the service and remove its systemd unit; with --instance NAME stop and disable korvex@NAME"},
    {"trigger", CmdTrigger, "trigger", "ask the running daemon to start a processing cycle now"},
    {"status", CmdStatus, "status [--all]",
     "show whether the daemon runs, its PID and the last log lines; --all: one line per instance with its state "
     "and last cycle"},
    {"log", CmdLog, "log [-f] [-n N]",
     "print the last N log lines (default 20); -f: then follow the running daemon's log, like tail -f"},
    {"watch", CmdWatch, "watch",
     "a live view of the running daemon: its status, the last log lines; keys t (cycle now), v (deliver only), q"},
};

void printUsage(std::ostream& out) {
    out << "usage: korvexctl [--instance NAME] COMMAND [ARGUMENTS]\n\ncommands:\n";
    // Each command becomes a usage line indented two spaces and a help line indented six, after a
    // "commands:" line; CtlCommandsRoff relies on exactly this layout to build the manual page's
    // command list.
    for (const auto& c : kCommands) out << "  " << c.usage << "\n      " << c.help << "\n";
    out << "\n--instance NAME: work on the named instance NAME (one per organisation, run by\n"
           "korvex@NAME.service) instead of the main program folder; commands that store settings create it.\n"
           "korvexctl COMMAND --help shows one command.\n";
}

// Commands that may create a named instance's folder; the others need it to exist.
bool createsInstance(const std::string& command) {
    // Exact, case-sensitive match against the command word; a command not listed here is passed as
    // false to UseInstance.
    for (const char* name : {"set", "import", "account", "password", "domain", "rule", "install"})
        if (command == name) return true;
    return false;
}

// Takes a leading "--instance NAME" (or "--instance=NAME") off args.
std::string takeInstance(std::vector<std::string>& args) {
    // Only args[0] is examined, so an --instance that comes after the command word stays in args
    // and reaches the command itself.
    if (args.empty()) return {};
    std::string name;
    if (args[0] == "--instance") {
        if (args.size() < 2) throw ccException("--instance needs a NAME");
        name = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (args[0].starts_with("--instance=")) {
        name = args[0].substr(std::string("--instance=").size());
        args.erase(args.begin());
    } else {
        return {};
    }
    // Refuses "--instance=" and an empty separate value, since an empty name is what means the
    // main program folder.
    if (name.empty()) throw ccException("--instance needs a NAME");
    return name;
}

// "korvexctl set --help"; subcommands ("account add --help") explain themselves.
bool wantsHelp(const CtlArgs& args) { return !args.empty() && (args[0] == "--help" || args[0] == "-h"); }

}  // namespace

void PrintKorvexctlUsage(std::ostream& out) { printUsage(out); }

int RunKorvexctl(const std::vector<std::string>& args, CtlContext& context) {
    // A bare korvexctl is a usage error, so its text goes to err with exit 2; an explicit help
    // request goes to out with exit 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        printUsage(args.empty() ? context.err : context.out);
        return args.empty() ? 2 : 0;
    }
    for (const auto& command : kCommands) {
        if (command.name != args[0]) continue;
        const CtlArgs rest(args.begin() + 1, args.end());
        // Only the first argument after the command is tested, so "account add --help" reaches the
        // handler and the subcommand explains itself.
        if (wantsHelp(rest)) {
            context.out << "usage: korvexctl " << command.usage << "\n  " << command.help << "\n";
            return 0;
        }
        // A handler's return value is passed through unchanged; any std::exception becomes a
        // message prefixed with the command name and exit 1.
        try {
            return command.run(rest, context);
        } catch (const std::exception& e) {
            context.err << "korvexctl " << command.name << ": " << e.what() << "\n";
            return 1;
        }
    }
    context.err << "korvexctl: unknown command '" << args[0] << "' (korvexctl --help lists them)\n";
    return 2;
}

int RunKorvexctl(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string instance;
    // A malformed --instance is a usage error (exit 2), reported before any store is opened.
    try {
        instance = takeInstance(args);
    } catch (const std::exception& e) {
        std::cerr << "korvexctl: " << e.what() << "\n";
        return 2;
    }
    // help needs no settings store (the program folder may not be writable)
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        printUsage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    try {
        // every instance at once: no store of its own to open
        if (args[0] == "status" && args.size() == 2 && args[1] == "--all") return PrintInstanceTable(std::cout);
        // Selects the instance before the context below is built from ProgramFolder() and the
        // default store.
        if (!instance.empty()) UseInstance(instance, createsInstance(args[0]));
        // Root working on the service's store writes as its owner, so that the
        // service can still write what root created; installing needs root itself.
        std::optional<FolderOwnerIdentity> asOwner;
        // asOwner stays in scope until RunKorvexctl returns, so the whole command runs under it;
        // install and remove leave it empty and keep the caller's identity.
        if (args[0] != "install" && args[0] != "remove") asOwner.emplace(ProgramFolder());
        CtlContext context{RegistryStore::Default(), ProgramFolder(), std::cin, std::cout, std::cerr, instance};
        return RunKorvexctl(args, context);
    } catch (const std::exception& e) {
        std::cerr << "korvexctl: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace korvex
