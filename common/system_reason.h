#pragma once

#include <string>

namespace pelvar {

// The system's text for an errno value ("No such file or directory"), as
// every error message of both programs gives it. Thread-safe.
std::string SystemReason(int error_number);

}  // namespace pelvar
