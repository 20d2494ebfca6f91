/*
 * Supports the relay tests. Relay runs scripts/relay as a child process until it prints its ready
 * line. The /proc helpers find the processes tied to a folder, a process's children and their CPU
 * time. CountingDoor forwards loopback connections: one acceptor thread starts a thread per
 * connection and records each first request line's path under a mutex, and all of them poll stop_
 * so the destructor can end them. DesktopFrame draws a seeded picture and JPEG-encodes it.
 */
#include "tests/relay/relay_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "app/capture/frame.h"
#include "app/capture/jpeg_encoder.h"
#include "common/replace_file.h"

namespace pelvar::test {

namespace fs = std::filesystem;

std::string RelayScript() { return std::string(PELVAR_SOURCE_DIR) + "/scripts/relay"; }

std::map<std::string, std::string> RelayEnv() { return {{"PELVAR_APP_DIR", PELVAR_DIST_DIR}}; }

// ---- Relay ---------------------------------------------------------------------

Relay::Relay(const std::string& upstream_url, int port, const std::string& dir,
             const std::map<std::string, std::string>& env)
    : dir_(dir), port_(port) {
  std::map<std::string, std::string> full_env = RelayEnv();
  for (const auto& [name, value] : env) full_env[name] = value;
  // RELAY_DIR is set last, after the caller's entries, so `dir` always wins over an entry of that
  // name in `env`.
  full_env["RELAY_DIR"] = dir;
  process_.emplace(std::vector<std::string>{RelayScript(), upstream_url, std::to_string(port)}, full_env);
  // Ready once it names the address; a start that fails ends the script.
  const bool ready = WaitUntil(
      [this] { return process_->Stdout().find("Press Ctrl+C to end.") != std::string::npos || !process_->Running(); },
      60s);
  if (!ready || !process_->Running()) {
    throw std::runtime_error("scripts/relay did not get ready:\n" + process_->Stdout() + process_->Stderr());
  }
}

Relay::~Relay() {
  process_->Signal(SIGTERM);
  process_->WaitForExit(30s);
}

pid_t Relay::NginxMaster() const {
  std::ifstream in(dir_ + "/nginx.pid");
  pid_t pid = 0;
  in >> pid;
  // When the pid file is missing or holds no number, pid stays or becomes 0, so callers get 0
  // rather than a process id.
  return pid;
}

std::string MakeRelayDir(const TempDir& parent, const std::string& name) {
  // This changes the parent's mode, not the new folder's: the owner gets full rights, group and
  // others only search, which is enough to pass through to `dir`.
  fs::permissions(parent.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string dir = parent / name;
  fs::create_directories(dir);
  return dir;
}

// ---- Processes -----------------------------------------------------------------

namespace {

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The fields after the command name of /proc/PID/stat (state is the first); empty when gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  // Everything after the last ")" is split on white space, so fields[0] is the state and fields[1]
  // the parent's process id.
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

std::vector<pid_t> ProcessesUsing(const std::string& dir) {
  std::vector<pid_t> found;
  const std::string inside = dir + "/";
  for (const pid_t pid : AllProcesses()) {
    if (pid == ::getpid()) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream cmdline_file(base + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
    // A command line naming the folder is enough. Otherwise the open descriptors decide, and a
    // process whose fd folder cannot be listed is judged by its command line alone.
    bool uses = cmdline.find(dir) != std::string::npos;
    std::error_code error;
    // A descriptor closed between listing and reading fails only its own read; the error is
    // cleared below so the walk goes on.
    for (fs::directory_iterator fd(base + "/fd", error), end; !uses && !error && fd != end; fd.increment(error)) {
      const std::string target = fs::read_symlink(fd->path(), error).string();
      uses = !error && target.rfind(inside, 0) == 0;
      error.clear();
    }
    if (uses) found.push_back(pid);
  }
  return found;
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (const pid_t pid : pids) {
    const std::vector<std::string> fields = StatFields(pid);
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (fields.size() > 13) ticks += std::stod(fields[11]) + std::stod(fields[12]);
  }
  // Ticks become seconds at the kernel's clock tick rate: 250 ticks at 100 per second give 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> ProcessTree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  const std::vector<pid_t> all = AllProcesses();
  // The tree grows while it is walked, so grandchildren are found when their parent's turn comes.
  // The process list is read only once, so processes started during the walk are missed.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const pid_t candidate : all) {
      const std::vector<std::string> fields = StatFields(candidate);
      if (fields.size() > 1 && std::stoi(fields[1]) == tree[i]) tree.push_back(candidate);
    }
  }
  return tree;
}

// ---- CountingDoor --------------------------------------------------------------

CountingDoor::CountingDoor(int target_port) : target_port_(target_port) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The address keeps port 0, so the kernel picks a free loopback port, which getsockname reads
  // back into port_.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 512) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("counting door: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

CountingDoor::~CountingDoor() {
  stop_ = true;
  acceptor_.join();
  // Connections are joined only after the acceptor, because Accept appends to connections_ without
  // a lock, and after its join nothing appends.
  for (std::thread& connection : connections_) connection.join();
}

void CountingDoor::Accept() {
  while (!stop_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // The 100 ms timeout lets the loop see stop_ within about a tenth of a second even when no
    // client comes.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    connections_.emplace_back([this, fd = client.release()] { Pass(UniqueFd(fd)); });
  }
}

void CountingDoor::Pass(UniqueFd client) {
  UniqueFd server = ConnectLoopback(target_port_);
  if (!server) return;  // the page server is away: nothing reached it
  std::string first_line;
  bool counted = false;
  bool client_open = true, server_open = true;
  char buffer[65536];
  while (!stop_ && (client_open || server_open)) {
    // A descriptor of -1 makes poll skip that entry, so a closed side is no longer watched while
    // the other drains.
    pollfd waiting[2] = {{client_open ? client.get() : -1, POLLIN, 0}, {server_open ? server.get() : -1, POLLIN, 0}};
    if (::poll(waiting, 2, 100) <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(waiting[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = side == 0 ? client.get() : server.get();
      const int to = side == 0 ? server.get() : client.get();
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      // An ended or failed side is passed on as a half close: the other peer's write direction is
      // shut, so it sees the end while its own data can still flow back.
      if (got <= 0) {
        (side == 0 ? client_open : server_open) = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      if (side == 0 && !counted) {
        first_line.append(buffer, static_cast<std::size_t>(got));
        // The first line may arrive over several reads, so bytes pile up until the first CRLF;
        // after that the connection is counted once and nothing more is kept.
        const std::size_t line_end = first_line.find("\r\n");
        if (line_end != std::string::npos) {
          counted = true;
          std::istringstream words(first_line.substr(0, line_end));
          std::string method, target;
          words >> method >> target;
          std::lock_guard lock(mutex_);
          // The query is cut off so that every cache-busting variant counts under one path: "GET
          // /desktop.jpg?17 HTTP/1.0" records "/desktop.jpg", stamped when the line arrived rather
          // than when the answer left.
          passages_.push_back({target.substr(0, target.find('?')), LoadClock::now()});
        }
      }
      // send may take fewer bytes than asked, so the rest is sent again. MSG_NOSIGNAL turns a
      // closed peer into an error instead of SIGPIPE, and any failed send ends the connection.
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    }
  }
}

std::vector<CountingDoor::Passage> CountingDoor::Passages() const {
  std::lock_guard lock(mutex_);
  return passages_;
}

std::map<std::string, int> CountingDoor::CountsBetween(LoadClock::time_point from, LoadClock::time_point to) const {
  std::map<std::string, int> counts;
  for (const Passage& passage : Passages()) {
    if (passage.at >= from && passage.at <= to) ++counts[passage.path];
  }
  return counts;
}

// ---- Frames --------------------------------------------------------------------

std::string DesktopFrame(int variant, int width, int height) {
  capture::Frame frame(width, height);
  const capture::FrameView view = frame.View();
  // The seed depends on the variant alone, so a variant draws the same picture on every call;
  // changing the order in which channels draw grain would change the pictures.
  std::mt19937 random(static_cast<unsigned>(variant) * 7919u + 1u);
  std::normal_distribution<double> grain(0.0, 4.0);
  // The desktop's colour and the windows' places change with the variant.
  const double hue = variant * 0.9;
  // The shift moves the window pattern per variant: variant 3 gives 519 % 400 = 119 pixels across
  // and 119 / 2 = 59 down.
  const int shift = (variant * 173) % 400;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = view.Row(y);
    for (int x = 0; x < width; ++x) {
      double red = 90 + 70 * std::sin(hue + x * 0.002), green = 90 + 60 * std::cos(hue + y * 0.003),
             blue = 150 + 50 * std::sin(hue + (x + y) * 0.001);
      // Windows repeat on a 640 by 360 tile. Inside one, x from 41 to 599 and y from 31 to 329 are
      // window, and y up to 51 is its title bar.
      const int wx = (x + shift) % 640, wy = (y + shift / 2) % 360;
      if (wx > 40 && wx < 600 && wy > 30 && wy < 330) {
        red = green = blue = 240;                                                                       // a window
        if (wy < 52) red = 60, green = 90, blue = 160;                                                  // its title bar
        if (wy > 70 && wy % 20 < 12 && (wx / 7 + wy / 20 + variant) % 9 != 0) red = green = blue = 25;  // text
      }
      const auto channel = [&](double value) {
        return static_cast<std::uint8_t>(std::clamp(value + grain(random), 0.0, 255.0));
      };
      std::uint8_t* pixel = row + static_cast<std::size_t>(x) * capture::kBytesPerPixel;
      pixel[capture::kRed] = channel(red);
      pixel[capture::kGreen] = channel(green);
      pixel[capture::kBlue] = channel(blue);
    }
  }
  const std::vector<unsigned char> jpeg = capture::EncodeJpeg(view, capture::JpegColour::kColour);
  return std::string(jpeg.begin(), jpeg.end());
}

void WriteFrame(const std::string& target, const std::string& jpeg) { ReplaceFile(target, jpeg, Durability::kWritten); }

}  // namespace pelvar::test
