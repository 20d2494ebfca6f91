#include "app/browser_ports.h"

#include <algorithm>
#include <array>

namespace pelvar::app {

namespace {

// The Fetch standard's list (fetch.spec.whatwg.org, "bad port"), sorted,
// as browsers enforce it: 4190 and 6679, added to the standard in 2024, are
// left out, since Chromium 156 still opens them, and Start must never be
// refused on a port viewers can open (tests/web/browser_ports.test.mjs
// checks the list against the installed Chromium).
constexpr std::array<int, 80> kRefusedPorts{
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,   42,   43,
    53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,  111,  113,  115,  117,
    119,  123,  135,  137,  139,  143,  161,  179,  389,  427,  465,  512,  513,  514,  515,  526,
    530,  531,  532,  540,  548,  554,  556,  563,  587,  601,  636,  989,  990,  993,  995,  1719,
    1720, 1723, 2049, 3659, 4045, 5060, 5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080};
static_assert(std::is_sorted(kRefusedPorts.begin(), kRefusedPorts.end()));

}  // namespace

bool BrowsersRefusePort(int port) {
  return port == 0 || std::binary_search(kRefusedPorts.begin(), kRefusedPorts.end(), port);
}

std::optional<std::string> RefusedPortMessage(int port) {
  if (!BrowsersRefusePort(port)) return std::nullopt;
  const std::string number = std::to_string(port);
  return "Viewers' browsers refuse port " + number +
         ": it is on their list of blocked ports, so the page would not open there. Choose another port, such "
         "as 8080.";
}

}  // namespace pelvar::app
