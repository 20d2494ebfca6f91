#pragma once

#include <string>

namespace pelvar {

// The system's text for an errno value ("No such file or directory"), as
// every error message of both programs gives it. Thread-safe.
std::string SystemReason(int error_number);

// A path (kept with "/" between the names, as every path is above the
// platform layer) as the system writes file names in messages: on Windows
// with "\" between the names, elsewhere as it is.
std::string SystemPathText(std::string path);

}  // namespace pelvar
