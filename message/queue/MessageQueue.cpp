#include "message/queue/MessageQueue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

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

// Feeds the file's lines (a picked-up file: text from outside) into message
// and makes the copy durable. False when
// the file cannot be read (then nothing was appended).
bool copyLinesInto(cMessage& message, const std::string& path) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return false;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t lf = bytes.find('\n', start);
        if (lf == std::string::npos) lf = bytes.size();
        message.AppendForeignText(std::string_view(bytes).substr(start, lf - start + (lf < bytes.size() ? 1 : 0)));
        start = lf + 1;
    }
    message.MakeDurable();
    return true;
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
// ".old" and a partial new file: the old content is the message.
void finishInterruptedRewrite(const cMessage& message) {
    const std::string path = message.FilePath();
    const std::string old = path + ".old";
    if (::access(old.c_str(), F_OK) != 0) return;
    if (::rename(old.c_str(), path.c_str()) == 0) FsyncDirectory(message.Folder());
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
        finishInterruptedRewrite(*message);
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
    std::vector<std::string> names = filesEndingIn(pickup, ".msg");
    for (auto& name : filesEndingIn(pickup, ".eml")) names.push_back(std::move(name));
    if (!names.empty()) LogLine(CatalogueText(Text::LoadingPickup, static_cast<int>(names.size())));
    for (const std::string& name : names) {
        auto message = newMessage(settings);
        message->accountLabel = "Pickup-Folder";
        const std::string path = pickup + "/" + name;
        try {
            if (!copyLinesInto(*message, path)) {
                message->DeleteFile();  // left in place for the next start
                continue;
            }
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

}  // namespace korvex
