#include "message/queue/MessageQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "base/Strings.h"
#include "base/UniqueFd.h"

#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "base/ccException.h"
#include "message/queue/QueueFileCodec.h"
#include "base/DurableFile.h"
#include "message/queue/MessageRecord.h"

namespace korvex {
namespace fs = std::filesystem;
namespace {

constexpr int32_t kQueueFileVersion = 4;
constexpr int32_t kOldLayoutVersion = 2;
constexpr long long kMinimumMessageBytes = 10;

std::vector<std::string> filesEndingIn(const std::string& folder, const std::string& suffix) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::unique_ptr<cMessage> newMessage(const QueueLoadSettings& settings) {
    auto message = std::make_unique<cMessage>(settings.folder, settings.namer);
    message->replaceInvalidChars = settings.replaceInvalidChars;
    return message;
}

// Names in folder ending in ".eml" or ".msg" in any case, sorted. Only the
// name is looked at here: the pickup checks the file itself once it is open.
std::vector<std::string> pickupNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        const std::string lower = LowerCase(name);
        if (name.size() > 4 && (lower.ends_with(".eml") || lower.ends_with(".msg"))) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Linux has no share lock: a writer may still be filling the file. A file is
// finished when it was renamed in (the rename changed it after the last write:
// ctime after mtime) or has not been written for kPickupQuietSeconds.
bool pickupFileFinished(const struct stat& info, std::time_t now) {
    const auto ns = [](const timespec& t) { return static_cast<long double>(t.tv_sec) * 1e9L + t.tv_nsec; };
    if (ns(info.st_ctim) > ns(info.st_mtim)) return true;
    return now - info.st_mtim.tv_sec >= kPickupQuietSeconds;
}

// Reads a pickup file that is a finished regular file, never through a link.
// nullopt when it must stay for a later pass.
std::optional<std::string> readPickupFile(const std::string& path) {
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (!fd) return std::nullopt;
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
    if (!pickupFileFinished(before, std::time(nullptr))) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // Changed while it was read: a writer is still at it.
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0 || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        static_cast<off_t>(bytes.size()) != after.st_size)
        return std::nullopt;
    return bytes;
}

// Feeds the bytes' lines into message and makes the copy durable.
void copyLinesInto(cMessage& message, const std::string& bytes) {
    size_t start = 0;
    while (start < bytes.size()) {
        size_t lf = bytes.find('\n', start);
        if (lf == std::string::npos) lf = bytes.size();
        message.AppendForeignText(std::string_view(bytes).substr(start, lf - start + (lf < bytes.size() ? 1 : 0)));
        start = lf + 1;
    }
    message.MakeDurable();
}

// A copy that came out too short to be a mail is dropped with its file.
bool keepCopy(std::unique_ptr<cMessage>& message, MessageQueue& queue) {
    if (message->GetFileSize() < kMinimumMessageBytes) {
        message->DeleteFile();
        return false;
    }
    queue.push_back(std::move(message));
    return true;
}

// A rewrite that was cut off by a crash leaves the complete old content in
// ".old" and a partial new file: the old content is the message. This holds
// for every message file, queued or not yet (a pickup file during
// InsertMessageId, a warning mail of the cycle), so it runs before anything
// reads the folder. The rewrite removes ".old" only once the new file is
// durable, so a ".msg" that is not shorter is a finished rewrite and ".old"
// a left-over.
void restoreInterruptedRewrites(const std::string& folder) {
    bool changed = false;
    for (const std::string& oldName : filesEndingIn(folder, ".msg.old")) {
        const std::string old = folder + "/" + oldName;
        const std::string path = old.substr(0, old.size() - 4);
        struct stat oldInfo {}, info {};
        if (::stat(old.c_str(), &oldInfo) != 0) continue;
        if (::stat(path.c_str(), &info) == 0 && info.st_size >= oldInfo.st_size) {
            ::unlink(old.c_str());
            changed = true;
            continue;
        }
        if (::rename(old.c_str(), path.c_str()) != 0) {
            LogLine(errnoText("rename", old));
            continue;
        }
        changed = true;
    }
    if (!changed) return;
    try {
        FsyncDirectory(folder);
    } catch (const ccException& error) {
        LogLine(error.Text());
    }
}

// A damaged queue file of the old layout is kept beside the new one: the
// records after the damage are lost to the conversion, not to the owner.
void keepDamagedOldQueue(const std::string& folder) {
    const std::string path = folder + "/" + kQueueFileName;
    const std::string damaged = path + ".damaged";
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return;
    try {
        WriteFileDurably(damaged, bytes);
        LogLine(FormatText("%s: %s", CatalogueText(Text::QueueLoadFailed), damaged));
    } catch (const ccException& error) {
        LogLine(error.Text());
    }
}

void convertOldLayout(QueueFileReader& in, MessageQueue& queue, const QueueLoadSettings& settings) {
    LogLine(CatalogueText(Text::ConvertingOldQueue));
    try {
        const int32_t count = in.Int32();
        for (int32_t i = 0; i < count; ++i) {
            auto message = newMessage(settings);
            try {
                for (int s = 0; s < 7; ++s) in.String();
                message->useHeaders = in.Int32() != 0;
                message->targetAddress = in.String();
                const int32_t lines = in.Int32();
                for (int32_t l = 0; l < lines; ++l) message->AppendText(in.String());
                const int32_t recipients = in.Int32();
                for (int32_t r = 0; r < recipients; ++r) message->recipients.push_back(in.String());
                message->MakeDurable();
            } catch (...) {
                message->DeleteFile();
                throw;
            }
            queue.push_back(std::move(message));
        }
    } catch (const ccException&) {
        LogLine(CatalogueText(Text::QueueLoadFailed));
        keepDamagedOldQueue(settings.folder);
    }
    SaveQueue(queue, settings.folder);
}

// Reads the records of a version 4 file and notes the file names it queued.
void loadRecords(QueueFileReader& in, MessageQueue& queue, const QueueLoadSettings& settings,
                 std::set<std::string>& known) {
    const int32_t version = in.Int32();
    if (version != kQueueFileVersion)
        throw ccException("Messages.tmp: unknown file version " + std::to_string(version));
    const int32_t count = in.Int32();
    if (count != 0) LogLine(CatalogueText(Text::LoadingUndelivered, count));
    for (int32_t i = 0; i < count; ++i) {
        auto message = newMessage(settings);
        std::string fileName;
        try {
            fileName = ReadMessageRecord(in, *message);
        } catch (...) {
            message->DeleteFile();  // only the empty file the constructor made
            throw;
        }
        message->AdoptFileName(fileName);
        try {
            message->GetFileSize();
        } catch (const ccException& error) {
            LogLine(CatalogueText(Text::Error) + " " + error.Text());
            LogLine(CatalogueText(Text::RemovedFromQueue));
            continue;
        }
        known.insert(fileName);
        queue.push_back(std::move(message));
    }
}

// An orphan keeps its file and its name and is only parsed again: a copy
// under a new name would leave two files of one mail whenever the process
// died between writing the copy and removing the original.
void loadOrphans(MessageQueue& queue, const QueueLoadSettings& settings, const std::set<std::string>& known) {
    for (const std::string& name : filesEndingIn(settings.folder, ".msg")) {
        if (known.count(name)) continue;
        std::string bytes;
        if (!ReadWholeFile(settings.folder + "/" + name, bytes)) continue;  // stays for the next start
        auto message = newMessage(settings);
        message->AdoptFileName(name);
        for (size_t start = 0; start < bytes.size();) {
            const size_t lf = bytes.find('\n', start);
            const size_t end = lf == std::string::npos ? bytes.size() : lf + 1;
            message->ParseLine(std::string_view(bytes).substr(start, end - start));
            start = end;
        }
        keepCopy(message, queue);
    }
}

void loadPickup(MessageQueue& queue, const QueueLoadSettings& settings) {
    const std::string pickup = settings.folder + "/pickup";
    ::mkdir(pickup.c_str(), 0700);
    const std::vector<std::string> names = pickupNames(pickup);
    if (!names.empty()) LogLine(CatalogueText(Text::LoadingPickup, static_cast<int>(names.size())));
    for (const std::string& name : names) {
        const std::string path = pickup + "/" + name;
        const std::optional<std::string> bytes = readPickupFile(path);
        if (!bytes) continue;  // still being written, a link or not a file: left in place
        auto message = newMessage(settings);
        message->accountLabel = "Pickup-Folder";
        try {
            copyLinesInto(*message, *bytes);
        } catch (const ccException& error) {
            LogLine(CatalogueText(Text::Error) + " " + error.Text());
            message->DeleteFile();
            continue;
        }
        // The copy is on disk before the original goes.
        ::unlink(path.c_str());
        FsyncDirectory(pickup);
        if (message->GetFileSize() < kMinimumMessageBytes) {
            message->DeleteFile();
            continue;
        }
        message->InsertMessageId();
        queue.push_back(std::move(message));
    }
}

}  // namespace

