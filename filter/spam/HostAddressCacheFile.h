#pragma once
// "ipcache.tmp": the host address cache kept across restarts. Version 1:
// int32 version, int32 count, then per entry the host name and the address
// in the queue files' string encoding.
#include <string>

#include "net/dns/DnsLookup.h"

namespace korvex {

inline constexpr const char* kHostAddressCacheFile = "ipcache.tmp";

// Adds the entries of folder/ipcache.tmp to cache. A missing file adds
// nothing; a damaged one adds the entries before the damage and logs text 78.
void LoadHostAddressCache(HostAddressCache& cache, const std::string& folder);

// Writes cache to folder/ipcache.tmp through a durable replacement; a failed
// write logs text 78 and returns false.
bool SaveHostAddressCache(const HostAddressCache& cache, const std::string& folder);

}  // namespace korvex
