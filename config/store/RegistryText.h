#pragma once
// The settings store as text in the "Windows Registry Editor Version 5.00"
// format that admins already know:
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Korvex\SMTP]
//   "Server"="mail.corp.example"
//   "Port"=dword:00000019
//   "Blob"=hex:01,02,03          (other types: hex(N):...)
// Files are UTF-8; a UTF-8 byte order mark is skipped.
#include <cstddef>
#include <string>

namespace korvex {

class RegistryStore;

// The key at path and everything below it, keys in tree order.
std::string ExportRegistryText(RegistryStore& store, const std::string& path);

// Imported text may come from anywhere: it is refused whole when longer than
// kMaxRegistryText, and a key path may have at most kMaxKeyDepth levels.
inline constexpr size_t kMaxRegistryText = 16 * 1024 * 1024;
inline constexpr size_t kMaxKeyDepth = 32;

// Applies a whole text as one transaction: on any malformed line nothing is
// changed and ccException names the line ("line 12: ..."). Supports "[-KEY]"
// (delete a key) and "name"=- (delete a value). Throws ccException for a text
// or a key over the limits above.
void ImportRegistryText(RegistryStore& store, const std::string& text);

}  // namespace korvex
