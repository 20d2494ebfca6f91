// Helpers of the page server benchmark (run_bench.sh):
//   server_bench_tool free-port            prints a TCP port free on loopback
//   server_bench_tool wait PORT            waits until something accepts on PORT (at most 30 s)
//   server_bench_tool frame FILE           writes a 1920x1080 desktop-like JPEG of about 600 KB
//   server_bench_tool idle PORT COUNT PID...
//       holds COUNT idle connections to PORT, then times fresh requests for
//       /desktop.jpg and prints the resident memory of the processes PID...
//   server_bench_tool post PORT COUNT SIZE PID
//       COUNT clients POST a body of SIZE bytes to / at once (each holds back
//       its last byte until all are that far); prints how many
//       were answered (exact Content-Length) or refused (closed unanswered),
//       the server's peak resident memory meanwhile and its memory after

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/frame.h"
#include "app/capture/jpeg_encoder.h"
#include "common/unique_fd.h"

namespace {

using pelvar::UniqueFd;
namespace capture = pelvar::capture;
using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = Loopback(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

int FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = Loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

int WaitForPort(int port) {
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    if (Connect(port)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "nothing answers on port %d\n", port);
  return 1;
}

// A desktop-like picture: smooth gradients with windows, text-like stripes and
// some noise, encoded as the capture app encodes its frames, so the file is
// about as large as a real frame.
int WriteFrame(const char* file_name) {
  constexpr int kWidth = 1920, kHeight = 1080;
  capture::Frame frame(kWidth, kHeight);
  const capture::FrameView view = frame.View();
  std::mt19937 random(12345);
  std::normal_distribution<double> noise(0.0, 3.7);
  for (int y = 0; y < kHeight; ++y) {
    std::uint8_t* row = view.Row(y);
    for (int x = 0; x < kWidth; ++x) {
      double r = 40 + 80.0 * x / kWidth, g = 70 + 60.0 * y / kHeight, b = 140 + 40 * std::sin(x * 0.004 + y * 0.003);
      const bool in_window = (x / 480 + y / 270) % 3 == 0 && x % 480 > 20 && y % 270 > 30;
      if (in_window) {
        r = g = b = 235;
        if ((y % 18) < 11 && ((x * 7 + y * 3) / 9) % 5 != 0 && (x / 60 + y / 18) % 4 != 0) r = g = b = 30;  // text
      }
      const auto channel = [&](double value) {
        return static_cast<std::uint8_t>(std::clamp(value + noise(random), 0.0, 255.0));
      };
      std::uint8_t* pixel = row + static_cast<std::size_t>(x) * capture::kBytesPerPixel;
      pixel[capture::kRed] = channel(r);
      pixel[capture::kGreen] = channel(g);
      pixel[capture::kBlue] = channel(b);
    }
  }
  const std::vector<unsigned char> jpeg = capture::EncodeJpeg(view, capture::JpegColour::kColour);
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file_name);
    return 1;
  }
  return 0;
}

// One request on a fresh connection; the bytes received until the close.
std::size_t FetchFrame(int port) {
  UniqueFd fd = Connect(port);
  if (!fd) return 0;
  const std::string request = "GET /desktop.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::size_t received = 0;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
  }
  return received;
}

// A number of /proc/PID/status ("VmRSS:", "VmHWM:", "Threads:"), or 0.
long StatusValue(const std::string& pid, const std::string& wanted) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == wanted) status >> value;
  }
  return value;
}

long ResidentKilobytes(const std::string& pid, long* threads) {
  if (threads != nullptr) *threads = StatusValue(pid, "Threads:");
  return StatusValue(pid, "VmRSS:");
}

int HoldIdle(int port, int count, const std::vector<std::string>& pids) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  // Connections arrive paced, as viewers' do, rather than as one burst.
  std::vector<UniqueFd> idle;
  idle.reserve(static_cast<std::size_t>(count));
  int slow_connects = 0;
  const auto opening = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    UniqueFd fd = Connect(port);
    if (!fd) {
      std::fprintf(stderr, "connection %d failed\n", i + 1);
      break;
    }
    if (Clock::now() - start > std::chrono::milliseconds(500)) ++slow_connects;
    idle.push_back(std::move(fd));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double open_seconds = std::chrono::duration<double>(Clock::now() - opening).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the server settle with all of them

  std::vector<double> times;
  std::size_t bytes = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    bytes = FetchFrame(port);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  long rss = 0, threads = 0;
  for (const auto& pid : pids) {
    long process_threads = 0;
    rss += ResidentKilobytes(pid, &process_threads);
    threads += process_threads;
  }
  std::printf("  idle connections held: %zu (opened in %.2f s, %d connects took over 0.5 s)\n", idle.size(),
              open_seconds, slow_connects);
  std::printf("  new /desktop.jpg request: median %.2f ms, max %.2f ms over %zu requests (%zu bytes each)\n",
              times[times.size() / 2], times.back(), times.size(), bytes);
  std::printf("  server resident memory: %.1f MB (%ld threads)\n", rss / 1024.0, threads);
  return 0;
}

