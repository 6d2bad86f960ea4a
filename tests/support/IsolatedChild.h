#pragma once
// Runs a piece of a test in a forked child inside its own user and mount
// namespaces (and, when asked, its own network namespace), where it may bind
// a file over /etc/hosts or change routes without touching the machine.
#include <functional>
#include <string>

namespace korvex::test {

struct IsolatedResult {
    bool started = false;  // false: the namespaces are not available here; text says why
    std::string text;      // what body returned, or "threw: ..." when it threw
};

// Forks, enters new user + mount (+ network when ownNetwork) namespaces as
// root of the new user namespace, runs body and returns its text to the
// parent. Blocks until the child ends. The child must not touch state shared
// with other threads of the test process.
IsolatedResult RunIsolated(bool ownNetwork, const std::function<std::string()>& body);

// Inside RunIsolated only: makes hostsText the content of /etc/hosts for this
// child. Throws ccException when the bind mount fails.
void UseHostsFile(const std::string& hostsText);

}  // namespace korvex::test
