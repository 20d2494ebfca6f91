// Helpers of the page server benchmark (run_bench.sh):
//   server_bench_tool free-port            prints a TCP port free on loopback
//   server_bench_tool wait PORT            waits until something accepts on PORT (at most 30 s)
//   server_bench_tool frame FILE           writes a 1920x1080 desktop-like JPEG of about 600 KB
//   server_bench_tool idle PORT COUNT PID...
//       holds COUNT idle connections to PORT, then times fresh requests for
//       /desktop.jpg and prints the resident memory of the processes PID...

#include <arpa/inet.h>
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

long ResidentKilobytes(const std::string& pid, long* threads) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string key;
  long rss = 0;
  while (status >> key) {
    if (key == "VmRSS:")
      status >> rss;
    else if (key == "Threads:" && threads != nullptr)
      status >> *threads;
  }
  return rss;
}

int HoldIdle(int port, int count, const std::vector<std::string>& pids) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  // Connections arrive paced, as viewers' do, rather than as one burst: with
  // the listen backlog of 5 a burst overflows the accept queue, and the
  // kernel drops SYNs that clients then resend after a second.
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
    if (command == "idle" && argc >= 4) {
      return HoldIdle(std::atoi(argv[2]), std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: %s free-port | wait PORT | frame FILE | idle PORT COUNT PID...\n", argv[0]);
  return 2;
}
