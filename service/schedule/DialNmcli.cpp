/*
 * Wraps NetworkManager's nmcli client: finds it on PATH, runs "connection show" in terse mode and
 * splits the colon-separated, backslash-escaped output into records. ListConnections turns each
 * record into a name and type pair, which IsDialConnectionType and SameConnectionName then
 * classify and match for the dial-up code.
 */
#include "service/schedule/DialNmcli.h"

#include <algorithm>
#include <cctype>

#include "base/RunProgram.h"

namespace korvex {
namespace {

// Types whose profiles bring up a line of their own. Bluetooth covers the
// dial-up networking profile of a phone.
constexpr std::string_view kDialTypes[] = {"gsm", "cdma", "pppoe", "adsl", "bluetooth", "vpn", "wireguard"};

}  // namespace

std::optional<std::string> FindNmcli() { return FindOnPath("nmcli"); }

std::vector<std::vector<std::string>> ParseTerseOutput(std::string_view output) {
    std::vector<std::vector<std::string>> records;
    // A record starts with one empty field, so a line without any colon still yields a single
    // field.
    std::vector<std::string> fields(1);
    auto endRecord = [&] {
        // A record is kept unless it is one empty field, which is how blank lines drop out; "a::b"
        // keeps three fields: "a", "" and "b".
        if (fields.size() > 1 || !fields.front().empty()) records.push_back(std::move(fields));
        fields.assign(1, std::string());
    };
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        // A backslash takes the next character literally, so "vpn\:1" gives "vpn:1"; a backslash
        // at the very end or before a newline is kept as an ordinary character.
        if (c == '\\' && i + 1 < output.size() && output[i + 1] != '\n') {
            fields.back() += output[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else if (c == '\n') {
            endRecord();
        } else {
            fields.back() += c;
        }
    }
    // Flushes a last line that has no trailing newline.
    endRecord();
    return records;
}

std::optional<std::vector<DialConnection>> ListConnections(const std::string& nmcli, bool activeOnly) {
    std::vector<std::string> argv = {nmcli, "-t", "-f", "NAME,TYPE", "connection", "show"};
    if (activeOnly) argv.emplace_back("--active");
    const ProgramResult result = RunProgram(argv, /*captureOutput=*/true);
    if (result.exitCode != 0) return std::nullopt;
    std::vector<DialConnection> connections;
    for (auto& fields : ParseTerseOutput(result.output)) {
        // Every kept record has at least one field, so fields[0] exists; a record without a type
        // gets an empty one.
        DialConnection connection{std::move(fields[0]), fields.size() > 1 ? std::move(fields[1]) : std::string()};
        connections.push_back(std::move(connection));
    }
    return connections;
}

bool IsDialConnectionType(std::string_view type) {
    return std::find(std::begin(kDialTypes), std::end(kDialTypes), type) != std::end(kDialTypes);
}

bool SameConnectionName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace korvex