// One client of PostAtOnce: its request, how much of it went out, and the
// answer's head and length.
struct Poster {
  UniqueFd fd;
  std::size_t sent = 0;
  std::string head;  // the answer up to its empty line
  std::size_t received = 0;
  bool closed = false;
};

// The Content-Length of an answer's head, or -1.
long long ContentLength(const std::string& head) {
  const auto at = head.find("\r\nContent-Length: ");
  return at == std::string::npos ? -1 : std::atoll(head.c_str() + at + 18);
}

int PostAtOnce(int port, int count, std::size_t size, const std::string& pid) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  // A form-like body in which about a quarter of the bytes must be escaped.
  const std::string pattern = "<p class=\"x\">Tom & Jerry's</p>\n";
  std::string body;
  body.reserve(size);
  while (body.size() < size) body += pattern;
  body.resize(size);
  const std::string request =
      "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(size) + "\r\n\r\n" + body;

  // The peak resident memory is counted from here (writing 5 resets it).
  std::ofstream("/proc/" + pid + "/clear_refs") << "5\n";
  const long before = StatusValue(pid, "VmRSS:");

  std::vector<Poster> posters(static_cast<std::size_t>(count));
  const sockaddr_in address = Loopback(port);
  for (Poster& poster : posters) {
    poster.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(poster.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  // Every request is held back by its last byte until all of them are that
  // far (or 10 s passed), so the server has all 300 bodies at once; then
  // the last bytes go.
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(120);
  const auto hold_deadline = start + std::chrono::seconds(10);
  std::size_t allowed = request.size() - 1;
  std::size_t open = posters.size();
  std::vector<pollfd> waiting;
  std::vector<Poster*> owners;
  char buffer[65536];
  while (open > 0 && Clock::now() < deadline) {
    if (allowed < request.size() &&
        (Clock::now() > hold_deadline ||
         std::all_of(posters.begin(), posters.end(), [&](const Poster& p) { return p.closed || p.sent == allowed; }))) {
      allowed = request.size();
    }
    waiting.clear();
    owners.clear();
    for (Poster& poster : posters) {
      if (poster.closed) continue;
      const short events = poster.sent < allowed ? POLLOUT | POLLIN : POLLIN;
      waiting.push_back(pollfd{poster.fd.get(), events, 0});
      owners.push_back(&poster);
    }
    if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Poster& poster = *owners[i];
      const auto finish = [&] {
        poster.closed = true;
        poster.fd.reset();
        --open;
      };
      if ((waiting[i].revents & POLLOUT) && poster.sent < allowed) {
        const ssize_t sent = ::send(poster.fd.get(), request.data() + poster.sent, allowed - poster.sent, MSG_NOSIGNAL);
        if (sent > 0) poster.sent += static_cast<std::size_t>(sent);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) finish();  // refused mid-body
      }
      if (!poster.closed && (waiting[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::recv(poster.fd.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
          if (poster.head.find("\r\n\r\n") == std::string::npos) {
            poster.head.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(got), 4096));
          }
          poster.received += static_cast<std::size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          finish();
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = StatusValue(pid, "VmHWM:");
  int answered = 0, refused = 0, wrong = 0;
  for (const Poster& poster : posters) {
    const auto head_end = poster.head.find("\r\n\r\n");
    if (poster.received == 0) {
      ++refused;
    } else if (head_end != std::string::npos && poster.head.starts_with("HTTP/1.1 200 OK\r\n") &&
               static_cast<long long>(poster.received - head_end - 4) == ContentLength(poster.head)) {
      ++answered;
    } else {
      ++wrong;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the threads end their connections
  const long after = StatusValue(pid, "VmRSS:");
  std::printf(
      "  %d POSTs of %zu bytes at once: %d answered (exact length), %d refused unanswered, %d other%s in %.2f s\n",
      count, size, answered, refused, wrong, open > 0 ? " (deadline passed)" : "", seconds);
  std::printf("  server resident memory: %.1f MB before, %.1f MB at most meanwhile, %.1f MB a second after\n",
              before / 1024.0, peak / 1024.0, after / 1024.0);
  return wrong == 0 && open == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command == "free-port") {
      std::printf("%d\n", FreePort());
      return 0;
    }
    if (command == "wait" && argc == 3) return WaitForPort(std::atoi(argv[2]));
    if (command == "frame" && argc == 3) return WriteFrame(argv[2]);
    if (command == "post" && argc == 6) {
      return PostAtOnce(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10), argv[5]);
    }
    if (command == "idle" && argc >= 4) {
      return HoldIdle(std::atoi(argv[2]), std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: %s free-port | wait PORT | frame FILE | idle PORT COUNT PID... | post PORT COUNT SIZE PID\n",
               argv[0]);
  return 2;
}
