#pragma once
// The program folder: where the service keeps everything it writes.
#include <string>

namespace korvex {

// Where the installed package keeps its files.
inline constexpr const char* kPackagedProgramFolder = "/var/lib/korvex";

// $KORVEX_HOME when set, else ProgramFolderOf the running executable; no
// trailing "/".
std::string ProgramFolder();

// The program folder of an executable at that path: its own folder (a source
// build), or kPackagedProgramFolder for one installed in a bin or sbin folder.
std::string ProgramFolderOf(const std::string& executable);

}  // namespace korvex
