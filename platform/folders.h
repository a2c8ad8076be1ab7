#pragma once
// Environment variables, the executable's folder and folder creation.

#include <sys/types.h>
#include <string>
#include <string_view>

#include "platform/filedescriptor.h"

namespace platform {

// Looks a variable up ignoring the case of its name; the exact spelling wins
// when both exist. Unset gives "".
std::string GetEnvVar(const std::string& name);

// Absolute path of the running executable and its folder (with a trailing "/").
std::string ExePath();
std::string ExeFolder();

// Creates the folder and every missing parent with the given mode. True when
// the folder exists afterwards.
bool ForceDirectories(const std::string& path, mode_t mode = 0750);

std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExcludeTrailingPathDelimiter(const std::string& path);
// Joins two path pieces with exactly one "/" between them.
std::string JoinPath(const std::string& folder, const std::string& name);
// The last component of a path ("a/b/c.log" -> "c.log").
std::string ExtractFileName(const std::string& path);
// The folder part with its trailing "/" ("a/b/c.log" -> "a/b/"); "" for a bare name.
std::string ExtractFilePath(const std::string& path);
// Replaces (or adds) the extension: ChangeFileExt("a/b.ini", ".yaml") -> "a/b.yaml".
std::string ChangeFileExt(const std::string& path, const std::string& ext);

bool FileExists(const std::string& path);
// True when anything is found at the path: a file, a device, a folder.
bool PathExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// Reads a whole file; false when it cannot be read.
bool ReadFileText(const std::string& path, std::string& content);
// Writes a whole file atomically: a temporary file in the same folder, created
// new with the given mode (never opened through a link or over a file already
// there), flushed to disk and renamed over the target. False on failure, with
// errno set, leaving the old file untouched.
bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode = 0600);

// Creates the file anew (a file of that name, even one being executed, is
// removed first), writes the content, makes it executable (0750 whatever the
// umask) and flushes it to disk. Raises EOSError naming the step and the
// reason ("Cannot write \"<path>\": No space left on device") and leaves no
// file behind when any step fails.
void WriteExecutableFile(const std::string& path, const std::string& content);
// Removes a file; false when it cannot (a missing file included).
bool DeleteFile(const std::string& path);
// Renames a file; across file systems, where a rename cannot, copies it
// (written atomically with the given mode) and removes the original.
bool MoveFile(const std::string& from, const std::string& to, mode_t mode);

// Opens a file for appending and locks it against every other writer, as a
// share-deny-write open would: another locked open of it, in this process or
// another, fails while this owner holds it. A missing file is created with
// the given mode and `created` tells so. An existing name is opened only as a
// file to trust (see trustedfile.h), never through a link, and only in a
// folder that is not itself a link. An empty owner when either fails.
TFileDescriptor OpenLockedForAppend(const std::string& path, mode_t mode, bool& created);
// Writes every byte, resuming after a signal; false on a write error.
bool WriteAllBytes(int fd, std::string_view data);
// True when the standard output is a terminal.
bool StdOutIsTerminal();
// The standard output's descriptor, for WriteAllBytes.
constexpr int kStdOut = 1;

}  // namespace platform
