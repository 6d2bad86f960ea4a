#pragma once
// One service instance per program folder: every mode holds an exclusive
// flock on "KorvexSrv.lock" for its whole life. The file names the holder's
// PID; the lock, not the file, says whether that PID is still the holder.
#include <optional>
#include <string>

#include "base/UniqueFd.h"

namespace korvex {

inline constexpr const char* kLockFileName = "KorvexSrv.lock";

class InstanceLock {
public:
    // Takes the lock of folder and writes this PID into the file. With wait,
    // blocks until the holder ends; without, returns nullopt at once when
    // another process holds it (holderPid then names it, 0 when unknown).
    // Throws ccException when the lock file cannot be opened.
    static std::optional<InstanceLock> Acquire(const std::string& folder, bool wait, int& holderPid);

    // The PID of the process that holds folder's lock now, nullopt when none
    // does. Takes a shared lock for an instant to find out.
    static std::optional<int> Holder(const std::string& folder);

private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// True when /proc/PID/exe is the daemon program (the file daemonPath, or a
// program named "KorvexSrv").
bool IsDaemonProcess(int pid, const std::string& daemonPath);

}  // namespace korvex
