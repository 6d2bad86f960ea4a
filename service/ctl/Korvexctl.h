#pragma once
// korvexctl: the configuration program. Works on the settings store of the
// program folder ($KORVEX_HOME, $KORVEX_REGISTRY, or a named instance's with
// --instance NAME) and talks to a running daemon through its lock and signals.
#include <iosfwd>
#include <string>
#include <vector>

namespace korvex {

class RegistryStore;

struct CtlContext {
    RegistryStore& store;
    std::string programFolder;
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    // The named instance worked on (korvexctl --instance NAME), empty for the
    // main program folder.
    std::string instance = {};
};

// argv[0] is the program name; returns the exit code.
int RunKorvexctl(int argc, char** argv);
// The text of "korvexctl --help" (also the command list of korvexctl(8)).
void PrintKorvexctlUsage(std::ostream& out);
// The same with explicit streams and store (tests).
int RunKorvexctl(const std::vector<std::string>& args, CtlContext& context);

}  // namespace korvex
