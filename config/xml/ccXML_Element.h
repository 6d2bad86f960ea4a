#pragma once
// A minimal XML element tree for the small documents the service downloads
// (blacklist zone lists, signature file lists): elements and text only. There
// is no entity expansion, no CDATA, no comments: "&amp;" stays "&amp;" and an
// empty-element tag reads as a start tag. That narrowness is what keeps the
// reader safe on downloaded input, together with its depth and size limits.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

class ccXML_Element {
public:
    // Documents larger than this, or nested deeper, are refused by Load.
    static constexpr size_t kMaxDocumentBytes = 4 * 1024 * 1024;
    static constexpr int kMaxDepth = 64;

    ccXML_Element() = default;
    explicit ccXML_Element(std::string tag) : tag_(std::move(tag)) {}

    // Reads the document in file into this element, which becomes its root
    // (what it held before is dropped). False when the file cannot be read,
    // is larger than kMaxDocumentBytes, holds no element, is cut short, or
    // nests deeper than kMaxDepth; the part read so far stays attached.
    bool Load(const std::string& fileName);
    // The same on a document already in memory.
    bool LoadText(std::string_view document);

    // Writes this element as a document (fixed declaration, two blanks of
    // indentation per level, text unescaped) through a temporary file that
    // replaces fileName only when complete. False when it cannot be written.
    bool Save(const std::string& fileName) const;
    // The bytes Save writes.
    std::string DocumentText() const;

    // The descendant at a "/"-separated path of element names (letter case
    // ignored); the first name may be this element's own. nullptr when none.
    const ccXML_Element* Find(std::string_view path) const;
    ccXML_Element* Find(std::string_view path);

    // Appends a child and returns it; it lives as long as this element.
    ccXML_Element& AddChild(std::string tag, std::string text = {});

    // The whole start tag text (name and any attributes, unparsed).
    const std::string& Tag() const { return tag_; }
    void SetTag(std::string tag) { tag_ = std::move(tag); }
    // The tag up to its first blank.
    std::string Name() const;
    const std::string& Text() const { return text_; }
    void SetText(std::string text) { text_ = std::move(text); }
    const std::vector<std::unique_ptr<ccXML_Element>>& Children() const { return children_; }

private:
    void write(std::string& out, size_t indentation) const;

    std::string tag_;
    std::string text_;
    std::vector<std::unique_ptr<ccXML_Element>> children_;
};

}  // namespace korvex
