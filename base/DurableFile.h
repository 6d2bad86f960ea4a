#pragma once
// Crash-safe file writing: readers and a restarted service see the old file or
// the complete new one, never a torn one.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// How a whole-file replacement is written.
struct ReplaceOptions {
    mode_t mode = 0600;        // exact mode of the new file (fchmod: the umask does not apply)
    bool durable = true;       // fsync the file and the folder; off for files worthless after a crash
    std::string tempName;      // name of the temporary file in the target's folder; empty: target + ".new"
};

// Writes bytes to target through a temporary file: write, fchmod to the exact
// mode, fsync, rename over the target, fsync of the folder. Throws ccException
// (errnoText) on any failure; the old target is then untouched and the
// temporary file removed.
void WriteFileDurably(const std::string& target, std::string_view bytes, mode_t mode = 0600);

// The same with every choice open: no fsync for a status file, a chosen
// temporary name (the log trim's "new__KorvexSrv.log").
void ReplaceFile(const std::string& target, std::string_view bytes, const ReplaceOptions& options);

// Writes all bytes to fd, retrying short writes and EINTR. False on error (errno set).
bool WriteAll(int fd, std::string_view bytes);

class UniqueFd;
// Closes fd now; false when close() reported an error (a write that was lost).
bool CloseChecked(UniqueFd& fd);

// Copies the rest of in to out: copy_file_range, falling back to read and
// write where the file systems cannot (other device, no support). False on
// error (errno set).
bool CopyFileContent(int in, int out);

// Renames from to to unless to exists (EEXIST then). Uses link and unlink on
// file systems without an atomic no-replace rename. False on error (errno set).
bool RenameNoReplace(const std::string& from, const std::string& to);

// fsync of an existing file; throws ccException when it cannot be opened or synced.
void FsyncFile(const std::string& path);

// Asks the kernel to start writing the file's data to disk without waiting
// (sync_file_range), so that a later fsync of it, or of a group of files,
// finds the work mostly done. Best effort: failures are ignored, the fsync
// that follows is what counts.
void StartWriteback(const std::string& path);

// syncfs of the file system that holds path: every file written on it so far
// (data, size and names) is durable when it returns, at the cost of one flush
// instead of one per file. Throws ccException when it cannot be opened or
// the sync reports an error.
void SyncFileSystemOf(const std::string& path);

// fsync of a folder, which makes creations, renames and deletions in it durable.
// Throws ccException on failure.
void FsyncDirectory(const std::string& folder);

// Megabytes (2^20 bytes) an unprivileged writer may still use on the file
// system of path; nullopt when statvfs fails.
std::optional<unsigned long long> FreeMegabytes(const std::string& path);

// The folder part of path ("." when it has none).
std::string FolderOf(const std::string& path);

// Reads the whole file into bytes. False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& bytes);

}  // namespace korvex
