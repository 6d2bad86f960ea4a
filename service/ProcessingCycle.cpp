#include "service/ProcessingCycle.h"

#include "service/CKorvexSrvApp.h"

namespace korvex {

void ProcessingCycle(CKorvexSrvApp& app, int argument) {
    // The download, filter and delivery phases are not built yet; the cycle
    // runs empty so that the loop, the trigger and the schedule work around it.
    (void)app;
    (void)argument;
}

}  // namespace korvex
