#pragma once
// What the viewer listeners and their sessions share: the service's log
// object, the configuration transfer, who may connect, the host name of the
// greeting.
#include <cstddef>
#include <string>

#include "log/Dialog_with_Logfile_and_Trigger.h"
#include "net/socket/AllowedNetworks.h"
#include "net/viewer/ViewerTransfer.h"

namespace korvex {

struct ViewerContext {
    Dialog_with_Logfile_and_Trigger& log;
    ViewerTransfer transfer;
    AllowedNetworks allowed;
    std::string hostName;
    // Sessions one listener keeps open at once; more are refused.
    size_t maxSessions = 20;
};

}  // namespace korvex
