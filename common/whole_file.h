#pragma once

// Reading a file whole, and the one message of a file that cannot be opened
// or read, for both programs.

#include <optional>
#include <stdexcept>
#include <string>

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

// The whole content of the file `path`, read through one descriptor from its
// start up to the size it had when opened (a file that grows meanwhile is not
// followed).
// Throws FileOpenFailure when it cannot be opened or read: a folder gives
// EISDIR, any other file that is not a regular one EINVAL (so a pipe or a
// device never blocks the reader).
std::string ReadWholeFile(const std::string& path);

// The same, or nothing when there is no such file (ENOENT, or ENOTDIR for a
// path through something that is not a folder).
std::optional<std::string> ReadWholeFileIfExists(const std::string& path);

}  // namespace pelvar
