// The Windows forms of the connection layer: Winsock reads and writes with
// their time-outs, files sent in pieces, the listening socket and the
// connection threads, over real loopback connections.

#include <gtest/gtest.h>

#include "server/windows/winsock.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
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

// `address`:`port` as a socket address, IPv4 or IPv6 as it is written.
std::pair<sockaddr_storage, int> SocketAddress(const std::string& address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (address.find(':') == std::string::npos) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr), 1) << address;
    return {storage, static_cast<int>(sizeof *ipv4)};
  }
  auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
  ipv6->sin6_family = AF_INET6;
  ipv6->sin6_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr), 1) << address;
  return {storage, static_cast<int>(sizeof *ipv6)};
}

// A connection from `source` (any when empty) to `destination`:`port`;
// invalid when none could be made.
UniqueSocket ConnectFrom(const std::string& source, const std::string& destination, std::uint16_t port) {
  const auto [to, to_length] = SocketAddress(destination, port);
  UniqueSocket client(::socket(to.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (!client) return {};
  if (!source.empty()) {
    const auto [from, from_length] = SocketAddress(source, 0);
    if (::bind(windows::Native(client.get()), reinterpret_cast<const sockaddr*>(&from), from_length) != 0) return {};
  }
  if (::connect(windows::Native(client.get()), reinterpret_cast<const sockaddr*>(&to), to_length) != 0) return {};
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
    routes_.push_back(Route{"boom", false, "Boom", [](const Request&) -> Response {
                              throw std::runtime_error("<b>boom</b>");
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

TEST_F(WindowsConnectionTest, HeadGetsTheWholeAnswerOfItsRoute) {
  UseFile(100'000);
  limits_.request.max_body_bytes = 100;
  // The connection treats HEAD as any other method: what the route answers
  // goes out whole, body included (the routes here do not look at the method).
  for (const std::string target : {"/file", "/page", "/boom"}) {
    const std::string get = Exchange("GET " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\n<a&b>");
    const auto head_end = get.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << target;
    ASSERT_GT(get.size(), head_end + 4) << target << ": GET has a body";
    EXPECT_EQ(Exchange("HEAD " + target + " HTTP/1.1\r\nContent-Length: 5\r\n\r\n<a&b>"), get) << target;
  }
  EXPECT_TRUE(log_.entries().empty());
}

// A client that keeps reading a little (so every write makes progress) but
// far too slowly for the answer's length is cut off at the answer's time.
TEST_F(WindowsConnectionTest, AReaderTooSlowForTheWholeAnswerIsCutOff) {
  limits_.write_timeout = 3600s;  // progress alone would keep it going for hours
  limits_.answer_time = 500ms;
  limits_.answer_floor_rate = std::numeric_limits<std::uint64_t>::max();  // the length adds nothing
  UseFile(8'000'000);
  UniqueSocket client = Connect();
  Send(client.get(), "GET /file HTTP/1.1\r\n\r\n");
  // Reads 100 bytes at a time at its own slow pace (the 8 MB would take over
  // two hours) until the server gives up on it.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (log_.entries().empty() && std::chrono::steady_clock::now() < give_up) {
    ::Sleep(20);  // the client's pace, not a wait for the server
    char some[100];
    int error = 0;
    if (windows::WaitReady(client.get(), false, 0ms, error)) ::recv(windows::Native(client.get()), some, sizeof some, 0);
  }
  client.reset();
  server_.join();
  EXPECT_EQ(log_.entries(), std::vector<std::string>{
                                "Error (SocketError) handling request : The answer was not taken within 500 ms"});
}

// One socket holds both families of the port: clients of each are served,
// and the bind fails when another program holds either side.
TEST(WindowsListener, OneSocketHoldsIpv6AndIpv4) {
  const UniqueSocket listener = Listen(0, 30s);
  const std::uint16_t port = BoundPort(listener.get());
  for (const char* address : {"::1", "127.0.0.1"}) {
    const UniqueSocket client = ConnectFrom("", address, port);
    EXPECT_TRUE(client.valid()) << address;
    int error = 0;
    ASSERT_TRUE(windows::WaitReady(listener.get(), false, 30s, error)) << address;
    sockaddr_storage peer{};
    int length = sizeof peer;
    const UniqueSocket accepted(::accept(windows::Native(listener.get()), reinterpret_cast<sockaddr*>(&peer), &length));
    EXPECT_TRUE(accepted.valid()) << address;
    EXPECT_EQ(peer.ss_family, AF_INET6) << address << ": IPv4 clients come as IPv4-mapped IPv6";
  }

  // Another program's socket on one side of a free port, v6-only for IPv6 as
  // Windows makes them by default.
  for (const int family : {AF_INET6, AF_INET}) {
    UniqueSocket holder(::socket(family, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(holder.valid());
    const auto [any, length] = SocketAddress(family == AF_INET6 ? "::" : "0.0.0.0", 0);
    ASSERT_EQ(::bind(windows::Native(holder.get()), reinterpret_cast<const sockaddr*>(&any), length), 0);
    ASSERT_EQ(::listen(windows::Native(holder.get()), 5), 0);
    const std::uint16_t held = BoundPort(holder.get());
    try {
      Listen(held, 30s);
      ADD_FAILURE() << "bound a port whose " << (family == AF_INET6 ? "IPv6" : "IPv4") << " side is held";
    } catch (const SocketSetupError& error) {
      EXPECT_EQ(std::string(error.what()), "Binding of socket failed: " + std::to_string(held));
    }
  }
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

// A class opening the page leaves many threads waiting. They must end after
// their quiet time also while requests keep coming one after another, as
// they do while viewers watch: each connection wakes one waiting thread, not
// all of them (which made every one of them start its quiet time again, so
// none ever ended while a single viewer stayed).
TEST(WindowsConnectionThreads, ThreadsLeftByABurstEndWhileRequestsKeepComing) {
  RecordingLog log;
  // Threads end after a quiet 10 s (short enough for a test, long enough
  // that those of the burst are surely still there when the requests start).
  const UniqueSocket listener = Listen(0, 10s);
  const std::uint16_t port = BoundPort(listener.get());
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> busy = 0;
  ConnectionThreads threads(
      listener.get(),
      [&](UniqueSocket socket) {
        ++busy;
        {
          std::unique_lock lock(mutex);
          opened.wait_for(lock, 60s, [&] { return open; });
        }
        const std::string answer = "served";
        ::send(windows::Native(socket.get()), answer.data(), static_cast<int>(answer.size()), 0);
        --busy;
      },
      [](const std::string& message) { ADD_FAILURE() << message; }, log,
      {.stack_bytes = 128 * 1024, .min_waiting = 1, .max_waiting = 64});
  threads.Start();
  constexpr int kBurst = 24;
  std::vector<UniqueSocket> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(ConnectTo(port));
  ASSERT_TRUE(test::WaitUntil([&] { return busy == kBurst; })) << busy << " of the burst held";
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  for (UniqueSocket& client : burst) {
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(ReceiveAll(client.get()), "served");
  }
  burst.clear();
  // A handful of threads may take turns with the requests below.
  constexpr int kTakingTurns = 6;
  ASSERT_TRUE(test::WaitUntil([&] { return busy == 0; }));
  ASSERT_GT(threads.threads_waiting(), 2 * kTakingTurns) << "threads waiting after the burst";

  // One request after another, never a quiet second, until the threads the
  // burst left have ended.
  int requests = 0;
  const bool ended = test::WaitUntil(
      [&] {
        const UniqueSocket client = ConnectTo(port);
        if (!client) return false;
        EXPECT_EQ(ReceiveAll(client.get()), "served");
        ++requests;
        return threads.threads_waiting() <= kTakingTurns;
      },
      90s);
  EXPECT_TRUE(ended) << threads.threads_waiting() << " threads still wait after " << requests << " requests";
  EXPECT_TRUE(log.entries().empty());
}

// True when the server closed `client` (end of stream or reset) within 30 s.
bool ClosedByServer(const UniqueSocket& client) {
  int error = 0;
  if (!windows::WaitReady(client.get(), false, 30s, error)) return false;
  char byte;
  return ::recv(windows::Native(client.get()), &byte, 1, 0) <= 0;
}

TEST(WindowsConnectionThreads, OneClientAddressHoldsAtMostItsShare) {
  RecordingLog log;
  const UniqueSocket listener = Listen(0, 60s);
  const std::uint16_t port = BoundPort(listener.get());
  // Every connection is held until the test lets them all go.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> busy = 0;
  ConnectionThreads threads(
      listener.get(),
      [&](UniqueSocket) {
        ++busy;
        std::unique_lock lock(mutex);
        opened.wait_for(lock, 30s, [&] { return open; });
      },
      [](const std::string& message) { ADD_FAILURE() << message; }, log,
      {.stack_bytes = 128 * 1024, .min_waiting = 2, .max_waiting = 8, .max_per_client = 2});
  threads.Start();
  std::vector<UniqueSocket> held;
  for (int i = 0; i < 2; ++i) held.push_back(ConnectFrom("127.0.0.2", "127.0.0.1", port));
  ASSERT_TRUE(test::WaitUntil([&] { return busy == 2; }));
  for (int i = 0; i < 2; ++i) {
    const UniqueSocket beyond = ConnectFrom("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(beyond.valid());
    EXPECT_TRUE(ClosedByServer(beyond)) << "a connection beyond the address's share is closed at once";
  }
  held.push_back(ConnectFrom("127.0.0.3", "127.0.0.1", port));
  // 127.0.0.1 and ::1 are this machine's own programs (a relay): not counted.
  for (const char* local : {"127.0.0.1", "127.0.0.1", "::1"}) held.push_back(ConnectFrom("", local, port));
  EXPECT_TRUE(test::WaitUntil([&] { return busy == 6; })) << busy << " served";
  EXPECT_EQ(log.entries(), std::vector<std::string>{"Error (SocketError) handling request : 127.0.0.2 holds 2 "
                                                    "connections already; its further connections are closed until "
                                                    "one ends"})
      << "reported once";
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  // Once its connections have ended, the address is served again. (Each try
  // is closed by the server, served or not; only a served one counts.)
  EXPECT_TRUE(test::WaitUntil([&] {
    const int before = busy;
    const UniqueSocket again = ConnectFrom("127.0.0.2", "127.0.0.1", port);
    return ClosedByServer(again) && busy > before;
  }));
}

}  // namespace
}  // namespace pelvar::server
