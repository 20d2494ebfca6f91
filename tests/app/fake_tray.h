#pragma once

#include <string>

struct xcb_connection_t;

namespace pelvar::test {

// The smallest system tray an X11 program can find: a window that owns the
// tray selection of screen 0 and announces itself. Programs then put their
// tray icons up (as small windows of their own); when the object goes, the
// tray goes with it.
class FakeSystemTray {
 public:
  explicit FakeSystemTray(const std::string& display);
  ~FakeSystemTray();
  FakeSystemTray(const FakeSystemTray&) = delete;
  FakeSystemTray& operator=(const FakeSystemTray&) = delete;

 private:
  xcb_connection_t* connection_ = nullptr;
};

}  // namespace pelvar::test
