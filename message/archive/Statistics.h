#pragma once
// "mailstats.csv": one line per delivered message, fields separated by ";".
#include <sys/types.h>

#include <ctime>
#include <string>

namespace korvex {

class cMessage;

inline constexpr const char* kStatisticsFileName = "mailstats.csv";
inline constexpr mode_t kStatisticsFileMode = 0640;
inline constexpr const char* kStatisticsColumnLine =
    "\"time and date\";\"from\";\"to\";\"size\";\"subject\";\"virus\"\r\n";

// The record line: "%c" local time of now, the sender with every double quote
// made an apostrophe, recipients, size, the subject as it is, the virus name;
// text fields in double quotes, ending in CR LF.
std::string StatisticsRecord(const cMessage& message, const std::string& recipients, long long size,
                             std::time_t now);

// Appends one record for message to folder/mailstats.csv, created when
// missing; a file that is still empty first gets the column line. recipients
// is written as given (for instance the addresses the server accepted,
// joined by ", "). A file that cannot be opened or written loses the
// record silently: statistics never hold up a delivery. Never throws.
void WriteStatistics(const cMessage& message, const std::string& recipients, const std::string& folder = ".",
                     std::time_t now = std::time(nullptr));

}  // namespace korvex
