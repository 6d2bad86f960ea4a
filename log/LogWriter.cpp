#include "log/LogWriter.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <filesystem>

#include "base/DurableFile.h"
#include "base/ccException.h"

namespace korvex {
namespace fs = std::filesystem;

namespace {

std::string formatLocal(std::time_t when, const char* format) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[128];
    const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, n);
}

}  // namespace

// Every writer of the process, for the fork handlers. A forked child (tests
// fork; the service only spawns programs) has no flusher thread and may
// inherit a writer lock that the flusher held: the handlers hold every
// writer's lock across fork() and make the child forget the parent's thread.
struct LogWriterForkGuard {
    static std::mutex& registryLock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<LogWriter*>& writers() {
        static std::vector<LogWriter*> list;
        return list;
    }
    static void add(LogWriter* writer) {
        static std::once_flag installed;
        std::call_once(installed, [] { ::pthread_atfork(prepare, parent, child); });
        std::lock_guard lock(registryLock());
        writers().push_back(writer);
    }
    static void remove(LogWriter* writer) {
        std::lock_guard lock(registryLock());
        std::erase(writers(), writer);
    }
    static void prepare() {
        registryLock().lock();
        for (LogWriter* writer : writers()) writer->writerLock_.lock();
    }
    static void parent() {
        for (LogWriter* writer : writers()) writer->writerLock_.unlock();
        registryLock().unlock();
    }
    static void child() {
        for (LogWriter* writer : writers()) {
            // The thread and its condition belong to the parent: never joined
            // or signalled here; the child starts its own when it logs.
            (void)writer->flusher_.release();
            (void)writer->flusherWake_.release();
            writer->stopFlusher_ = false;
            writer->writerLock_.unlock();
        }
        registryLock().unlock();
    }
};

LogWriter::LogWriter(std::string folder)
    : folder_(std::move(folder)), clock_([] { return std::time(nullptr); }) {
    LogWriterForkGuard::add(this);
}

LogWriter::~LogWriter() {
    LogWriterForkGuard::remove(this);
    stopFlusher();
    std::lock_guard lock(writerLock_);
    writePending();
    closeFile();
}

void LogWriter::SetFolder(std::string folder) {
    std::lock_guard lock(writerLock_);
    writePending();  // the lines logged so far belong to the old folder's file
    closeFile();
    folder_ = std::move(folder);
}

void LogWriter::closeFile() { fd_.reset(); }

const std::string& LogWriter::stampFor(std::time_t now) {
    if (now != stampTime_) {
        stamp_ = formatLocal(now, "%c");
        stampTime_ = now;
    }
    return stamp_;
}

void LogWriter::Configure(const Settings& settings) {
    std::lock_guard lock(writerLock_);
    settings_ = settings;
    stampTime_ = -1;  // compare the date again on the next line
}

LogWriter::Settings LogWriter::CurrentSettings() const {
    std::lock_guard lock(writerLock_);
    return settings_;
}

void LogWriter::OnDateChanged(std::function<void(const std::string&)> persist) {
    std::lock_guard lock(writerLock_);
    persistDate_ = std::move(persist);
}

void LogWriter::SetClock(std::function<std::time_t()> clock) {
    std::lock_guard lock(writerLock_);
    clock_ = std::move(clock);
}

void LogWriter::SetViewerFanout(std::function<void(const std::string&)> fanout) {
    std::lock_guard lock(writerLock_);
    viewerFanout_ = std::move(fanout);
}

std::string LogWriter::LogFilePath() const { return (fs::path(folder_) / kLogFileName).string(); }

void LogWriter::Line(std::string_view text) {
    std::string line;
    std::string newDate;
    std::function<void(const std::string&)> persist;
    {
        std::lock_guard lock(writerLock_);
        const std::time_t now = clock_();
        newDate = rollOverDay(now);
        if (!newDate.empty()) persist = persistDate_;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        line = stampFor(now) + ": ";
        line += text;
        const auto logged = std::chrono::steady_clock::now();
        const bool first = pending_.empty();
        if (first) pendingSince_ = logged;
        pending_ += line;
        pending_ += '\n';
        if (pending_.size() >= kFlushBytes || logged - pendingSince_ >= flushInterval_) {
            writePending();
        } else if (first) {
            ensureFlusher();
            if (flusherWake_) flusherWake_->notify_one();
            else writePending();  // no thread to be had: the line goes out at once
        }
    }
    distribute(line);
    // Outside the lock: the owner's store write may take long or log itself.
    if (persist) persist(newDate);
}

void LogWriter::Flush() {
    std::lock_guard lock(writerLock_);
    writePending();
}

