#pragma once
// korvexctl doctor: checks a configuration as an admin would before starting
// the service, and says for each finding what to do about it.
#include <string>
#include <vector>

namespace korvex {

class Korvex_Configuration;

enum class FindingLevel { Ok, Warning, Problem };

struct DoctorFinding {
    FindingLevel level = FindingLevel::Ok;
    std::string check;  // short name of the check: "postmaster", "mailbox alice/pop.example"
    std::string text;   // what was found
    std::string todo;   // what to do; empty for Ok
};

struct DoctorOptions {
    bool login = false;         // also log in to every mailbox with its stored credentials
    std::string serviceUser;    // who runs the service; "" = the current user
    int connectSeconds = 15;    // upper bound for each connection probe
    bool network = true;        // false: only the checks that need no server
};

// One line: "ok       check: text" or "PROBLEM  check: text -- todo".
std::string FormatFinding(const DoctorFinding& finding);

class SetupDoctor {
public:
    // config: loaded, with ProgramFolder set; both must outlive the doctor.
    SetupDoctor(const Korvex_Configuration& config, DoctorOptions options);

    // Runs every check in a fixed order; blocks for the network probes (each
    // bounded by connectSeconds). Never throws: a failed probe is a finding.
    std::vector<DoctorFinding> Run() const;

private:
    using Findings = std::vector<DoctorFinding>;
    void postmaster(Findings& out) const;
    void localDomains(Findings& out) const;
    void timeouts(Findings& out) const;
    void programFolder(Findings& out) const;
    void diskSpace(Findings& out) const;
    void dialUp(Findings& out) const;
    void virusScanner(Findings& out) const;
    void localServer(Findings& out) const;
    void mailboxes(Findings& out) const;

    const Korvex_Configuration& config_;
    DoctorOptions options_;
};

// The program folder check alone: folder exists, and it and everything
// directly in it are writable by serviceUser ("" = the current user).
DoctorFinding CheckProgramFolder(const std::string& folder, const std::string& serviceUser);

// True when no finding is a Problem (the exit status 0 of doctor).
bool NothingWrong(const std::vector<DoctorFinding>& findings);

}  // namespace korvex
