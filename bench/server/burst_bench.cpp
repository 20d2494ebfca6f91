// Threads, latency and CPU of a running page server, fresh and after bursts
// of clients (run_burst_bench.sh runs it against the Linux server and the
// Windows one under wine):
//
//   server_burst_bench PORT QUIET_SECONDS PID [PID...]
//
// PORT is the server's port on 127.0.0.1 (the only address it talks to); the
// first PID is the server's process, whose threads are counted; the CPU time
// of every PID is summed (under wine: the server and its wineserver, which
// does much of the work of each socket call).
//
// Phases, each bounded in requests and time:
//  1. fresh: a viewer's trickle, one request for /memo.txt every 20 ms, for
//     10 s;
//  2. a burst of 40 clients at once (a class opening the page), then the
//     trickle for QUIET_SECONDS + 15 s, so that threads left waiting can end;
//  3. the same with a burst of 500 clients.
// Each client of a burst sends its request line, holds the connection for
// half a second, then sends the rest of its request and reads the answer, so
// the server holds a thread for each at once. Printed: the server's threads,
// the median and 90th percentile of the trickle's request times, and its CPU
// per request, for the fresh server and in 5 s windows after each burst.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace {

using pelvar::UniqueFd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTricklePause = 20ms;
constexpr auto kFreshTime = 10s;
constexpr auto kWindow = 5s;
constexpr auto kBurstHold = 500ms;
// No request of the benchmark waits longer for its answer.
constexpr int kSocketTimeoutSeconds = 30;
// A trickle never sends more than this many requests, whatever the time.
constexpr int kMaxTrickleRequests = 20'000;

struct Target {
  int port = 0;
  std::vector<int> pids;  // the first is the server
};

UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  timeval timeout{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads to the server's close; true when a 200 answer came whole.
bool ReadAnswer(int fd) {
  std::string answer;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.starts_with("HTTP/1.1 200 ");
}

// One request for /memo.txt; its time from connect to the end of the answer,
// or a negative time when it failed.
std::chrono::microseconds TimedRequest(int port) {
  const auto start = Clock::now();
  const UniqueFd fd = Connect(port);
  if (!fd || !SendAll(fd.get(), "GET /memo.txt HTTP/1.1\r\nHost: bench\r\n\r\n") || !ReadAnswer(fd.get())) {
    return std::chrono::microseconds(-1);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
}

// CPU time (user and system) of the processes, in clock ticks.
long long CpuTicks(const std::vector<int>& pids) {
  long long ticks = 0;
  for (const int pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses, which may hold blanks.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("no process " + std::to_string(pid));
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
      if (number == 14 || number == 15) ticks += std::stoll(field);
    }
  }
  return ticks;
}

std::size_t Threads(int pid) {
  const std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

struct TrickleFigures {
  int requests = 0;
  int failed = 0;
  double median_ms = 0;
  double p90_ms = 0;
  double cpu_ms_per_request = 0;
  std::size_t threads = 0;  // at the end
};

TrickleFigures Trickle(const Target& target, Clock::duration length) {
  static const double kMsPerTick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  TrickleFigures figures;
  std::vector<double> times;
  const long long cpu_before = CpuTicks(target.pids);
  const auto end = Clock::now() + length;
  while (Clock::now() < end && figures.requests < kMaxTrickleRequests) {
    const auto time = TimedRequest(target.port);
    ++figures.requests;
    if (time.count() < 0) {
      ++figures.failed;
    } else {
      times.push_back(static_cast<double>(time.count()) / 1000.0);
    }
    std::this_thread::sleep_for(kTricklePause);
  }
  const long long cpu_after = CpuTicks(target.pids);
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    figures.median_ms = times[times.size() / 2];
    figures.p90_ms = times[times.size() * 9 / 10];
  }
  figures.cpu_ms_per_request =
      figures.requests > 0 ? static_cast<double>(cpu_after - cpu_before) * kMsPerTick / figures.requests : 0;
  figures.threads = Threads(target.pids.front());
  return figures;
}

void PrintRow(const std::string& phase, const TrickleFigures& figures) {
  std::printf("%-24s %7zu %9d %7d %10.2f %10.2f %12.3f\n", phase.c_str(), figures.threads, figures.requests,
              figures.failed, figures.median_ms, figures.p90_ms, figures.cpu_ms_per_request);
  std::fflush(stdout);
}

// `clients` at once, each holding its connection for kBurstHold before its
// request is whole; prints how many were answered and the threads right after.
void Burst(const Target& target, int clients) {
  std::atomic<int> answered = 0;
  std::latch ready(clients);
  std::vector<std::jthread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      const UniqueFd fd = Connect(target.port);
      if (!fd || !SendAll(fd.get(), "GET /memo.txt HTTP/1.1\r\n")) return;
      std::this_thread::sleep_for(kBurstHold);
      if (SendAll(fd.get(), "Host: bench\r\n\r\n") && ReadAnswer(fd.get())) ++answered;
    });
  }
  threads.clear();  // joins
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("burst of %d clients: %d answered in %.1f s; %zu threads right after\n", clients, answered.load(),
              seconds, Threads(target.pids.front()));
  std::fflush(stdout);
}

void AfterBurst(const Target& target, int clients, std::chrono::seconds quiet) {
  Burst(target, clients);
  const auto length = quiet + 15s;
  int window = 0;
  for (auto passed = 0s; passed < length; passed += std::chrono::duration_cast<std::chrono::seconds>(kWindow)) {
    ++window;
    const auto from = std::chrono::duration_cast<std::chrono::seconds>(kWindow * (window - 1)).count();
    const auto to = std::chrono::duration_cast<std::chrono::seconds>(kWindow * window).count();
    PrintRow("after " + std::to_string(clients) + ": " + std::to_string(from) + "-" + std::to_string(to) + " s",
             Trickle(target, kWindow));
  }
}

int ParseNumber(const char* text) {
  int value = 0;
  const char* end = text + std::char_traits<char>::length(text);
  if (std::from_chars(text, end, value).ptr != end) throw std::runtime_error(std::string("not a number: ") + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 4) {
      std::fprintf(stderr, "usage: %s PORT QUIET_SECONDS PID [PID...]\n", argv[0]);
      return 2;
    }
    Target target;
    target.port = ParseNumber(argv[1]);
    const std::chrono::seconds quiet(ParseNumber(argv[2]));
    for (int i = 3; i < argc; ++i) target.pids.push_back(ParseNumber(argv[i]));
    std::printf("%-24s %7s %9s %7s %10s %10s %12s\n", "phase", "threads", "requests", "failed", "median ms", "p90 ms",
                "CPU ms/req");
    PrintRow("fresh", Trickle(target, kFreshTime));
    AfterBurst(target, 40, quiet);
    AfterBurst(target, 500, quiet);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "server_burst_bench: %s\n", error.what());
    return 1;
  }
}
