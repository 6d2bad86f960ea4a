#include "net/deliver/DeliveryActions.h"

#include <iterator>

namespace korvex {

namespace {

constexpr RefusalAction kActions[] = {
    {Text::RetryNextCycle, RefusalEffect::KeepQueued},  // "-> wird im nächsten Zyklus erneut zugestellt."
    {Text::WillBeDeleted, RefusalEffect::Delete},      // "-> wird gelöscht."
    {Text::MovedToBadmail, RefusalEffect::Badmail},     // "-> wird in BADMAIL Verzeichnis verschoben."
    {Text::ReroutedTo, RefusalEffect::Reroute},     // "-> wird an %s umgeleitet."
};

}  // namespace

RefusalAction ActionFor(uint32_t reactValue) {
    if (reactValue < std::size(kActions)) return kActions[reactValue];
    return {std::nullopt, RefusalEffect::KeepQueued};
}

}  // namespace korvex
