/*
 * Parses a mail with GMime and collects, as named byte strings for scanning, every decoded leaf
 * part and every uuencoded block found inside text parts. DecodeAttachments checks the raw size
 * and parses the mail. PartCollector then walks the tree depth-first, entering multiparts and
 * attached messages, and writes into the DecodedMail it was given. The first limit reached sets
 * refusal, which stops the walk and any further adds; parts collected before that stay in the
 * result. A nesting overflow that the parser reports only through a warning is also turned into a
 * refusal.
 */
#include "filter/virus/MimeAttachments.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "filter/virus/GObjectRef.h"

namespace korvex {
namespace {

// g_mime_init runs once per process, however many threads decode.
void initialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct ParserOptionsFree {
    void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};
using ParserOptions = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

// The parser stops nesting at its own bound and says so only through this
// warning; the rest of such a mail would go unseen.
void onParserWarning(gint64, GMimeParserWarning code, const gchar*, gpointer overflowed) {
    // overflowed is DecodeAttachments' local flag, passed in as the callback's user data.
    if (code == GMIME_CRIT_NESTING_OVERFLOW) *static_cast<bool*>(overflowed) = true;
}

class PartCollector {
public:
    PartCollector(const DecodeLimits& limits, DecodedMail& out) : limits_(limits), out_(out) {}

    void Walk(GMimeObject* object, int depth) {
        // Once any refusal is set, nothing further is descended into.
        if (object == nullptr || !out_.refusal.empty()) return;
        // The root is depth 0 and each multipart or attached message adds one, so with maxDepth 2
        // a part at depth 3 refuses the mail.
        if (depth > limits_.maxDepth) return refuse("nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            const int count = g_mime_multipart_get_count(multipart);
            for (int i = 0; i < count; ++i) Walk(g_mime_multipart_get_part(multipart, i), depth + 1);
        } else if (GMIME_IS_MESSAGE_PART(object)) {
            // An attached message is walked through its own body part; a message part holding no
            // message adds nothing.
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner != nullptr) Walk(g_mime_message_get_mime_part(inner), depth + 1);
        } else if (GMIME_IS_PART(object)) {
            leaf(GMIME_PART(object));
        }
    }

private:
    // Only the first reason is kept.
    void refuse(std::string why) {
        if (out_.refusal.empty()) out_.refusal = std::move(why);
    }

    void add(std::string name, std::string data) {
        if (data.empty() || !out_.refusal.empty()) return;
        // The byte total includes the part being checked, so with maxDecodedBytes 10, parts of 6
        // and 5 bytes refuse at the second, which is not kept.
        decodedBytes_ += data.size();
        // With maxParts 3 the fourth non-empty part refuses; empty parts are neither counted nor
        // kept.
        if (out_.parts.size() >= limits_.maxParts) return refuse("more than " + std::to_string(limits_.maxParts) + " parts");
        if (decodedBytes_ > limits_.maxDecodedBytes) return refuse("more decoded bytes than the limit");
        // An unnamed part is named by its position among kept parts: with two already kept it
        // becomes "part3".
        if (name.empty()) name = "part" + std::to_string(out_.parts.size() + 1);
        out_.parts.push_back({std::move(name), std::move(data)});
    }

    void leaf(GMimePart* part) {
        GMimeDataWrapper* content = g_mime_part_get_content(part);
        // A part without content adds nothing.
        if (content == nullptr) return;
        GObjectRef<GMimeStream> sink(g_mime_stream_mem_new());
        // the wrapper decodes by the part's transfer encoding (base64, qp, x-uuencode)
        if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return refuse("a part cannot be decoded");
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
        // The decoded bytes are copied into data, which outlives sink.
        std::string data(reinterpret_cast<const char*>(bytes->data), bytes->len);
        const char* fileName = g_mime_part_get_filename(part);
        GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(part));
        const bool text = type != nullptr && g_mime_content_type_is_type(type, "text", "*");
        if (text) inlineUuencoded(data);
        add(fileName ? fileName : "", std::move(data));
    }

    // "begin 644 name" blocks inside a text: old mailers attach files that way.
    void inlineUuencoded(const std::string& text) {
        size_t at = 0;
        while ((at = text.find("begin ", at)) != std::string::npos) {
            // "begin " counts only at the start of a line.
            const bool lineStart = at == 0 || text[at - 1] == '\n';
            const size_t lineEnd = text.find('\n', at);
            const std::string line = text.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
            // Advancing past "begin " before any continue keeps a rejected match from being found
            // again.
            at += 6;
            std::string name;
            if (!lineStart || !beginLine(line, name)) continue;
            // A begin line with no newline after it is the last line, so no block data follows.
            if (lineEnd == std::string::npos) return;
            GMimeEncoding state;
            g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_UUENCODE);
            // the decoder starts after the "begin" line it is told it has passed
            state.state |= GMIME_UUDECODE_STATE_BEGIN;
            const size_t from = lineEnd + 1;
            // blocks never overlap, so a text full of "begin" lines costs one pass
            const size_t endLine = text.find("\nend", from);
            // The block ends just before the next line starting with "end", with the newline kept;
            // without such a line it runs to the end of the text.
            const size_t to = endLine == std::string::npos ? text.size() : endLine + 1;
            // The buffer is sized by the decoder's output bound, then cut to the bytes it actually
            // wrote.
            std::string decoded(g_mime_encoding_outlen(&state, to - from), '\0');
            const size_t n = g_mime_encoding_step(&state, text.data() + from, to - from, decoded.data());
            decoded.resize(n);
            add(name, std::move(decoded));
            // The search resumes at the "end" line.
            at = to;
        }
    }

    // "begin" SP mode (3 or 4 octal digits) SP name
    static bool beginLine(const std::string& line, std::string& name) {
        // Index 6 is just past "begin ".
        size_t i = 6;
        size_t digits = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i, ++digits;
        // "begin 644 a.exe" passes with name "a.exe"; "begin 12 a" and "begin 644" fail.
        if (digits < 3 || digits > 4 || i >= line.size() || line[i] != ' ') return false;
        name = line.substr(i + 1);
        while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
        return !name.empty();
    }

    const DecodeLimits& limits_;
    DecodedMail& out_;
    size_t decodedBytes_ = 0;
};

}  // namespace

DecodedMail DecodeAttachments(std::string_view message, const DecodeLimits& limits) {
    DecodedMail out;
    // The size is checked before parsing, so an oversized mail is never parsed.
    if (message.size() > limits.maxMessageBytes) {
        out.refusal = "larger than " + std::to_string(limits.maxMessageBytes) + " bytes";
        return out;
    }
    initialiseLibrary();
    bool overflowed = false;
    ParserOptions options(g_mime_parser_options_new());
    g_mime_parser_options_set_warning_callback(options.get(), onParserWarning, &overflowed);
    GObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // A null result means the parser found no message in the bytes.
    GObjectRef<GMimeMessage> mail(g_mime_parser_construct_message(parser.get(), options.get()));
    if (!mail) {
        out.refusal = "no message the MIME parser can read";
        return out;
    }
    PartCollector(limits, out).Walk(g_mime_message_get_mime_part(mail.get()), 0);
    // A refusal from the walk takes precedence over the parser's nesting warning.
    if (overflowed && out.refusal.empty()) out.refusal = "nested deeper than the MIME parser follows";
    return out;
}

}  // namespace korvex
