// The ports browsers refuse, as the Fetch standard lists them.

#include "app/browser_ports.h"

#include <gtest/gtest.h>

namespace pelvar::app {
namespace {

TEST(BrowserPortsTest, RefusedAndAcceptedPorts) {
  // The list's ends and a few between, and 0 (no port a browser can ask for).
  for (const int port : {0, 1, 7, 22, 25, 110, 1719, 2049, 5060, 6000, 6566, 6669, 6697, 10080}) {
    EXPECT_TRUE(BrowsersRefusePort(port)) << port;
    EXPECT_TRUE(RefusedPortMessage(port).has_value()) << port;
  }
  // Their neighbours and the ports presenters choose.
  // 4190 and 6679 are on the standard's list since 2024, but Chromium opens them.
  for (const int port : {2, 8, 24, 26, 80, 443, 1718, 4190, 6001, 6670, 6679, 8000, 8080, 8443, 10079, 10081, 65535}) {
    EXPECT_FALSE(BrowsersRefusePort(port)) << port;
    EXPECT_FALSE(RefusedPortMessage(port).has_value()) << port;
  }
  EXPECT_EQ(RefusedPortMessage(6000),
            "Viewers' browsers refuse port 6000: it is on their list of blocked ports, so the page would not open "
            "there. Choose another port, such as 8080.");
}

}  // namespace
}  // namespace pelvar::app
