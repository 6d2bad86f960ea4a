#pragma once
// The process entry of KorvexSrv: picks the mode from the first argument.
//   debug  run in the console until Ctrl-C or SIGTERM
//   menu   the configuration program (korvexctl) with the remaining arguments
//   once   start-up, one processing cycle, shutdown (cron, tests)
//   other  service mode under systemd
// Switches begin with "-" or "/" and compare without regard to case.
#include <optional>
#include <string>

namespace korvex {

enum class StartMode { Service, Debug, Menu, Once };

// The mode the first argument selects (nullptr: no argument).
StartMode ParseStartMode(const char* firstArgument);

int RunServiceProcess(int argc, char** argv);

}  // namespace korvex