std::string EncodeQueue(const MessageQueue& queue) {
    QueueFileWriter out;
    out.Int32(kQueueFileVersion);
    out.Int32(static_cast<int32_t>(queue.size()));
    for (const auto& message : queue) WriteMessageRecord(out, *message);
    return out.Bytes();
}

bool SaveQueue(const MessageQueue& queue, const std::string& folder) {
    try {
        // A record must never point at a file that a crash could still lose.
        for (const auto& message : queue) message->MakeDurable();
        WriteFileDurably(folder + "/" + kQueueFileName, EncodeQueue(queue));
        return true;
    } catch (const ccException& error) {
        LogLine(CatalogueText(Text::FileReadWriteFailed, "messages.tmp") + " " + error.Text());
        return false;
    }
}

void LoadQueue(MessageQueue& queue, const QueueLoadSettings& settings) {
    restoreInterruptedRewrites(settings.folder);
    std::set<std::string> known;
    std::string bytes;
    if (ReadWholeFile(settings.folder + "/" + kQueueFileName, bytes)) {
        QueueFileReader in(bytes);
        try {
            QueueFileReader peek(bytes);
            if (peek.Int32() == kOldLayoutVersion) {
                in.Int32();
                convertOldLayout(in, queue, settings);
                return;
            }
            loadRecords(in, queue, settings, known);
        } catch (const std::exception&) {
            // What was read before the damage stays queued; the files of the
            // lost records are found again as orphans below.
            LogLine(CatalogueText(Text::QueueLoadFailed));
        }
    }
    for (const auto& message : queue) known.insert(message->fileName);
    loadOrphans(queue, settings, known);
    try {
        loadPickup(queue, settings);
    } catch (const std::exception& error) {
        LogLine(CatalogueText(Text::Error) + " " + error.what());
    }
}

void LoadQueueRecords(MessageQueue& queue, const QueueLoadSettings& settings) {
    restoreInterruptedRewrites(settings.folder);
    std::string bytes;
    if (!ReadWholeFile(settings.folder + "/" + kQueueFileName, bytes)) return;
    QueueFileReader in(bytes);
    std::set<std::string> known;
    try {
        loadRecords(in, queue, settings, known);
    } catch (const std::exception&) {
        LogLine(CatalogueText(Text::QueueLoadFailed));
    }
}

}  // namespace korvex
