#pragma once
// Crash-safe file writing: readers and a restarted service see the old file or
// the complete new one, never a torn one.
#include <string>
#include <string_view>

namespace korvex {

// Writes bytes to target through target + ".new": write, fsync, rename over the
// target, fsync of the folder. Throws ccException (errnoText) on any failure;
// the old target is then untouched and the temporary file removed.
void WriteFileDurably(const std::string& target, std::string_view bytes);

// Writes all bytes to fd, retrying short writes and EINTR. False on error (errno set).
bool WriteAll(int fd, std::string_view bytes);

class UniqueFd;
// Closes fd now; false when close() reported an error (a write that was lost).
bool CloseChecked(UniqueFd& fd);

// fsync of an existing file; throws ccException when it cannot be opened or synced.
void FsyncFile(const std::string& path);

// fsync of a folder, which makes creations, renames and deletions in it durable.
// Throws ccException on failure.
void FsyncDirectory(const std::string& folder);

// The folder part of path ("." when it has none).
std::string FolderOf(const std::string& path);

// Reads the whole file into bytes. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

}  // namespace korvex
