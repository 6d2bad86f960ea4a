#pragma once
// A stand-in for the HTTPS form POST of the OAuth client: answers from a
// queue and records every request, so that unit tests see exactly what was
// asked of the token endpoint and when.
#include <deque>
#include <string>
#include <vector>

#include "net/oauth/OAuthClient.h"

namespace korvex::test {

class ScriptedFormPoster {
public:
    struct Request {
        std::string url;
        FormFields fields;
        // The value of field name, "" when absent.
        std::string Field(const std::string& name) const;
    };

    // Queues an answer; once the queue is empty every request gets HTTP 500.
    void Answer(long status, std::string body) { answers_.push_back({status, std::move(body)}); }
    // The poster to hand to OAuthClient / OAuthTokenCache; it refers to this object.
    FormPoster Poster();

    const std::vector<Request>& Requests() const { return requests_; }

private:
    std::deque<HttpsReply> answers_;
    std::vector<Request> requests_;
};

}  // namespace korvex::test
