#pragma once

// A desktop's tray and notifications, as a test plays them on a session bus:
// a StatusNotifierWatcher with a host (what KDE's panel, or GNOME's
// AppIndicator extension, offers), and a notification server, where Qt's tray
// icon puts its balloons. Through it a test reads what a Wayland app's tray
// icon says and picks the entries of its menu, as the panel does.

#include <memory>
#include <string>
#include <vector>

namespace pelvar::test {

class DesktopTray {
 public:
  // Owns org.kde.StatusNotifierWatcher and org.freedesktop.Notifications on
  // the bus at `bus_address`. Throws std::runtime_error when it cannot.
  explicit DesktopTray(const std::string& bus_address);
  ~DesktopTray();
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  // The bus names of the items registered so far.
  std::vector<std::string> Items() const;
  // The title of the first item's tooltip; empty when there is no item or
  // it cannot be read.
  std::string ToolTip() const;
  // Picks the entry labelled `label` in the first item's menu (its "clicked"
  // event, as a panel sends it). Throws std::runtime_error when there is no
  // such entry, or it is disabled.
  void PickMenuEntry(const std::string& label) const;
  // True when the first item's menu has an entry `label` that is enabled.
  bool MenuEntryEnabled(const std::string& label) const;

  struct Notification {
    std::string summary;
    std::string body;
  };
  // Every notification shown so far, in order.
  std::vector<Notification> Notifications() const;

 private:
  struct Service;
  std::unique_ptr<Service> service_;
};

}  // namespace pelvar::test
