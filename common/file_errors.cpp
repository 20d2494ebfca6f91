// The messages of files that cannot be opened or created, the same on every
// system; only the reason's text and the path's separators are the system's own.

#include "common/replace_file.h"
#include "common/system_reason.h"
#include "common/whole_file.h"

namespace pelvar {

std::string OpenFileErrorText(const std::string& path, int error_number) {
  return "Unable to open file \"" + SystemPathText(path) + "\": " + SystemReason(error_number);
}

FileOpenFailure::FileOpenFailure(const std::string& path, int error_number)
    : std::runtime_error(OpenFileErrorText(path, error_number)), error_number_(error_number) {}

std::string CreateFileError(const std::string& target, int error_number) {
  return "Unable to create file \"" + SystemPathText(target) + "\": " + SystemReason(error_number);
}

}  // namespace pelvar
