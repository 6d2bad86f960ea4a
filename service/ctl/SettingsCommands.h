#pragma once
// korvexctl's view of the settings model: the type of every known key, the
// effective settings with their defaults, and the account and domain lists.
// Passwords are never printed. Every change sets General\Updated = 1 so that
// a running daemon reloads.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

class RegistryStore;

// REG_SZ_TYPE (1) or REG_DWORD_TYPE (4) of a key the settings model knows
// (section as stored, "\" or "/" separated, any case), none for unknown keys.
std::optional<uint32_t> KnownKeyType(const std::string& section, const std::string& name);

// Up to three known keys with a name close to name (case and a few typing
// slips aside), nearest first, as "SECTION NAME": "did you mean" for set.
std::vector<std::string> NearestKnownKeys(const std::string& section, const std::string& name);

// The value the daemon uses for a known key that is not stored, i.e. its
// default (derived ones included; a password as "********" when set); none
// for keys the settings model does not know or has no default for (lists,
// run-time values) and for accounts that do not exist.
std::optional<std::string> UnstoredKeyValue(RegistryStore& store, const std::string& section, const std::string& name,
                                            const std::string& programFolder);

// Prints the settings as the daemon would load them (defaults included), one
// "[section]" block each with "name = value" lines; passwords as "********".
// section limits the output to that section and those below it. Writes
// nothing to the store. Returns 0, or 1 when no such section exists.
int ShowEffectiveSettings(RegistryStore& store, std::optional<std::string> section, std::ostream& out,
                          const std::string& programFolder = ".");

// account add --server HOST --user NAME [--port N] [--imap] [--ssl] [--no-verify]
//             [--forward-all-to ADDR] [--reroute-unknown-to ADDR] [--name TEXT]
//             [--leave-on-host MODE] [--leave-days N] [--timeout SECONDS] [--schedule-delay N]
// account list
// account remove INDEX|NAME
// args exclude the word "account". The password of "add" is read from in: a
// prompt without echo on a terminal, else the first line. Returns 0, 1 on a
// failed action, 2 on a usage error (message on err).
int RunAccountCommand(RegistryStore& store, const std::vector<std::string>& args, std::istream& in,
                      std::ostream& out, std::ostream& err);

// domain add DOMAIN... | domain list | domain remove DOMAIN...
// Domains are kept in lower case. Same return codes as RunAccountCommand.
int RunDomainCommand(RegistryStore& store, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err);

// A password or client secret from in: a prompt without echo on a terminal,
// else the first line; never from the command line.
std::string ReadPasswordLine(std::istream& in, std::ostream& err);

// send oauth PROVIDER ... | send oauth-login [...]: the forwarding's OAuth
// sign-in (SendCommands.cpp). Same return codes as RunAccountCommand.
int RunSendCommand(RegistryStore& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                   std::ostream& err);

// password SECTION NAME: stores a password setting read from standard input
// (never from the command line), scrambled where the setting is kept so.
int RunPasswordCommand(RegistryStore& store, const std::vector<std::string>& args, std::istream& in,
                       std::ostream& out, std::ostream& err);

}  // namespace korvex
