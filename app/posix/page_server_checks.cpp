// The listening check on Linux: /proc/PID/net/tcp{,6} and /proc/PID/fd.
#include "app/page_server_checks.h"

#include <dirent.h>
#include <string.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>


namespace pelvar::app {

namespace {

// TCP state 0A of /proc/net/tcp: LISTEN.
constexpr std::string_view kListenState = "0A";

// The socket inodes of the table `table` (/proc/PID/net/tcp or tcp6) that
// listen on `port`. Each line: "sl local_address rem_address st ... inode",
// the local address as HEX_ADDRESS:HEX_PORT.
void AddListeningInodes(const std::string& table, std::uint16_t port, std::set<unsigned long>& inodes) {
  std::ifstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto colon = local.rfind(':');
    if (state != kListenState || colon == std::string::npos) continue;
    unsigned local_port = 0;
    const char* first = local.data() + colon + 1;
    const char* last = local.data() + local.size();
    const auto [end, error] = std::from_chars(first, last, local_port, 16);
    if (error == std::errc() && end == last && local_port == port) inodes.insert(inode);
  }
}

// The inode of "socket:[INODE]", the link of /proc/PID/fd that names a socket.
std::optional<unsigned long> SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  unsigned long inode = 0;
  const char* first = link.data() + kPrefix.size();
  const char* last = link.data() + link.size() - 1;
  const auto [end, error] = std::from_chars(first, last, inode);
  if (error != std::errc() || end != last) return std::nullopt;
  return inode;
}

// The sockets listening on `port` in the network of process `pid`, and
// those of them that the process holds.
struct PortListeners {
  std::set<unsigned long> all;
  std::set<unsigned long> of_process;
};

PortListeners ListenersOn(ProcessId pid, std::uint16_t port) {
  const std::string process = "/proc/" + std::to_string(pid);
  PortListeners listeners;
  AddListeningInodes(process + "/net/tcp", port, listeners.all);
  AddListeningInodes(process + "/net/tcp6", port, listeners.all);
  if (listeners.all.empty()) return listeners;
  const std::string fd_folder = process + "/fd";
  const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(fd_folder.c_str()), &::closedir);
  if (!fds) return listeners;
  while (const dirent* entry = ::readdir(fds.get())) {
    char link[64];
    const ssize_t length = ::readlinkat(::dirfd(fds.get()), entry->d_name, link, sizeof link);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof link) continue;
    if (const auto inode = SocketInode(std::string_view(link, static_cast<size_t>(length)));
        inode && listeners.all.contains(*inode)) {
      listeners.of_process.insert(*inode);
    }
  }
  return listeners;
}

}  // namespace

bool ProcessListensOn(ProcessId pid, std::uint16_t port) { return !ListenersOn(pid, port).of_process.empty(); }

bool OthersListenOn(ProcessId pid, std::uint16_t port) {
  const PortListeners listeners = ListenersOn(pid, port);
  return !listeners.of_process.empty() && listeners.all.size() > listeners.of_process.size();
}

std::string SignalDescription(int number) {
  const char* description = ::sigdescr_np(number);
  return description != nullptr ? description : "";
}

}  // namespace pelvar::app
