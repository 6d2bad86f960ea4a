#pragma once
// The log: "KorvexSrv.log" in the log folder, one line per event, with a daily
// rename or a length limit, a backlog of the last 100 lines, and live fan-out
// to log pipe clients and viewer sessions. Lines reach the file in batches:
// one write for all lines of a protocol step (Flush), at the latest 100 ms
// after a line was logged.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/UniqueFd.h"

namespace korvex {

// A connected log pipe client. Write returns false when the client is gone for
// good; it is then dropped from the list.
class LogPipeClient {
public:
    virtual ~LogPipeClient() = default;
    virtual bool Write(std::string_view bytes) = 0;
};

class LogWriter {
public:
    static constexpr size_t kBacklogLines = 100;
    static constexpr const char* kLogFileName = "KorvexSrv.log";
    static constexpr mode_t kLogFileMode = 0640;
    // A line waits at most this long for the write that takes it to the file.
    static constexpr std::chrono::milliseconds kFlushInterval{100};
    // Buffered lines beyond this many bytes go to the file at once.
    static constexpr size_t kFlushBytes = 64 * 1024;

    struct Settings {
        int logfileOption = 0;             // 1: a new file each day, else one file trimmed to the limit
        int maxLogfileLengthKiB = 2000;
        std::string currentLogfileDate = "old";  // yyyymmdd of the current file
    };

    explicit LogWriter(std::string folder = ".");
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // The folder of the log files (the program folder); closes the open file.
    void SetFolder(std::string folder);

    void Configure(const Settings& settings);
    Settings CurrentSettings() const;
    // Called with the new date whenever the log moves to a new day, so that the
    // owner can persist it (General\Current_Logfile_Date). Called after the line
    // is written, outside the writer's lock; it must not throw.
    void OnDateChanged(std::function<void(const std::string&)> persist);
    // The clock used for the date and the time stamp; tests inject their own.
    void SetClock(std::function<std::time_t()> clock);

    // Logs one line: time stamp, ": ", the text less one trailing "\n". The
    // backlog, the pipe clients and the viewers get it at once; the file gets
    // it with the next Flush, at the latest kFlushInterval later (a thread of
    // the writer takes it there). Never fails; a file that cannot be opened
    // only loses the file copy of the line.
    void Line(std::string_view text);

    // Writes every buffered line to the file in one call and returns when the
    // kernel has them: a process killed after this loses none of them. Called
    // at the end of a protocol step, a phase, and before shutting down. Never
    // fails (as Line).
    void Flush();
    // Flush for a fatal signal handler: takes the writer only when no thread
    // holds it, allocates nothing and calls only write(2). Best effort.
    void FlushFromSignalHandler() noexcept;
    // Test hook: how long a line may wait in the buffer (kFlushInterval).
    void SetFlushInterval(std::chrono::milliseconds interval);

    // Keeps only the last Max_Logfile_Length KiB of the single log file, cut at
    // a line start. Does nothing in daily-file mode or when a file cannot be opened.
    void Trim();

    // The last lines written, oldest first, each ending in "\n".
    std::vector<std::string> Backlog() const;

    // Log pipe clients: a new client first receives the backlog. All three take
    // the lock that guards the backlog and the client list together.
    void AddPipeClient(std::unique_ptr<LogPipeClient> client);
    void ResendBacklog();
    size_t PipeClientCount() const;

    // Viewer fan-out: called in the writing thread with the line and "\r\n".
    void SetViewerFanout(std::function<void(const std::string&)> fanout);

    // Cleared when the day changes; other parts set it once they have done their
    // start-of-day work.
    bool dayChanged = true;

    std::string LogFilePath() const;

private:
    // The new date when the day changed (to be persisted), else "".
    std::string rollOverDay(std::time_t now);
    void appendToFile(const std::string& lines, std::time_t now);
    // Under writerLock_: the buffered lines to the file, the buffer emptied.
    void writePending();
    // Under writerLock_: starts the flusher thread of this process if none runs.
    void ensureFlusher();
    void flusherLoop();
    void stopFlusher();
    friend struct LogWriterForkGuard;
    void closeFile();
    // The last limit bytes of path, from the first line start among them.
    static bool readTail(const std::string& path, off_t limit, std::string& tail);
    const std::string& stampFor(std::time_t now);
    void distribute(const std::string& line);

    std::string folder_;
    Settings settings_;
    std::function<void(const std::string&)> persistDate_;
    std::function<std::time_t()> clock_;
    std::function<void(const std::string&)> viewerFanout_;
    // The log file stays open between lines (a cycle writes hundreds of
    // thousands); once a second the name is checked against the open file so
    // that a file renamed or removed by someone else is reopened.
    UniqueFd fd_;
    dev_t fileDevice_ = 0;
    ino_t fileInode_ = 0;
    std::time_t lastFileCheck_ = 0;
    std::time_t stampTime_ = -1;
    std::string stamp_;  // "%c" of stampTime_

    // Guards backlog_ and pipeClients_: the log pipe thread and the signal path
    // walk them while the service thread appends.
    mutable std::mutex sharedListsLock_;
    std::deque<std::string> backlog_;
    std::vector<std::unique_ptr<LogPipeClient>> pipeClients_;
    // Serialises the writer itself (settings, buffer, file append) between threads.
    mutable std::mutex writerLock_;

    // Lines logged but not yet written (under writerLock_), and when the
    // oldest of them was logged.
    std::string pending_;
    std::chrono::steady_clock::time_point pendingSince_{};
    std::chrono::milliseconds flushInterval_ = kFlushInterval;
    // The flusher thread waits on flusherWake_ for the oldest pending line to
    // come due. Both are held by pointer: a forked child has no such thread
    // and must forget both without touching them (see LogWriterForkGuard).
    std::unique_ptr<std::condition_variable> flusherWake_;
    std::unique_ptr<std::thread> flusher_;
    bool stopFlusher_ = false;
};

// The process-wide log the service writes to.
LogWriter& Log();
inline void LogLine(std::string_view text) { Log().Line(text); }

}  // namespace korvex
