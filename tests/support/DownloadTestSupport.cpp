/*
 * DownloadBench runs MailboxDownloader for one account with its own settings, queue and uid store.
 * It uses a clock fixed at the value of now and a sleep that returns at once. MailboxLease
 * serializes use of a test mailbox across test processes with an exclusive flock on a per-user
 * file in /tmp.
 */
#include "support/DownloadTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "support/TempFolder.h"

namespace korvex::test {

// now is read once here. The context's clock returns this member, so tests can move time between
// downloads.
DownloadBench::DownloadBench() : configuration(files.store()), now(std::time(nullptr)) {
    configuration.ResetToDefaults(files.folder());
}

POP3_IMAP_Properties DownloadBench::Account(const std::string& user, const std::string& password, unsigned port,
                                            bool imap, const std::string& host) {
    POP3_IMAP_Properties account;
    account.Server = host;
    account.Port = port;
    account.Username = user;
    account.Password = password;
    account.IMAP_not_POP = imap;
    account.Displayname = user + "/" + host;
    account.Timeout = 20;
    account.Distribute = 1;
    return account;
}

void DownloadBench::Download(const POP3_IMAP_Properties& account) {
    DownloadContext context{configuration, queue, uids};
    context.programFolder = files.folder();
    context.automaticSourceIp = &automaticSourceIp;
    context.now = [this] { return now; };
    // Waits return at once, so timed steps cost no real time.
    context.sleep = [](std::chrono::milliseconds) {};
    context.namer = &files.namer();
    context.tokens = tokens;
    MailboxDownloader(account, context).Download();
}

// Maps file name to contents, sorted by name.
std::map<std::string, std::string> DownloadBench::MessageFiles() const {
    std::map<std::string, std::string> result;
    for (const auto& item : std::filesystem::directory_iterator(files.folder()))
        if (item.path().extension() == ".msg") result[item.path().filename().string()] = ReadFileText(item.path());
    return result;
}

// Slashes and backslashes become underscores so each user maps to one file name, e.g. "dom\bob"
// gives "dom_bob". flock blocks until another holder releases the lock.
MailboxLease::MailboxLease(const std::string& user) {
    std::string name = user;
    for (char& c : name)
        if (c == '\\' || c == '/') c = '_';
    fd_ = ::open(("/tmp/korvex-download-test-" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

MailboxLease::~MailboxLease() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvex::test
