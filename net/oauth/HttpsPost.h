#pragma once
// One HTTPS POST of a form (application/x-www-form-urlencoded) through
// libcurl, for the OAuth endpoints. Only https URLs; the server certificate
// and name are verified against the system trust store or caFile, as for
// every other connection; no redirects are followed.
#include <string>
#include <utility>
#include <vector>

namespace korvex {

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct HttpsPostOptions {
    std::string caFile;        // empty: the system trust store
    int timeoutSeconds = 30;   // the whole exchange
};

struct HttpsReply {
    long status = 0;
    std::string body;          // at most kMaxHttpsReply bytes
};

inline constexpr size_t kMaxHttpsReply = 256 * 1024;

// "a=1&b=x%20y": every byte outside the unreserved set percent-encoded.
std::string FormEncode(const FormFields& fields);

// Sends the form to url and returns the status and body of the answer.
// Blocks for at most options.timeoutSeconds. Throws ccException naming the URL
// and libcurl's reason when no answer came (refused, TLS, time-out, a body
// longer than kMaxHttpsReply). The form itself never appears in the text.
HttpsReply HttpsPostForm(const std::string& url, const FormFields& fields, const HttpsPostOptions& options);

}  // namespace korvex
