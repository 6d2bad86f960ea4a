#pragma once
// The program folder: where the service keeps everything it writes.
#include <string>

namespace korvex {

// $KORVEX_HOME when set, else the folder of the running executable; no
// trailing "/".
std::string ProgramFolder();

}  // namespace korvex
