#pragma once
// korvexctl rule: the distribution rules (section Rules). Every change is
// one transaction of the store and sets General\Updated = 1.
#include <iosfwd>
#include <string>
#include <vector>

namespace korvex {

class RegistryStore;

// rule add --name NAME (--if|--if-not WHAT:TEXT)... [--all] [--text-below KIB]
//          (--redirect ADDR | --copy ADDR | --delete) [--continue]
// rule list
// rule remove INDEX|NAME
// rule move INDEX POSITION
// args exclude the word "rule"; "--help" anywhere prints the usage. Returns
// 0, 1 on a failed action (no such rule), 2 on a usage error (message on err).
int RunRuleCommand(RegistryStore& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvex
