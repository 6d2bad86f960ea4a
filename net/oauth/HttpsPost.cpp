/*
 * Sends one URL-encoded form by HTTPS POST through libcurl and hands back the status code and
 * body. FormEncode builds the request body. HttpsPostForm sets up a fresh easy handle for each
 * call, streams the answer through collect into a size-capped buffer, and turns transport failures
 * into ccException. The unique_ptr deleters free the handle and the header list on every exit,
 * throws included.
 */
#include "net/oauth/HttpsPost.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/ccException.h"

namespace korvex {
namespace {

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// curl_global_init is not thread-safe: once per process, before any handle.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Letters, digits and "-._~" pass through unchanged; every other byte, space included, is escaped.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high nibble comes first, then the low one: a space (0x20) becomes "%20" and '&'
            // (0x26) becomes "%26", so no name or value can split the form.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

struct Collected {
    std::string body;
    bool tooLong = false;
};

size_t collect(char* data, size_t size, size_t count, void* target) {
    auto* collected = static_cast<Collected*>(target);
    const size_t bytes = size * count;
    // The check runs before appending, so the body never exceeds kMaxHttpsReply, and a chunk that
    // would cross the limit is dropped whole.
    if (collected->body.size() + bytes > kMaxHttpsReply) {
        collected->tooLong = true;
        return 0;  // makes libcurl stop with a write error
    }
    collected->body.append(data, bytes);
    return bytes;
}

}  // namespace

std::string FormEncode(const FormFields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += percentEncoded(name) + "=" + percentEncoded(value);
    }
    return out;
}

HttpsReply HttpsPostForm(const std::string& url, const FormFields& fields, const HttpsPostOptions& options) {
    initialiseOnce();
    CurlHandle curl(curl_easy_init());
    if (!curl) throw ccException("POST " + url + ": libcurl could not start");
    // form, headers, collected and reason are all read by libcurl during curl_easy_perform and
    // must stay alive until it returns. CURLOPT_POSTFIELDS keeps a pointer to the text, not a copy
    // of it.
    const std::string form = FormEncode(fields);
    HeaderList headers(curl_slist_append(nullptr, "Accept: application/json"));
    Collected collected;
    char reason[CURL_ERROR_SIZE] = "";
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Tokens travel only encrypted; a redirect could lead them elsewhere.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.timeoutSeconds));
    // libcurl must neither raise nor catch signals here, as its use from several threads requires.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "KorvexSrv");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
    const CURLcode result = curl_easy_perform(h);
    // This is checked before result: a cut-off answer also makes perform fail with a write error,
    // and this message gives the clearer reason.
    if (collected.tooLong) throw ccException("POST " + url + ": answer longer than " + std::to_string(kMaxHttpsReply) + " bytes");
    if (result != CURLE_OK)
        throw ccException("POST " + url + ": " + (reason[0] ? std::string(reason) : curl_easy_strerror(result)));
    HttpsReply reply;
    // Any HTTP status counts as an answer, 4xx and 5xx included; judging it is left to the caller.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(collected.body);
    return reply;
}

}  // namespace korvex
