#pragma once

// Reading a file whole, and the one message of a file that cannot be opened
// or read, for both programs.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/native_handles.h"

namespace pelvar {

// "Unable to open file \"<path>\": <the system's reason>".
std::string OpenFileErrorText(const std::string& path, int error_number);

// A file that could not be opened or read; what() is OpenFileErrorText.
class FileOpenFailure : public std::runtime_error {
 public:
  FileOpenFailure(const std::string& path, int error_number);
  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};

// How a reader takes a name it does not find. kMayBeReplaced is for the names
// written by whole-file replacement (ReplaceFile) while others read them: on
// Windows such a replacement may leave the name missing for a moment (wine
// moves the old file away, then the new one in), so the name is looked for
// again for a short while before it counts as missing. Elsewhere a
// replacement never leaves the name missing, and both are the same.
enum class WhenMissing { kAtOnce, kMayBeReplaced };

// The whole content of the file `path`, read through one descriptor from its
// start up to the size it had when opened (a file that grows meanwhile is not
// followed).
// Throws FileOpenFailure when it cannot be opened or read: a folder gives
// EISDIR, any other file that is not a regular one EINVAL (so a pipe or a
// device never blocks the reader).
std::string ReadWholeFile(const std::string& path);

// The same, or nothing when there is no such file (ENOENT, or ENOTDIR for a
// path through something that is not a folder).
std::optional<std::string> ReadWholeFileIfExists(const std::string& path,
                                                 WhenMissing when_missing = WhenMissing::kAtOnce);

// A file opened for reading, with its size when it was opened.
struct OpenedFile {
  UniqueFile file;
  std::uint64_t size = 0;
};

// Opens the regular file `path` for reading, sharing it with writers and with
// a whole-file replacement (on Windows FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE), so that what it holds stays readable whatever happens
// to the name. Nothing when there is no such file or it is not a regular
// file (a folder, a device; on Windows also a name the system cannot take,
// such as one with a backslash or a colon). Throws FileOpenFailure when it
// exists but cannot be opened.
std::optional<OpenedFile> OpenFileToRead(const std::string& path, WhenMissing when_missing = WhenMissing::kAtOnce);

// True when `path` is a regular file, and when it is a folder (links followed).
bool IsRegularFile(const std::string& path);
bool IsFolder(const std::string& path);

// What `path` is, links followed, found without opening it (so a FIFO
// never blocks the caller). kMissing also when it cannot be looked at.
enum class FileKind { kMissing, kRegular, kFolder, kFifo, kSocket, kDevice, kOther };
FileKind KindOfFile(const std::string& path, WhenMissing when_missing = WhenMissing::kAtOnce);

}  // namespace pelvar
