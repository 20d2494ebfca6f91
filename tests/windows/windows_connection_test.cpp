// The Windows forms of the connection layer: Winsock reads and writes with
// their time-outs, files sent in pieces, the listening socket and the
// connection threads, over real loopback connections.

#include <gtest/gtest.h>

#include "server/windows/winsock.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/whole_file.h"
#include "server/connection.h"
#include "server/connection_threads.h"
#include "server/listener.h"
#include "tests/support/test_support.h"

namespace pelvar::server {
namespace {

using namespace std::chrono_literals;

class RecordingLog final : public RequestLog {
 public:
  void RequestError(std::string_view kind, std::string_view message) noexcept override {
    std::lock_guard lock(mutex_);
    entries_.push_back(RequestErrorText(kind, message));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

UniqueSocket ConnectTo(std::uint16_t port) {
  UniqueSocket client(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!client || ::connect(windows::Native(client.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return client;
}

void Send(NativeSocket client, const std::string& bytes) {
  ASSERT_EQ(::send(windows::Native(client), bytes.data(), static_cast<int>(bytes.size()), 0),
            static_cast<int>(bytes.size()));
}

// Everything the server sends until it closes (or 30 s of silence).
std::string ReceiveAll(NativeSocket client) {
  std::string received;
  std::vector<char> buffer(65536);
  while (true) {
    int error = 0;
    if (!windows::WaitReady(client, false, 30s, error)) break;
    const int got = ::recv(windows::Native(client), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (got <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return received;
}

std::string FileHead(std::size_t size) {
  return "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: " + std::to_string(size) +
         "\r\nContent-Type: Application/octet-stream\r\n\r\n";
}

class WindowsConnectionTest : public ::testing::Test {
 protected:
  WindowsConnectionTest() {
    routes_.push_back(Route{"file", false, "File", [this](const Request&) {
                              std::optional<OpenedFile> opened = OpenFileToRead(file_);
                              Response response;
                              response.file = std::move(opened->file);
                              response.content_length = opened->size + announced_extra_;
                              response.content_type = "Application/octet-stream";
                              return response;
                            }});
    routes_.push_back(Route{"", true, "Page", [](const Request& request) {
                              Response response;
                              response.body = "<p>page</p>\r\n";
                              response.escaped_line = request.body;
                              response.content_length = response.body.size() + HtmlEscapedSize(request.body) + 2;
                              return response;
                            }});
  }

  void SetUp() override {
    listener_ = Listen(0, 30s);
    port_ = BoundPort(listener_.get());
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    if (server_.joinable()) server_.join();
  }

  void UseFile(std::size_t size, std::size_t announced_extra = 0) {
    test::WriteFile(file_, std::string(size, 'f'));
    announced_extra_ = announced_extra;
  }

  // A connection whose server end is served as the connection threads do:
  // blocking, with the limits as its time-outs.
  UniqueSocket Connect() {
    UniqueSocket client = ConnectTo(port_);
    EXPECT_TRUE(client.valid());
    int error = 0;
    EXPECT_TRUE(windows::WaitReady(listener_.get(), false, 30s, error));
    UniqueSocket server(::accept(windows::Native(listener_.get()), nullptr, nullptr));
    EXPECT_TRUE(server.valid());
    u_long non_blocking = 0;
    const DWORD receive = static_cast<DWORD>(limits_.read_timeout.count());
    const DWORD send = static_cast<DWORD>(limits_.write_timeout.count());
    ::ioctlsocket(windows::Native(server.get()), FIONBIO, &non_blocking);
    ::setsockopt(windows::Native(server.get()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive),
                 sizeof receive);
    ::setsockopt(windows::Native(server.get()), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send),
                 sizeof send);
    server_ = std::thread(
        [this, server = std::move(server)]() mutable { ServeConnection(std::move(server), routes_, log_, limits_); });
    return client;
  }

  std::string Exchange(const std::string& request) {
    UniqueSocket client = Connect();
    Send(client.get(), request);
    std::string answer = ReceiveAll(client.get());
    client.reset();
    server_.join();
    return answer;
  }

  RouteTable routes_;
  RecordingLog log_;
  ConnectionLimits limits_;
  UniqueSocket listener_;
  std::uint16_t port_ = 0;
  std::thread server_;
  test::TempDir folder_;
  std::string file_ = folder_ / "file";
  std::size_t announced_extra_ = 0;
};

TEST_F(WindowsConnectionTest, FilesOfEverySizeAreSentWhole) {
  // Up to the connection's buffer with the head in one call; beyond, in pieces.
  for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 65536u, 70'000u, 3'000'000u}) {
    UseFile(size);
    EXPECT_EQ(Exchange("GET /file HTTP/1.1\r\n\r\n"), FileHead(size) + std::string(size, 'f')) << size;
  }
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(WindowsConnectionTest, TheEscapedLineFollowsTheBodyInPieces) {
  limits_.request.max_body_bytes = 200'000;
  for (const std::string& body : {std::string(), std::string("<script>alert('x')</script>"), std::string(16'383, 'x'),
                                  std::string(40'000, '"')}) {
    const std::string expected_body = "<p>page</p>\r\n" + HtmlEscape(body) + "\r\n";
    EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
              "HTTP/1.1 200 OK\r\nStatus: 200 OK\r\nContent-Length: " + std::to_string(expected_body.size()) +
                  "\r\nContent-Type: text/html\r\n\r\n" + expected_body)
        << "a body of " << body.size() << " bytes";
  }
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(WindowsConnectionTest, FailuresAreClosedAndLogged) {
  UseFile(100'000, 5);
  const std::string answer = Exchange("GET /file HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + std::string(100'000, 'f')));
  EXPECT_EQ(Exchange("GET / FOO/1.0\r\n\r\n"), "");
  EXPECT_EQ(log_.entries(),
            (std::vector<std::string>{
                "Error (SocketError) handling request : The file ended before its announced length",
                "Error (RequestError) handling request : Missing HTTP protocol version in request"}));
}

TEST_F(WindowsConnectionTest, ARequestThatNeverCompletesTimesOut) {
  limits_.read_timeout = 300ms;
  UniqueSocket client = Connect();
  Send(client.get(), "GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(ReceiveAll(client.get()), "") << "closed without an answer";
  server_.join();
  EXPECT_EQ(log_.entries(), std::vector<std::string>{
                                "Error (SocketError) handling request : No complete request within 300 ms"});
}

TEST_F(WindowsConnectionTest, APeerThatStopsReadingTimesOut) {
  limits_.write_timeout = 300ms;
  UseFile(30'000'000);
  UniqueSocket client = Connect();
  Send(client.get(), "GET /file HTTP/1.1\r\n\r\n");
  server_.join();  // the client reads nothing
  EXPECT_EQ(log_.entries(),
            std::vector<std::string>{
                "Error (SocketError) handling request : Writing to the socket made no progress within 300 ms"});
}

TEST(WindowsListener, NoOtherSocketCanTakeTheBoundPort) {
  const UniqueSocket first = Listen(0, 30s);
  const std::uint16_t port = BoundPort(first.get());
  try {
    Listen(port, 30s);
    ADD_FAILURE() << "a second server bound the port";
  } catch (const SocketSetupError& error) {
    EXPECT_EQ(std::string(error.what()), "Binding of socket failed: " + std::to_string(port));
  }
  // Windows lets a socket with SO_REUSEADDR bind a port another one holds,
  // unless that one has SO_EXCLUSIVEADDRUSE. (Under wine Linux's rules refuse
  // it either way: only a real Windows tells the option's effect.)
  const UniqueSocket other(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_TRUE(other.valid());
  const BOOL reuse = TRUE;
  ASSERT_EQ(::setsockopt(windows::Native(other.get()), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                         sizeof reuse),
            0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  EXPECT_NE(::bind(windows::Native(other.get()), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST(WindowsConnectionThreads, EveryConnectionIsServedAndQuietThreadsEnd) {
  RecordingLog log;
  const UniqueSocket listener = Listen(0, 300ms);
  const std::uint16_t port = BoundPort(listener.get());
  std::atomic<int> served = 0;
  ConnectionThreads threads(
      listener.get(),
      [&served](UniqueSocket socket) {
        const std::string answer = "served";
        ::send(windows::Native(socket.get()), answer.data(), static_cast<int>(answer.size()), 0);
        ++served;
      },
      [](const std::string& message) { ADD_FAILURE() << message; }, log,
      {.stack_bytes = 128 * 1024, .min_waiting = 3, .max_waiting = 8});
  threads.Start();
  constexpr int kClients = 12;
  std::vector<UniqueSocket> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(ConnectTo(port));
  for (UniqueSocket& client : clients) {
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(ReceiveAll(client.get()), "served");
  }
  EXPECT_EQ(served.load(), kClients);
  // After a quiet 300 ms every thread but one ends.
  EXPECT_TRUE(test::WaitUntil([&] { return threads.threads_waiting() == 1; })) << threads.threads_waiting();
  EXPECT_TRUE(log.entries().empty());
}

}  // namespace
}  // namespace pelvar::server
