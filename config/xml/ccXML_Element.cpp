/*
 * Reads a small XML-like document into a tree of elements and writes the tree back with a
 * declaration and two-blank indentation. Load checks the file's size with stat before reading it,
 * then LoadText clears the element and hands the text to a Reader. The Reader scans from '<' to
 * '>' and recurses once per opening tag until it meets the matching end tag, compared in lower
 * case, up to kMaxDepth levels. A tag keeps its attributes; Name is the part before the first
 * blank, and Find follows slash-separated names without regard to case.
 */
#include "config/xml/ccXML_Element.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/DurableFile.h"
#include "base/Strings.h"
#include "base/ccException.h"

namespace korvex {
namespace {

constexpr std::string_view kDeclaration =
    "<?xml version = \"1.0\" encoding = \"ISO-8859-1\" standalone = \"yes\" ?>\n";

// "Account" and "ACCOUNT" match.
bool sameName(std::string_view a, std::string_view b) { return LowerCase(a) == LowerCase(b); }

// The tag "Account id=3" gives the name "Account"; a tag without a blank is its own name.
std::string nameOf(std::string_view tag) { return std::string(tag.substr(0, tag.find(' '))); }

// Walks the document byte by byte as the reading rules describe.
class Reader {
public:
    explicit Reader(std::string_view document) : doc_(document) {}

    // The bytes up to the next stop character, which is consumed; false at
    // the end of the document.
    bool collectUpTo(char stop, std::string& out) {
        const size_t at = doc_.find(stop, pos_);
        if (at == std::string_view::npos) {
            // Moving to the end makes every later call fail as well.
            pos_ = doc_.size();
            return false;
        }
        out.assign(doc_.substr(pos_, at - pos_));
        pos_ = at + 1;
        return true;
    }

    bool readRoot(ccXML_Element& root) {
        std::string tag;
        for (;;) {
            // The declaration also comes out as the bytes between '<' and '>', as "?xml ... ?", so
            // any number of declarations before the root are skipped.
            if (!collectUpTo('<', tag) || !collectUpTo('>', tag)) return false;
            tag = Trimmed(tag);
            if (tag.rfind("?xml", 0) != 0) break;  // the declaration is skipped
        }
        root.SetTag(tag);
        // The root counts as depth 1.
        return readContent(root, 1);
    }

    bool readContent(ccXML_Element& element, int depth) {
        // The end tag is built from the name only: for "Account id=3" it is "/account", compared
        // with the lower-cased tag that was read.
        const std::string endTag = "/" + LowerCase(element.Name());
        std::string text;
        std::string tag;
        for (;;) {
            if (!collectUpTo('<', text)) return false;
            // Only line breaks are removed, so text spread over lines is joined without them.
            std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
            // Each run before a tag replaces the last: the element keeps the
            // text that stands before its last tag.
            element.SetText(Trimmed(text));
            if (!collectUpTo('>', tag)) return false;
            tag = Trimmed(tag);
            if (LowerCase(tag) == endTag) return true;
            // Deeper nesting fails the whole load rather than recursing further.
            if (depth >= ccXML_Element::kMaxDepth) return false;
            // Attached before it is read: a document cut short keeps what was read.
            if (!readContent(element.AddChild(tag), depth + 1)) return false;
        }
    }

private:
    std::string_view doc_;
    size_t pos_ = 0;
};

}  // namespace

bool ccXML_Element::Load(const std::string& fileName) {
    // Cleared first, so a load refused before reading leaves nothing of the previous tree.
    tag_.clear();
    text_.clear();
    children_.clear();
    struct stat info {};
    // Refused before reading: a hostile server could send gigabytes.
    if (::stat(fileName.c_str(), &info) != 0 || static_cast<size_t>(info.st_size) > kMaxDocumentBytes) return false;
    std::string document;
    if (!ReadWholeFile(fileName, document)) return false;
    return LoadText(document);
}

bool ccXML_Element::LoadText(std::string_view document) {
    tag_.clear();
    text_.clear();
    children_.clear();
    // Checked here too, for texts that do not come from a file.
    if (document.size() > kMaxDocumentBytes) return false;
    return Reader(document).readRoot(*this);
}

std::string ccXML_Element::Name() const { return nameOf(tag_); }

ccXML_Element& ccXML_Element::AddChild(std::string tag, std::string text) {
    // Children are held through unique_ptr, so the returned reference stays valid while more
    // children are added.
    children_.push_back(std::make_unique<ccXML_Element>(std::move(tag)));
    children_.back()->text_ = std::move(text);
    return *children_.back();
}

void ccXML_Element::write(std::string& out, size_t indentation) const {
    const std::string blanks(indentation, ' ');
    // A leaf writes its text between its tags on one line. An element with children writes only
    // the children, each indented two more blanks.
    if (children_.empty()) {
        out += blanks + "<" + tag_ + ">" + text_ + "</" + Name() + ">\n";
        return;
    }
    out += blanks + "<" + tag_ + ">\n";
    for (const auto& child : children_) child->write(out, indentation + 2);
    out += blanks + "</" + Name() + ">\n";
}

std::string ccXML_Element::DocumentText() const {
    std::string out(kDeclaration);
    write(out, 0);
    return out;
}

bool ccXML_Element::Save(const std::string& fileName) const {
    try {
        // DocumentText runs inside the try as well, but only a ccException becomes false.
        WriteFileDurably(fileName, DocumentText());
        return true;
    } catch (const ccException&) {
        return false;
    }
}

const ccXML_Element* ccXML_Element::Find(std::string_view path) const {
    const size_t slash = path.find('/');
    const std::string_view first = path.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // The first part may name this element itself, so from a root named Config both "Config/SMTP"
    // and "SMTP" reach the same child. Only the first matching child is followed.
    if (sameName(first, Name())) return rest.empty() ? this : Find(rest);
    for (const auto& child : children_)
        if (sameName(first, child->Name())) return rest.empty() ? child.get() : child->Find(rest);
    return nullptr;
}

ccXML_Element* ccXML_Element::Find(std::string_view path) {
    // Casting the result back is allowed because it points into this non-const tree.
    return const_cast<ccXML_Element*>(std::as_const(*this).Find(path));
}

}  // namespace korvex
