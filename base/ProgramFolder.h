#pragma once
// The program folder: where the service keeps everything it writes.
#include <string>
#include <string_view>

namespace korvex {

// Where the installed package keeps its files.
inline constexpr const char* kPackagedProgramFolder = "/var/lib/korvex";

// $KORVEX_HOME when set, else ProgramFolderOf the running executable; no
// trailing "/".
std::string ProgramFolder();

// The program folder of an executable at that path: its own folder (a source
// build), or kPackagedProgramFolder for one installed in a bin or sbin folder.
std::string ProgramFolderOf(const std::string& executable);

// Where the program folders of named instances lie, one folder per name:
// $KORVEX_INSTANCES_ROOT when set, else ProgramFolderOf the running executable
// (/var/lib/korvex for the package).
std::string InstancesRoot();

// A name usable for an instance folder and the unit korvex@NAME.service:
// letters, digits, '-', '_' and '.', not starting with '.', at most 64
// characters. Anything else could leave the instances root or break the unit.
bool IsInstanceName(std::string_view name);

}  // namespace korvex
