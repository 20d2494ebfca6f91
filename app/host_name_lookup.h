#pragma once

#include <string>
#include <vector>

namespace pelvar::app {

// The IPv4 addresses that getaddrinfo gives for the host's own name
// (gethostname), in order, as dotted text; nothing when either call fails.
// On Windows the caller has Winsock started.
std::vector<std::string> HostNameIPv4Addresses();

}  // namespace pelvar::app
