/*
 * Answers the OAuth client's form posts from a queue of replies, in order, and records each
 * request before answering it.
 */
#include "support/ScriptedFormPoster.h"

namespace korvex::test {

std::string ScriptedFormPoster::Request::Field(const std::string& name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return {};
}

FormPoster ScriptedFormPoster::Poster() {
    return [this](const std::string& url, const FormFields& fields, const HttpsPostOptions&) {
        requests_.push_back({url, fields});
        // Once the queue is empty, requests are still recorded, and each gets 500 with
        // "script_ended".
        if (answers_.empty()) return HttpsReply{500, "{\"error\":\"script_ended\"}"};
        HttpsReply reply = answers_.front();
        answers_.pop_front();
        return reply;
    };
}

}  // namespace korvex::test
