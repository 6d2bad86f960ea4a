#pragma once
// The signature file lists: the documents "chkavlist2.xml" (from the update
// server), "org.xml" (the local files), "del.xml" and "new.xml". Root element
// "Korvex_AV_Files" with a "Date" and an "AV" part of entries:
//   <File><Path>sub/name.ndb</Path><SHA256>64 hex digits</SHA256></File>
//   <File><Path>sub/</Path></File>                 (a folder: empty file part)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct SignatureEntry {
    std::string path;    // relative, "/"-separated; ends in "/" for a folder
    std::string sha256;  // lower-case hex; empty for a folder
    bool IsFolder() const { return path.ends_with('/'); }
    bool operator==(const SignatureEntry&) const = default;
};

struct SignatureList {
    std::string date;  // "" when the document has none
    std::vector<SignatureEntry> entries;
};

inline constexpr size_t kMaxSignatureEntries = 10000;

// True for a relative path the update may create: components of letters,
// digits, ".", "_" and "-", none empty or starting with "."; at most 255
// characters; a trailing "/" marks a folder.
bool SafeSignaturePath(std::string_view path);

// The list in a document from the update server. None when it is no list
// document, has more than kMaxSignatureEntries entries, an entry with an
// unsafe path, or a file entry without a 64-digit SHA-256: a list that names
// anything outside the files folder is refused whole.
std::optional<SignatureList> ParseSignatureList(std::string_view document);

// The document of list (readable by ParseSignatureList).
std::string SignatureListDocument(const SignatureList& list);

// The files and folders below folder with their SHA-256, sorted by path;
// symbolic links are not followed. An unreadable file is listed without a
// hash (so it differs from every server entry). A missing folder is empty.
SignatureList LocalSignatureList(const std::string& folder);

// A value that is equal for two lists exactly when they name the same files
// with the same hashes (folders and order do not count).
std::string SignatureSummary(const SignatureList& list);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace korvex
