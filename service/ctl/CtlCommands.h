#pragma once
// The commands of korvexctl, one function each; args exclude the command word.
#include <optional>
#include <string>
#include <vector>

#include "service/ctl/Korvexctl.h"

namespace korvex {

using CtlArgs = std::vector<std::string>;

int CmdShow(const CtlArgs& args, CtlContext& ctx);
int CmdGet(const CtlArgs& args, CtlContext& ctx);
int CmdSet(const CtlArgs& args, CtlContext& ctx);
int CmdExport(const CtlArgs& args, CtlContext& ctx);
int CmdImport(const CtlArgs& args, CtlContext& ctx);
int CmdAccount(const CtlArgs& args, CtlContext& ctx);
int CmdPassword(const CtlArgs& args, CtlContext& ctx);
int CmdSend(const CtlArgs& args, CtlContext& ctx);
int CmdDomain(const CtlArgs& args, CtlContext& ctx);
int CmdRule(const CtlArgs& args, CtlContext& ctx);
int CmdDoctor(const CtlArgs& args, CtlContext& ctx);
int CmdReload(const CtlArgs& args, CtlContext& ctx);
int CmdInstall(const CtlArgs& args, CtlContext& ctx);
int CmdRemove(const CtlArgs& args, CtlContext& ctx);
int CmdTrigger(const CtlArgs& args, CtlContext& ctx);
int CmdStatus(const CtlArgs& args, CtlContext& ctx);
int CmdLog(const CtlArgs& args, CtlContext& ctx);
int CmdWatch(const CtlArgs& args, CtlContext& ctx);

// "SMTP", "POP3\1" or "POP3/1" as a key path below the product key.
std::string SectionPath(const std::string& section);
// True for value names that hold secrets: never printed.
bool IsSecretName(const std::string& name);
// The PID in the program folder's PID file when that process is alive.
std::optional<int> RunningDaemonPid(const std::string& programFolder);

}  // namespace korvex
