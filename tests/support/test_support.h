#pragma once

// Helpers for tests that run the real binaries: private temporary folders,
// child processes, free ports, a private X server, raw HTTP over loopback.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace pelvar::test {

using namespace std::chrono_literals;

// Generous default deadline: machines are small and shared.
inline constexpr std::chrono::milliseconds kDeadline = 30s;

// Polls `condition` until it holds or `deadline` passes; returns its last answer.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool IsRegularFile(const std::string& path);
// The names of the entries of `folder` (not below it).
std::set<std::string> NamesIn(const std::string& folder);
// What lstat says of `path`; std::runtime_error when it cannot.
struct stat StatOf(const std::string& path);
// This process's resident memory in KiB (VmRSS), or -1.
long ResidentKiB();

// Sets the process's umask for the life of the object (programs started
// meanwhile inherit it).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Gives a folder `mode` for the life of the object, then 0700 again, so that
// its TempDir can remove it. std::runtime_error when the mode cannot be set.
class ScopedFolderMode {
 public:
  ScopedFolderMode(std::string folder, mode_t mode);
  ~ScopedFolderMode();
  ScopedFolderMode(const ScopedFolderMode&) = delete;
  ScopedFolderMode& operator=(const ScopedFolderMode&) = delete;

 private:
  std::string folder_;
};

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeTcpPort();

// A child process with its own environment; stdout and stderr go to files.
class ChildProcess {
 public:
  // `env` entries are added to (or replace those of) this process's environment;
  // an entry with an empty value removes the variable.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& working_dir = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the child ended by itself (128 + signal when killed), or nothing by the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline = kDeadline);
  bool Running();
  void Signal(int signal_number);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string output_dir_;
};

// A private X server (Xvfb) for one fixture; the display number comes from
// -displayfd, so fixtures never collide. `extra_args` go to Xvfb as they are
// (for example {"-extension", "MIT-SHM"} to run without that extension).
class Xvfb {
 public:
  explicit Xvfb(int width = 1024, int height = 768, int depth = 24, const std::vector<std::string>& extra_args = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }  // ":N"

 private:
  std::optional<ChildProcess> server_;
  std::string display_;
};

// Sends `request` to 127.0.0.1:`port` and returns every byte received until the
// server closes the connection (or the deadline passes). Empty when no connection.
std::string HttpExchange(int port, const std::string& request, std::chrono::milliseconds deadline = kDeadline);
// True when something accepts connections on 127.0.0.1:`port`.
bool PortAnswers(int port);
// A connection to 127.0.0.1:`port`; invalid when none could be made.
UniqueFd ConnectLoopback(int port);
// A listening socket that holds `port` on all interfaces, as another program
// would; invalid when the port cannot be had. With `reuse_address`,
// connections of an earlier listener in TIME_WAIT do not count, as for the
// page server itself.
UniqueFd HoldPort(int port, bool reuse_address = false);

// A ready app folder in a temporary place: copies of the named built
// executables beside a copy of the shipped web files, a runtime folder for
// the single-instance locks and a free port.
class AppFolder {
 public:
  // With `runtime_files`, web/ also gets a small desktop.jpg and memo.txt, as
  // the capture app would have left them, so the page server starts.
  explicit AppFolder(const std::vector<std::string>& executables = {"mirvoconsole"}, bool runtime_files = true);
  const std::string& dir() const { return root_.path(); }  // without trailing "/"
  std::string operator/(const std::string& name) const { return root_ / name; }
  std::string web(const std::string& name) const { return root_.path() + "/web/" + name; }
  const std::string& runtime_dir() const { return runtime_.path(); }
  int port() const { return port_; }
  // The environment for programs started from this folder.
  std::map<std::string, std::string> Env() const;
  // Writes mirvo.ini with Port = port() and the given further lines of the section.
  void WriteSettings(const std::string& more_lines = "Speed=1000\r\nTitle=Class-1\r\n") const;

 private:
  TempDir root_;
  TempDir runtime_;
  int port_;
};

// The system's reasons as the programs' messages give them: a missing file,
// a missing folder on the way to a file, a folder where a file was expected.
std::string MissingFileReason();
std::string MissingFolderReason();
std::string FolderReason();
// ... and a folder in the way of a whole-file replacement ("Is a directory";
// Windows refuses the replacement with "Access denied").
std::string FolderInTheWayReason();
// True where the file system ignores the letter case of names (Windows).
bool NamesIgnoreCase();

// The folder that the build assembles (executables and web files), or the
// view of it in $PELVAR_TEST_DIST_DIR when that is set (see ordinary_user.h).
std::string DistDir();

}  // namespace pelvar::test
