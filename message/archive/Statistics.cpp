#include "message/archive/Statistics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "message/cMessage.h"
#include "base/UniqueFd.h"

namespace korvex {

std::string StatisticsRecord(const cMessage& message, const std::string& recipients, long long size,
                             std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char when[128];
    if (std::strftime(when, sizeof when, "%c", &local) == 0) when[0] = '\0';
    std::string sender = message.senderAddress;
    std::replace(sender.begin(), sender.end(), '"', '\'');
    return "\"" + std::string(when) + "\";\"" + sender + "\";\"" + recipients + "\";" + std::to_string(size) +
           ";\"" + message.subject + "\";\"" + message.virusName + "\"\r\n";
}

void WriteStatistics(const cMessage& message, const std::string& recipients, const std::string& folder,
                     std::time_t now) {
    long long size = 0;
    try {
        size = message.GetFileSize();
    } catch (const ccException&) {
        // the record still counts the delivery; the size is then unknown (0)
    }
    const std::string path = folder + "/" + kStatisticsFileName;
    UniqueFd fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kStatisticsFileMode)};
    if (!fd) return;
    // Another program reading the file may hold a lock; waiting is not worth
    // a delivery, so the record is then lost.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return;
    // Senders, recipients and subjects of all mail: never readable by everyone,
    // whatever the umask or an older release left.
    if ((info.st_mode & 07777 & ~kStatisticsFileMode) != 0) ::fchmod(fd.get(), info.st_mode & kStatisticsFileMode);
    std::string bytes = info.st_size == 0 ? kStatisticsColumnLine : "";
    bytes += StatisticsRecord(message, recipients, size, now);
    // One write with O_APPEND: the line lands whole at the end.
    WriteAll(fd.get(), bytes);
}

}  // namespace korvex
