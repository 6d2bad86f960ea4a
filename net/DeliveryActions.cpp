#include "net/DeliveryActions.h"

#include <iterator>

namespace korvex {

namespace {

constexpr RefusalAction kActions[] = {
    {248, RefusalEffect::KeepQueued},  // "-> wird im nächsten Zyklus erneut zugestellt."
    {249, RefusalEffect::Delete},      // "-> wird gelöscht."
    {250, RefusalEffect::Badmail},     // "-> wird in BADMAIL Verzeichnis verschoben."
    {251, RefusalEffect::Reroute},     // "-> wird an %s umgeleitet."
};

}  // namespace

RefusalAction ActionFor(uint32_t reactValue) {
    if (reactValue < std::size(kActions)) return kActions[reactValue];
    return {0, RefusalEffect::KeepQueued};
}

}  // namespace korvex
