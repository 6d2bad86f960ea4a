#pragma once
// The configured reactions to a refused message (React_on_Exchange_Err1 for
// refused recipients, Err2 for spam or policy refusals, Err3 for a message
// without sender) as one table.
#include <cstdint>
#include <optional>

#include "log/Catalogue.h"

namespace korvex {

enum class RefusalEffect {
    KeepQueued,  // try again in the next cycle
    Delete,      // done without delivery
    Badmail,     // moved to "badmail"
    Reroute,     // delivered to the reroute address instead
};

struct RefusalAction {
    std::optional<Text> logText;  // catalogue text to log, if any
    RefusalEffect effect;
};

// The row for a setting's value; values without a row keep the message
// queued without a log line.
RefusalAction ActionFor(uint32_t reactValue);

}  // namespace korvex
