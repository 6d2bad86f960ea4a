/*
 * Chooses the bind address: none for empty or "Default", the automatic one for "Automatic",
 * otherwise the setting itself.
 */
#include "net/socket/ConnectionOptions.h"

namespace korvex {

std::string BindAddressFor(const ConnectionOptions& options) {
    if (options.sourceIp.empty() || options.sourceIp == "Default") return {};
    if (options.sourceIp == "Automatic") return options.automaticSourceIp;
    return options.sourceIp;
}

}  // namespace korvex
