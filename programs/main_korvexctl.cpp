/*
 * korvexctl entry point: RunKorvexctl gets argv and supplies the exit code.
 */
#include "service/ctl/Korvexctl.h"

int main(int argc, char** argv) { return korvex::RunKorvexctl(argc, argv); }
