// How much memory serving a page holds at once. Every operator new and
// delete of the program is counted, so these tests have a program of their own.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "server/connection.h"
#include "server/response.h"
#include "server/startup.h"
#include "tests/support/test_support.h"

namespace {

std::atomic<std::size_t> g_live_bytes = 0;
std::atomic<std::size_t> g_peak_bytes = 0;

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live_bytes += malloc_usable_size(block);
  std::size_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void Release(void* block) noexcept {
  if (block == nullptr) return;
  g_live_bytes -= malloc_usable_size(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }

namespace pelvar::server {
namespace {

class NoLog final : public RequestLog {
 public:
  void RequestError(std::string_view kind, std::string_view message) noexcept override {
    ADD_FAILURE() << "request error " << kind << ": " << message;
  }
};

// The most memory a page request of `body` held beyond what was held before
// it, served over a socket pair from the shipped template; `answer` gets the
// answer.
std::size_t PeakBytesOfPageRequest(const std::string& app_dir, const std::string& body, std::string& answer) {
  const RouteTable routes = BuildRouteTable(app_dir, ServerSettings{});
  const std::string request = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  answer.clear();
  answer.reserve(8 * body.size() + 1024 * 1024);  // reading the answer allocates nothing
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd client(ends[1]);
  NoLog log;
  const ConnectionLimits limits;

  const std::size_t before = g_live_bytes.load();
  g_peak_bytes = before;
  std::thread server([&routes, &log, &limits, socket = UniqueFd(ends[0])]() mutable {
    ServeConnection(std::move(socket), routes, log, limits);
  });
  std::size_t sent = 0;
  char buffer[65536];
  while (true) {
    pollfd waiting{client.get(), static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&waiting, 1, 30'000) <= 0) break;
    if ((waiting.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n = ::send(client.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (waiting.revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  server.join();
  return g_peak_bytes.load() - before;
}

TEST(PageMemoryTest, TheBodyIsHeldOnceAndNeverEscapedWhole) {
  test::TempDir app;
  std::filesystem::create_directories(app / "web");
  std::filesystem::copy_file(test::DistDir() + "/web/default.html", app / "web/default.html");
  const std::size_t template_bytes = std::filesystem::file_size(app / "web/default.html");
  const std::string app_dir = app.path() + "/";

  // 64 KiB of quotes: escaped, six times as long.
  const std::string body(64 * 1024, '"');
  std::string answer;
  const std::size_t peak = PeakBytesOfPageRequest(app_dir, body, answer);
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  std::string escaped;
  for (std::size_t i = 0; i < body.size(); ++i) escaped += "&quot;";
  ASSERT_TRUE(answer.ends_with("\r\n" + escaped + "\r\n"));

  // The body once (the request's), the template and the filled template, and
  // a little for the head and the request's other fields.
  const std::size_t bound = body.size() + 2 * template_bytes + 32 * 1024;
  EXPECT_LE(peak, bound) << "the escaped body alone is " << escaped.size() << " bytes";
}

}  // namespace
}  // namespace pelvar::server
