/*
 * Builds the HTTP request that every update fetch uses from the configuration's source address,
 * proxy settings and CA file, and normalises a server base URL.
 */
#include "filter/update/UpdateRequest.h"

#include "base/Strings.h"
#include "config/model/Korvex_Configuration.h"

namespace korvex {

HttpFetchRequest UpdateRequest(const Korvex_Configuration& config, const std::string& url) {
    HttpFetchRequest request;
    request.url = url;
    request.bindAddress = config.External_source_IP;
    request.useProxy = config.UseHTTPProxy;
    request.proxyHost = config.HTTPProxy;
    request.proxyPort = config.HTTPProxyPort;
    request.proxyUser = config.HTTPProxyuser;
    request.proxyPassword = config.HTTPProxypassword;
    request.tls.caFile = config.CA_File;
    return request;
}

std::string WithTrailingSlash(std::string base) {
    base = Trimmed(base);
    if (base.empty()) return base;
    while (base.ends_with('/')) base.pop_back();
    return base + "/";
}

}  // namespace korvex
