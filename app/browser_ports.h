#pragma once

// Ports that web browsers refuse to connect to whatever answers there
// (Chromium: ERR_UNSAFE_PORT): the "bad ports" of the WHATWG Fetch standard,
// which Chromium, Firefox and Safari share. A page server listening on one
// of them reaches curl but no viewer's browser.

#include <optional>
#include <string>

namespace pelvar::app {

// True when browsers refuse `port`.
bool BrowsersRefusePort(int port);

// The sentence for the presenter when Start would share on a port browsers
// refuse, suggesting 8080; nothing for a port they accept.
std::optional<std::string> RefusedPortMessage(int port);

}  // namespace pelvar::app
