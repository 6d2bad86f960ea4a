/*
 * Keeps the host address cache in a binary file in the given folder. Save encodes version, count
 * and the host/address string pairs with QueueFileWriter and replaces the file durably. Load reads
 * the same layout with QueueFileReader and passes each pair to cache.Remember.
 */
#include "filter/spam/HostAddressCacheFile.h"

#include "base/DurableFile.h"
#include "base/ccException.h"
#include "log/Catalogue.h"
#include "log/LogWriter.h"
#include "message/queue/QueueFileCodec.h"

namespace korvex {
namespace {

constexpr int32_t kVersion = 1;
// The file is ours, but a damaged count must not make us loop for long.
constexpr int32_t kMaxEntries = 100000;

void logFileFailure(const std::string& detail) {
    LogLine(CatalogueText(Text::FileReadWriteFailed, kHostAddressCacheFile) + (detail.empty() ? "" : " " + detail));
}

}  // namespace

void LoadHostAddressCache(HostAddressCache& cache, const std::string& folder) {
    std::string bytes;
    // A missing or unreadable file returns before anything is logged.
    if (!ReadWholeFile(folder + "/" + kHostAddressCacheFile, bytes)) return;
    try {
        QueueFileReader in(bytes);
        in.Int32();  // version 1 is the only one there is
        const int32_t count = in.Int32();
        // A negative count reads nothing; at most 100000 entries are read, whatever the count
        // says.
        for (int32_t i = 0; i < count && i < kMaxEntries; ++i) {
            std::string host = in.String();
            std::string address = in.String();
            // Each entry is remembered as soon as it is read, so a read error part-way keeps the
            // earlier entries.
            cache.Remember(host, address);
        }
    } catch (const ccException& error) {
        logFileFailure(error.Text());
    }
}

bool SaveHostAddressCache(const HostAddressCache& cache, const std::string& folder) {
    const auto pairs = cache.Pairs();
    QueueFileWriter out;
    out.Int32(kVersion);
    // The count comes from the same pairs that are written, so it always matches the entries.
    out.Int32(static_cast<int32_t>(pairs.size()));
    for (const auto& pair : pairs) {
        out.String(pair.host);
        out.String(pair.address);
    }
    try {
        WriteFileDurably(folder + "/" + kHostAddressCacheFile, out.Bytes());
        return true;
    } catch (const ccException& error) {
        logFileFailure(error.Text());
        return false;
    }
}

}  // namespace korvex
