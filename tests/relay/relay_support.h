#pragma once

// Helpers of the relay's tests and benchmark: scripts/relay as a child
// process, a counting door in front of the page server, desktop-like frames,
// and the processes and CPU time of nginx.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/relay/viewer_load.h"
#include "tests/support/test_support.h"

namespace pelvar::test {

// The source tree's scripts/relay.
std::string RelayScript();
// What scripts/relay needs in its environment: the built app folder (for its mirvoinfo).
std::map<std::string, std::string> RelayEnv();

// scripts/relay UPSTREAM PORT with its private folder `dir` (RELAY_DIR), started
// and waited for until it names the viewers' address. Ends it with SIGTERM.
class Relay {
 public:
  // `env` goes to the script (for example NGINX). Throws std::runtime_error
  // with the script's output when it ends instead of getting ready.
  Relay(const std::string& upstream_url, int port, const std::string& dir,
        const std::map<std::string, std::string>& env = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  ChildProcess& process() { return *process_; }
  // The nginx master's process id, from its pid file.
  pid_t NginxMaster() const;

 private:
  std::string dir_;
  int port_;
  std::optional<ChildProcess> process_;
};

// A folder for a relay's private folder: nginx started by root runs its
// workers as "nobody", who must be able to pass through it.
std::string MakeRelayDir(const TempDir& parent, const std::string& name);

// Processes that name `dir` in their command line or hold a file in it open:
// an nginx master started there and its workers, wherever they were moved.
std::vector<pid_t> ProcessesUsing(const std::string& dir);

// User plus system CPU time of the processes, in seconds (0 for one that is gone).
double CpuSeconds(const std::vector<pid_t>& pids);
// `pid` and its children.
std::vector<pid_t> ProcessTree(pid_t pid);

// A door in front of the page server: listens on a free loopback port, passes
// every connection through to `target_port` unchanged, and notes the path of
// each request that reached the page server (one per connection, as the page
// server answers one request per connection).
class CountingDoor {
 public:
  explicit CountingDoor(int target_port);
  ~CountingDoor();
  CountingDoor(const CountingDoor&) = delete;
  CountingDoor& operator=(const CountingDoor&) = delete;

  int port() const { return port_; }
  struct Passage {
    std::string path;  // the request target without its query
    LoadClock::time_point at;
  };
  std::vector<Passage> Passages() const;
  // Requests for each path between `from` and `to`.
  std::map<std::string, int> CountsBetween(LoadClock::time_point from, LoadClock::time_point to) const;

 private:
  void Accept();
  void Pass(UniqueFd client);

  int target_port_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Passage> passages_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A desktop-like 1920 x 1080 picture (windows, lines of text, a little
// noise), encoded as the capture app encodes frames: about 600 KB, like a
// real frame. `variant` changes the picture.
std::string DesktopFrame(int variant, int width = 1920, int height = 1080);

// Writes a frame as the capture app does: the whole file replaced at once.
void WriteFrame(const std::string& target, const std::string& jpeg);

}  // namespace pelvar::test
