#pragma once
// The HTTP request for a document of an update server, as the settings say:
// source address, web proxy with its credentials, and the trust store for
// https. Shared by the blacklist zone list and the signature update.
#include <string>

#include "net/http/HttpFetch.h"

namespace korvex {

class Korvex_Configuration;

// A GET request for url through the configured proxy (UseHTTPProxy,
// HTTPProxy, HTTPProxyPort, HTTPProxyuser, HTTPProxypassword), bound by
// External_source_IP and verified against CA_File for https.
HttpFetchRequest UpdateRequest(const Korvex_Configuration& config, const std::string& url);

// base with exactly one "/" at its end ("" stays "").
std::string WithTrailingSlash(std::string base);

}  // namespace korvex
