#include "common/system_reason.h"

#include <string.h>

namespace pelvar {

std::string SystemReason(int error_number) {
  char buffer[128];
  return ::strerror_r(error_number, buffer, sizeof buffer);  // GNU form: thread-safe, returns the text
}

std::string SystemPathText(std::string path) { return path; }

}  // namespace pelvar
