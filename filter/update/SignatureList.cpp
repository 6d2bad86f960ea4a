/*
 * Reads, writes and builds the signature file lists. ParseSignatureList accepts a server document
 * only when every entry passes SafeSignaturePath and carries a well-formed hash, and
 * SignatureListDocument writes the same shape back. LocalSignatureList builds a list from the
 * files on disk. SignatureSummary reduces a list to one SHA-256, so two lists can be compared by
 * that value alone; Sha256Hex gives both the per-file hashes and that summary.
 */
#include "filter/update/SignatureList.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/DurableFile.h"
#include "base/Strings.h"
#include "config/xml/ccXML_Element.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

bool safeComponent(std::string_view part) {
    // Rejecting a leading dot excludes "." and "..", so no component can step out of the folder.
    if (part.empty() || part.front() == '.') return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

bool hexDigest(std::string_view text) {
    // Only lower-case hex passes; ParseSignatureList lowers the server's hash before this check,
    // so an upper-case digest is still accepted.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
           });
}

std::string childText(const ccXML_Element& element, std::string_view name) {
    const ccXML_Element* child = element.Find(name);
    return child == nullptr ? std::string() : Trimmed(child->Text());
}

}  // namespace

bool SafeSignaturePath(std::string_view path) {
    if (path.empty() || path.size() > 255) return false;
    if (path.ends_with('/')) path.remove_suffix(1);
    for (const std::string& part : Split(path, '/'))
        if (!safeComponent(part)) return false;
    return true;
}

std::optional<SignatureList> ParseSignatureList(std::string_view document) {
    ccXML_Element root;
    if (!root.LoadText(document) || root.Name() != "Korvex_AV_Files") return std::nullopt;
    SignatureList list;
    list.date = childText(root, "Date");
    const ccXML_Element* av = root.Find("AV");
    if (av == nullptr) return std::nullopt;
    for (const auto& child : av->Children()) {
        if (child->Name() != "File") continue;
        // Checked before each addition, so a document with exactly kMaxSignatureEntries files is
        // accepted and one more refuses it whole.
        if (list.entries.size() >= kMaxSignatureEntries) return std::nullopt;
        SignatureEntry entry{childText(*child, "Path"), LowerCase(childText(*child, "SHA256"))};
        if (!SafeSignaturePath(entry.path)) return std::nullopt;
        // A folder entry must carry no hash and a file entry a 64-digit one; either mismatch
        // refuses the whole list.
        if (entry.IsFolder() ? !entry.sha256.empty() : !hexDigest(entry.sha256)) return std::nullopt;
        list.entries.push_back(std::move(entry));
    }
    return list;
}

std::string SignatureListDocument(const SignatureList& list) {
    ccXML_Element root("Korvex_AV_Files");
    if (!list.date.empty()) root.AddChild("Date", list.date);
    ccXML_Element& av = root.AddChild("AV");
    for (const auto& entry : list.entries) {
        ccXML_Element& file = av.AddChild("File");
        file.AddChild("Path", entry.path);
        if (!entry.IsFolder()) file.AddChild("SHA256", entry.sha256);
    }
    return root.DocumentText();
}

SignatureList LocalSignatureList(const std::string& folder) {
    SignatureList list;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& item = *it;
        const std::string relative = fs::path(item.path()).lexically_relative(folder).generic_string();
        std::error_code typeError;
        // Symbolic links are skipped before the type tests, since is_directory and is_regular_file
        // would follow them.
        if (item.is_symlink(typeError)) continue;
        if (item.is_directory(typeError)) {
            // The trailing slash lets IsFolder recognise the entry and makes it equal to the
            // server's folder entries.
            list.entries.push_back({relative + "/", ""});
        } else if (item.is_regular_file(typeError)) {
            std::string bytes;
            list.entries.push_back({relative, ReadWholeFile(item.path().string(), bytes) ? Sha256Hex(bytes) : ""});
        }
    }
    std::sort(list.entries.begin(), list.entries.end(),
              [](const SignatureEntry& a, const SignatureEntry& b) { return a.path < b.path; });
    return list;
}

std::string SignatureSummary(const SignatureList& list) {
    std::vector<std::string> lines;
    for (const auto& entry : list.entries)
        if (!entry.IsFolder()) lines.push_back(entry.path + "\t" + entry.sha256 + "\n");
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) text += line;
    return Sha256Hex(text);
}

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xf];
    }
    return text;
}

}  // namespace korvex
