#pragma once
// Named instances: one program folder per organisation below InstancesRoot(),
// each run by its own korvex@NAME.service. Instances share only the programs.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// The program folder of instance name below InstancesRoot().
std::string InstanceFolder(const std::string& name);

// Makes this process work on instance name: KORVEX_HOME becomes its folder and
// KORVEX_REGISTRY is dropped (the instance has its own store). create: a
// missing folder is made (0750, owned like the instances root). Throws
// ccException for a name that is not an instance name or a missing instance.
void UseInstance(const std::string& name, bool create);

// A program folder that holds settings: the main one (the instances root
// itself, named "(main)") or a named instance's.
struct SettingsFolder {
    std::string name;
    std::string folder;
};

// The settings store of a program folder ("registry.db" in it).
std::string StoreOf(const std::string& folder);

// The main folder when it holds settings, then the instances by name.
std::vector<SettingsFolder> SettingsFolders();

// The time stamp of the last "cycle finished" line in the log of folder.
std::optional<std::string> LastCycleEnd(const std::string& folder);

// "korvexctl status --all": the main program folder (when it holds settings)
// and every instance below InstancesRoot(), one line each with its state, the
// end of its last cycle and its status line. Exit code.
int PrintInstanceTable(std::ostream& out);

}  // namespace korvex
