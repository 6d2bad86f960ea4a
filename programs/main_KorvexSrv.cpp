/*
 * Service entry point: RunServiceProcess gets argv and supplies the exit code.
 */
#include "service/shell/ServiceShell.h"

int main(int argc, char** argv) { return korvex::RunServiceProcess(argc, argv); }
