#pragma once

// Helpers of the Windows tests that run programs: a child process with its
// handle, a temporary app folder with the real page server, sockets that
// hold a port.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/native_handles.h"
#include "tests/support/test_support.h"

namespace pelvar::test {

// Starts Winsock 2.2 for the test program (once).
void StartWinsockForTests();

// A listening TCP socket on `port` of every address: "ipv4", "ipv6" (IPv6
// alone) or "dual" (one IPv6 socket for both); invalid when the port cannot
// be had.
UniqueSocket ListenOn(std::uint16_t port, const std::string& family);

// A program started with CreateProcessW, no window, its output on the null
// device. Ended with TerminateProcess on destruction if it still runs.
class WindowsChild {
 public:
  WindowsChild(const std::string& executable, const std::vector<std::string>& arguments = {},
               const std::string& working_dir = {});
  ~WindowsChild();
  WindowsChild(const WindowsChild&) = delete;
  WindowsChild& operator=(const WindowsChild&) = delete;

  std::int64_t pid() const { return pid_; }
  bool Running() const;
  // The exit code once it has ended, or nothing by the deadline.
  std::optional<std::uint32_t> WaitForExit(std::chrono::milliseconds deadline = kDeadline) const;

 private:
  UniqueFile process_;
  std::int64_t pid_ = 0;
};

// A temporary app folder holding a copy of the Windows build's
// mirvoconsole.exe and web files, with mirvo.ini set to a free port.
class ServerFolder {
 public:
  ServerFolder();
  const std::string& dir() const { return root_.path(); }  // without trailing "/"
  std::string exe() const { return root_ / "mirvoconsole.exe"; }
  std::uint16_t port() const { return port_; }

 private:
  TempDir root_;
  std::uint16_t port_;
};

// The folder of tools built beside the test programs (listen_tool.exe).
std::string TestToolsDir();

}  // namespace pelvar::test