void LogWriter::FlushFromSignalHandler() noexcept {
    if (!writerLock_.try_lock()) return;  // the crashing thread may hold it
    const char* bytes = pending_.data();
    size_t left = fd_ ? pending_.size() : 0;
    while (left > 0) {
        const ssize_t n = ::write(fd_.get(), bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    if (fd_) pending_.clear();
    writerLock_.unlock();
}

void LogWriter::SetFlushInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(writerLock_);
    flushInterval_ = interval;
    if (flusherWake_) flusherWake_->notify_one();
}

void LogWriter::writePending() {
    if (pending_.empty()) return;
    appendToFile(pending_, clock_());
    pending_.clear();
}

void LogWriter::ensureFlusher() {
    if (flusher_) return;
    try {
        flusherWake_ = std::make_unique<std::condition_variable>();
        stopFlusher_ = false;
        flusher_ = std::make_unique<std::thread>([this] { flusherLoop(); });
    } catch (const std::exception&) {
        flusher_.reset();
        flusherWake_.reset();  // Line writes each line itself then
    }
}

void LogWriter::flusherLoop() {
    std::unique_lock lock(writerLock_);
    std::condition_variable& wake = *flusherWake_;  // lives as long as this thread
    while (!stopFlusher_) {
        if (pending_.empty()) {
            wake.wait(lock);
            continue;
        }
        const auto due = pendingSince_ + flushInterval_;
        if (std::chrono::steady_clock::now() < due) {
            wake.wait_until(lock, due);
            continue;
        }
        writePending();
    }
}

void LogWriter::stopFlusher() {
    {
        std::lock_guard lock(writerLock_);
        if (!flusher_) return;
        stopFlusher_ = true;
        flusherWake_->notify_one();
    }
    flusher_->join();
    std::lock_guard lock(writerLock_);
    flusher_.reset();
    flusherWake_.reset();
}

std::string LogWriter::rollOverDay(std::time_t now) {
    // the date can only change when the second does
    if (now == stampTime_ && fd_) return {};
    const std::string today = formatLocal(now, "%Y%m%d");
    if (today == settings_.currentLogfileDate) return {};
    dayChanged = false;
    if (settings_.logfileOption == 1) {
        // A failed rename (first start, target exists) keeps appending to the
        // current file: the line itself must never be lost.
        const fs::path dated = fs::path(folder_) / ("KorvexSrv" + settings_.currentLogfileDate + ".log");
        std::error_code ignored;
        if (!settings_.currentLogfileDate.empty() && !fs::exists(dated, ignored)) {
            writePending();  // the day's last lines go into the day's file
            closeFile();
            fs::rename(LogFilePath(), dated, ignored);
        }
    }
    settings_.currentLogfileDate = today;
    return today;
}

void LogWriter::appendToFile(const std::string& lines, std::time_t now) {
    const std::string path = LogFilePath();
    if (fd_ && now != lastFileCheck_) {
        lastFileCheck_ = now;
        struct stat named {};
        if (::stat(path.c_str(), &named) != 0 || named.st_dev != fileDevice_ || named.st_ino != fileInode_)
            closeFile();
    }
    if (!fd_) {
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode));
        if (!fd_) return;  // the line still reaches the backlog and the clients
        struct stat opened {};
        ::fstat(fd_.get(), &opened);
        // an older release or the umask may have left the log readable by everyone
        if ((opened.st_mode & 07777 & ~kLogFileMode) != 0) ::fchmod(fd_.get(), opened.st_mode & kLogFileMode);
        fileDevice_ = opened.st_dev;
        fileInode_ = opened.st_ino;
        lastFileCheck_ = now;
    }
    WriteAll(fd_.get(), lines);
}

void LogWriter::distribute(const std::string& line) {
    {
        std::lock_guard lock(sharedListsLock_);
        backlog_.push_back(line + "\n");
        while (backlog_.size() > kBacklogLines) backlog_.pop_front();
        const std::string& bytes = backlog_.back();
        std::erase_if(pipeClients_, [&](const auto& client) { return !client->Write(bytes); });
    }
    std::function<void(const std::string&)> viewers;
    {
        std::lock_guard lock(writerLock_);
        viewers = viewerFanout_;
    }
    if (viewers) viewers(line + "\r\n");
}

std::vector<std::string> LogWriter::Backlog() const {
    std::lock_guard lock(sharedListsLock_);
    return {backlog_.begin(), backlog_.end()};
}

void LogWriter::AddPipeClient(std::unique_ptr<LogPipeClient> client) {
    std::lock_guard lock(sharedListsLock_);
    for (const auto& line : backlog_)
        if (!client->Write(line)) return;
    pipeClients_.push_back(std::move(client));
}

void LogWriter::ResendBacklog() {
    std::lock_guard lock(sharedListsLock_);
    std::erase_if(pipeClients_, [&](const auto& client) {
        for (const auto& line : backlog_)
            if (!client->Write(line)) return true;
        return false;
    });
}

size_t LogWriter::PipeClientCount() const {
    std::lock_guard lock(sharedListsLock_);
    return pipeClients_.size();
}

void LogWriter::Trim() {
    std::lock_guard lock(writerLock_);
    writePending();
    if (settings_.logfileOption == 1) return;
    closeFile();  // the trimmed copy replaces the file
    const std::string path = LogFilePath();
    std::string tail;
    if (!readTail(path, static_cast<off_t>(settings_.maxLogfileLengthKiB) * 1024, tail)) return;
    // Keep the old log when the copy is incomplete (disk full): trimming must
    // not cost the log. The copy keeps the log's private mode.
    try {
        ReplaceFile(path, tail, ReplaceOptions{kLogFileMode, true, "new__" + std::string(kLogFileName)});
    } catch (const ccException&) {
        // the untrimmed log stays; the next trim tries again
    }
}

bool LogWriter::readTail(const std::string& path, off_t limit, std::string& tail) {
    UniqueFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!in) return false;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return false;
    const off_t start = std::max<off_t>(0, info.st_size - limit);
    tail.resize(static_cast<size_t>(info.st_size - start));
    size_t done = 0;
    while (done < tail.size()) {
        const ssize_t n = ::pread(in.get(), tail.data() + done, tail.size() - done, start + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    tail.resize(done);
    if (start != 0) {
        // begin the copy at the start of a line
        const size_t lineStart = tail.find('\n');
        tail.erase(0, lineStart == std::string::npos ? tail.size() : lineStart + 1);
    }
    return true;
}

LogWriter& Log() {
    static LogWriter writer;
    return writer;
}

}  // namespace korvex
