// The real mirvoconsole in a temporary app folder, spoken to with raw bytes
// over loopback. With PELVAR_WINE_DIST set (the Windows app folder of
// scripts/build-windows; tests/windows/CMakeLists.txt runs this program so)
// the server is its mirvoconsole.exe under wine: the same cases where they
// apply, the POSIX-only ones skipped and the Windows ones run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "tests/support/test_support.h"

namespace pelvar {
namespace {

using test::AppFolder;
using test::ChildProcess;
using test::HoldPort;
using namespace std::chrono_literals;

const char* WineDist() {
  const char* dist = std::getenv("PELVAR_WINE_DIST");
  return dist != nullptr && *dist != '\0' ? dist : nullptr;
}

bool UnderWine() { return WineDist() != nullptr; }

// The wine program, from the PATH.
std::string Wine() {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((folder + "/wine").c_str(), X_OK) == 0) return folder + "/wine";
  }
  return "wine";
}

// Puts the Windows server into `folder` when the run is under wine.
void AddWindowsServer(const AppFolder& folder) {
  if (UnderWine()) std::filesystem::copy_file(std::string(WineDist()) + "/mirvoconsole.exe", folder / "mirvoconsole.exe");
}

// The command that starts the server of `folder`.
std::vector<std::string> ServerCommand(const AppFolder& folder) {
  if (UnderWine()) return {Wine(), folder / "mirvoconsole.exe"};
  return {folder / "mirvoconsole"};
}

// A path as the server names it in its messages: under wine the drive Z: is
// the root, and "\\" stands between the names.
std::string ServerPath(std::string path) {
  if (!UnderWine()) return path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return "Z:" + path;
}

// The system's reasons, as the server's messages give them (wine's own texts under wine).
std::string NoSuchFileReason() { return UnderWine() ? "File not found" : "No such file or directory"; }
std::string FolderReason() { return UnderWine() ? "Directory name invalid" : "Is a directory"; }
std::string NotAFileReason() { return UnderWine() ? "Invalid parameter" : "Invalid argument"; }
// The end of a line on the server's console (Windows' text mode writes CR LF).
std::string ConsoleLineEnd() { return UnderWine() ? "\r\n" : "\n"; }

constexpr char kTemplate[] = "<title>%%%%Title%%%%</title>\r\n<p>%%%%Speed%%%% ms</p>\n<img src=\"/desktop.jpg\">";

std::string Head(int code, const std::string& reason, const std::string& status_text, std::optional<std::size_t> length,
                 const std::string& type) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nStatus: " + std::to_string(code) + " " +
                     status_text + "\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  return head + "Content-Type: " + type + "\r\n\r\n";
}

std::string FileAnswer(const std::string& content) {
  return Head(200, "OK", "OK", content.size(), "Application/octet-stream") + content;
}

std::string PageAnswer(const std::string& body) {
  return Head(200, "OK", "OK", body.size(), "text/html; charset=UTF-8") + body;
}

std::string ErrorPageBody(const std::string& message, const std::vector<std::string>& trace) {
  std::string body =
      "<html><head><title>mirvoconsole: Module Error</title></head>\r\n\r\n<body>\r\n"
      "<center><hr><h1>mirvoconsole: ERROR</h1><hr></center><br><br>\r\n"
      "The application encountered the following error:<br>\r\n<ul>\r\n"
      "<li>Error:  <b>" +
      message + "</b>\r\n<li> Stack trace:<br>\r\n";
  for (const auto& line : trace) body += line + "<br>\r\n";
  return body + "</ul><hr>\r\n</body></html>\r\n";
}

// The connections waiting in the accept queue of the socket listening on
// `port` (for a listener, the rx_queue column of /proc/net/tcp6, or of
// /proc/net/tcp on a system without IPv6); -1 when nothing listens there.
int AcceptQueueLength(int port) {
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", static_cast<unsigned>(port));
  for (const char* name : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (state == "0A" && local.ends_with(local_port)) {
        return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
  }
  return -1;
}

// The connections from the IPv4 address `peer` that the server listening on
// `port` has taken and read all that came so far (its side established with
// an empty receive queue, in /proc/net/tcp6 or /proc/net/tcp): a thread holds
// each and waits for the rest of its request. Seen the same whether the
// server is a Linux or a wine process.
int ConnectionsReadFrom(const std::string& peer, int port) {
  in_addr address{};
  if (::inet_pton(AF_INET, peer.c_str(), &address) != 1) return -1;
  char peer_hex[16];
  std::snprintf(peer_hex, sizeof peer_hex, "%08X", static_cast<unsigned>(address.s_addr));  // as the kernel prints it
  char local_port[8];
  std::snprintf(local_port, sizeof local_port, ":%04X", static_cast<unsigned>(port));
  int count = 0;
  for (const char* name : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const std::string remote_address = remote.substr(0, remote.find(':'));
      if (state == "01" && local.ends_with(local_port) && remote_address.ends_with(peer_hex) &&
          queues.substr(queues.find(':') + 1) == "00000000") {
        ++count;
      }
    }
  }
  return count;
}

// A TCP connection from `source` (any when empty) to `destination`:`port`,
// IPv4 or IPv6 as the addresses are written; invalid when none could be made.
UniqueFd ConnectFrom(const std::string& source, const std::string& destination, int port) {
  const int family = destination.find(':') == std::string::npos ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_storage from{}, to{};
  socklen_t length = 0;
  const auto fill = [&](const std::string& text, int port_number, sockaddr_storage& address) {
    if (family == AF_INET) {
      auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
      ipv4->sin_family = AF_INET;
      ipv4->sin_port = htons(static_cast<uint16_t>(port_number));
      length = sizeof *ipv4;
      return ::inet_pton(AF_INET, text.c_str(), &ipv4->sin_addr) == 1;
    }
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    ipv6->sin6_family = AF_INET6;
    ipv6->sin6_port = htons(static_cast<uint16_t>(port_number));
    length = sizeof *ipv6;
    return ::inet_pton(AF_INET6, text.c_str(), &ipv6->sin6_addr) == 1;
  };
  if (!source.empty() && (!fill(source, 0, from) || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), length) != 0)) {
    return {};
  }
  if (!fill(destination, port, to) || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0) return {};
  return fd;
}

// Sends `request` on `fd` and returns what comes back until the server closes
// (a reset ends it too); "(no connection)" for an invalid `fd`.
std::string ExchangeOn(const UniqueFd& fd, const std::string& request) {
  if (!fd) return "(no connection)";
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  char buffer[65536];
  while (true) {
    pollfd waiting{fd.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 30'000) <= 0) return received + "(no close within 30 s)";
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return received;
    received.append(buffer, static_cast<std::size_t>(got));
  }
}

// The descriptors process `pid` has open.
int OpenDescriptors(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (auto entry = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    ++count;
  }
  return count;
}

// True when this system can listen and connect over IPv6 loopback.
bool HasIpv6Loopback() {
  UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return probe && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A listening socket that holds only the IPv6 side of `port` ([::], v6-only),
// as another user's program could; invalid when it cannot be had.
UniqueFd HoldIpv6Side(int port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  if (!fd || ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 5) != 0) {
    return {};
  }
  return fd;
}

// True when every thread of process `pid` is stopped (by SIGSTOP).
bool AllThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command name, which is in parentheses.
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] != 'T') return false;
  }
  return true;
}

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // What the server said, should a test fail because it ended early.
    if (server_ && HasFailure()) {
      std::cerr << "server running: " << server_->Running() << ", exit code: " << server_->WaitForExit(0ms).value_or(-1)
                << ", stderr: " << server_->Stderr() << "\n";
    }
  }

  void SetUp() override {
    AddWindowsServer(folder_);
    folder_.WriteSettings("Speed=250\r\nTitle=Class-1\r\n");
    test::WriteFile(folder_.web("default.html"), kTemplate);
  }

  // Starts the server and waits until it answers (or has ended).
  ChildProcess& Start(const std::string& working_dir = {}, std::map<std::string, std::string> env = {}) {
    env.merge(folder_.Env());
    server_.emplace(ServerCommand(folder_), env, working_dir);
    test::WaitUntil([this] { return !Exchange("GET /memo.txt HTTP/1.1\r\n\r\n").empty() || !server_->Running(); });
    return *server_;
  }

  std::string Exchange(const std::string& request) const { return test::HttpExchange(folder_.port(), request); }

  // Sends `request`, closes the sending side, and returns what comes back until the server closes.
  std::string SendThenClose(const std::string& request) const {
    const UniqueFd fd = test::ConnectLoopback(folder_.port());
    if (!fd) return "(no connection)";
    if (!request.empty()) ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    std::string received;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
      received.append(buffer, static_cast<std::size_t>(got));
    return received;
  }

  std::string Page(const std::string& speed = "250", const std::string& title = "Class-1",
                   const std::string& body_line = "") const {
    return "<title>" + title + "</title>\r\n<p>" + speed + " ms</p>\r\n<img src=\"/desktop.jpg\">\r\n" + body_line +
           "\r\n";
  }

  AppFolder folder_;
  std::optional<ChildProcess> server_;
};

TEST_F(ServerTest, PageIsTheFilledTemplate) {
  Start();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), PageAnswer(Page()));
  // The body comes back as one more line, escaped.
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1"), PageAnswer(Page("250", "Class-1", "a=1")));
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: 29\r\n\r\n<script>alert('x')</script>&&"),
            PageAnswer(Page("250", "Class-1", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&amp;")));
}

TEST_F(ServerTest, TheTitleGoesInAsMarkupAndTheEchoedBodyAsText) {
  const std::string title = "<b>Bold</b> & \"more\" </title></h1> %%%%Speed%%%%";
  folder_.WriteSettings("Speed=250\r\nTitle=" + title + "\r\n");
  Start();
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer(Page("250", title)));
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\n<b>x</b"),
            PageAnswer(Page("250", title, "&lt;b&gt;x&lt;/b")));
}

TEST_F(ServerTest, ABodyUpTo64KiBIsEchoedAndALongerOneRefused) {
  Start();
  std::string escaped;
  for (int i = 0; i < 65536; ++i) escaped += "&quot;";
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, '"')),
            PageAnswer(Page("250", "Class-1", escaped)));
  // Refused as soon as the head is read: the connection is closed unanswered
  // while the client is still sending.
  for (const std::size_t size : {65537u, 1048576u}) {
    EXPECT_EQ(
        Exchange("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b')),
        "")
        << "a body of " << size << " bytes";
  }
  EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
}

TEST_F(ServerTest, TheTemplateIsReadAtEveryRequest) {
  Start();
  test::WriteFile(folder_.web("default.html"), "A\nB");
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer("A\r\nB\r\n\r\n"));
  test::WriteFile(folder_.web("default.html"), "");
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer("\r\n"));
}

TEST_F(ServerTest, FilesAreSentAsTheyAre) {
  Start();
  const std::string frame = test::ReadFile(folder_.web("desktop.jpg"));
  EXPECT_EQ(Exchange("GET /desktop.jpg HTTP/1.1\r\n\r\n"), FileAnswer(frame));
  EXPECT_EQ(Exchange("GET /desktop.jpg?123 HTTP/1.1\r\n\r\n"), FileAnswer(frame));
  EXPECT_EQ(Exchange("get /desktop.jpg HTTP/1.1\r\n\r\n"), FileAnswer(frame));
  EXPECT_EQ(Exchange("GET /memo.txt/desktop.jpg HTTP/1.1\r\n\r\n"), FileAnswer(frame));
  EXPECT_EQ(Exchange("GET /desktop.jpg/memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
  EXPECT_EQ(Exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"), FileAnswer(test::ReadFile(folder_.web("favicon.ico"))));
  EXPECT_EQ(Exchange("GET /default.html HTTP/1.1\r\n\r\n"), FileAnswer(kTemplate)) << "raw, placeholders unfilled";
  std::filesystem::create_directories(folder_.web("sub"));
  test::WriteFile(folder_.web("sub/a.txt"), "in a folder");
  EXPECT_EQ(Exchange("GET /desktop.jpg/sub/a.txt HTTP/1.1\r\n\r\n"), FileAnswer("in a folder"));
}

TEST_F(ServerTest, AFrameReplacedMeanwhileIsSentNew) {
  Start();
  test::WriteFile(folder_.web("desktop.jpg"), std::string(700'000, 'j'));
  EXPECT_EQ(Exchange("GET /desktop.jpg HTTP/1.1\r\n\r\n"), FileAnswer(std::string(700'000, 'j')));
}

TEST_F(ServerTest, FileLocationRefusals) {
  Start();
  struct Case {
    const char* request;
    std::string answer;
  };
  const Case cases[] = {
      {"POST /desktop.jpg HTTP/1.1\r\n\r\n", Head(405, "Method Not Allowed", "Method not allowed", {}, "text/html")},
      {"BREW /desktop.jpg HTTP/1.1\r\n\r\n", Head(405, "Method Not Allowed", "Method not allowed", {}, "text/html")},
      {"GET /desktop.jpg/ HTTP/1.1\r\n\r\n", Head(400, "Bad Request", "Bad request", {}, "text/html")},
      // The location is found ignoring case; the file name below it is used as
      // received, and the file system decides (Windows ignores letter case).
      {"GET /DESKTOP.JPG HTTP/1.1\r\n\r\n", UnderWine() ? FileAnswer(test::ReadFile(folder_.web("desktop.jpg")))
                                                        : Head(404, "Not Found", "Not found", {}, "text/html")},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.request), c.answer) << c.request;

  // Names below a location, written with "/". Under Windows "\\" separates
  // names as well, so each is tried with "\\" too and must lead to the same
  // answer: the same refusal of every way out of the web folder.
  std::filesystem::create_directories(folder_.web("sub"));
  test::WriteFile(folder_.web("sub/a.txt"), "in a folder");
  const std::string forbidden = Head(403, "Forbidden", "Forbidden", {}, "text/html");
  const std::string not_found = Head(404, "Not Found", "Not found", {}, "text/html");
  const std::string memo = FileAnswer("Hello World!\r\n");
  struct NameCase {
    std::string location_and_name;
    std::string answer;
  };
  const NameCase names[] = {
      {"/desktop.jpg/../mirvo.ini", forbidden},
      {"/memo.txt/../../../../etc/passwd", forbidden},
      {"/desktop.jpg/sub/../../mirvo.ini", forbidden},
      {"/desktop.jpg/..", forbidden},
      {"/desktop.jpg//../mirvo.ini", forbidden},
      {"/desktop.jpg/./../web/../mirvo.ini", forbidden},
      {"/desktop.jpg/../web/memo.txt", memo},
      {"/desktop.jpg/sub/../memo.txt", memo},
      {"/desktop.jpg/sub/a.txt", FileAnswer("in a folder")},
      {"/desktop.jpg/nothing", not_found},
      {"/desktop.jpg/sub/nothing", not_found},
      {"/desktop.jpg/sub", not_found},  // a folder does not count
  };
  for (const NameCase& c : names) {
    EXPECT_EQ(Exchange("GET " + c.location_and_name + " HTTP/1.1\r\n\r\n"), c.answer) << c.location_and_name;
    if (!UnderWine()) continue;
    // The location's own "/" stays: it ends the first segment.
    std::string with_backslashes = c.location_and_name;
    const std::size_t after_location = with_backslashes.find('/', 1) + 1;
    std::replace(with_backslashes.begin() + static_cast<std::ptrdiff_t>(after_location), with_backslashes.end(), '/',
                 '\\');
    EXPECT_EQ(Exchange("GET " + with_backslashes + " HTTP/1.1\r\n\r\n"), c.answer) << with_backslashes;
  }
  if (UnderWine()) {
    // Names that Windows would read as something else than a file of the web
    // folder: a stream, a device, a trimmed dot, another drive.
    for (const char* name : {"memo.txt::$DATA", "mirvo.ini:x", "CON", "NUL", "memo.txt.", "C:/Windows/win.ini",
                             "C:\\Windows\\win.ini", "\\\\server\\share\\x"}) {
      EXPECT_EQ(Exchange(std::string("GET /desktop.jpg/") + name + " HTTP/1.1\r\n\r\n"), not_found) << name;
    }
  } else {
    // Elsewhere "\\" is a letter of a name: no way out, just no such file.
    for (const char* name : {"..\\mirvo.ini", "sub\\a.txt"}) {
      EXPECT_EQ(Exchange(std::string("GET /desktop.jpg/") + name + " HTTP/1.1\r\n\r\n"), not_found) << name;
    }
  }
}

TEST_F(ServerTest, RoutingByTheFirstSegment) {
  Start();
  for (const char* path : {"/?x=1", "/index.html", "/a/desktop.jpg", "//desktop.jpg", "/desktop.jpgx", "/x?y"}) {
    EXPECT_EQ(Exchange(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"), PageAnswer(Page())) << path;
  }
  EXPECT_EQ(Exchange("GET /Desktop.jpg/memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
  EXPECT_EQ(Exchange("GET /MEMO.TXT/memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
}

TEST_F(ServerTest, TheWebModuleAnswersWithTheErrorPage) {
  Start();
  const std::string no_action =
      ErrorPageBody("No action name and no default action",
                    {"TFPWebModule1.HandleRequest", "TFPWebModule1", "Dispatch", "ServeConnection"});
  EXPECT_EQ(
      Exchange("GET /TFPWebModule1 HTTP/1.1\r\n\r\n"),
      Head(500, "Internal Server Error", "Application error ActionError", no_action.size(), "text/html") + no_action);
  const std::string invalid =
      ErrorPageBody("Invalid action name and no default action",
                    {"TFPWebModule1.HandleRequest", "TFPWebModule1", "Dispatch", "ServeConnection"});
  EXPECT_EQ(Exchange("POST /tfpwebmodule1/x HTTP/1.1\r\n\r\n"),
            Head(500, "Internal Server Error", "Application error ActionError", invalid.size(), "text/html") + invalid);
}

TEST_F(ServerTest, AMissingTemplateGivesTheErrorPageAndFilesStillWork) {
  Start();
  ASSERT_EQ(::unlink(folder_.web("default.html").c_str()), 0);
  const std::string body =
      ErrorPageBody("Unable to open file &quot;" + ServerPath(folder_.web("default.html")) + "&quot;: " + NoSuchFileReason(),
                    {"ReadWholeFile", "ServePage", "Dispatch", "ServeConnection"});
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"),
            Head(500, "Internal Server Error", "Application error FileOpenError", body.size(), "text/html") + body);
  EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
  test::WriteFile(folder_.web("default.html"), "back");
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer("back\r\n\r\n")) << "the next request tries again";
}

TEST_F(ServerTest, UnreadableRequestsGetNoAnswer) {
  Start();
  for (const char* request : {"GET / FOO/1.0\r\n\r\n", "\r\n\r\n", " / HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(Exchange(request), "") << "request: " << request;
  }
  EXPECT_EQ(SendThenClose(""), "") << "a peer that closes before sending";
  EXPECT_EQ(Exchange("POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"), "") << "a body beyond the limit";
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\nX: " + std::string(70'000, 'x') + "\r\n\r\n"), "") << "a head beyond the limit";
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(Exchange("GET /memo.txt\r\n\r\n"), FileAnswer("Hello World!\r\n")) << "no version word is fine";
}

TEST_F(ServerTest, ConnectionsQueueWhileNoThreadAccepts) {
  if (UnderWine()) GTEST_SKIP() << "stops the server's threads by a POSIX signal";
  Start();
  // Stopped, the server accepts nothing: every connection must wait in the
  // listening socket's queue. A queue of 5 would hold 6; the kernel drops the
  // SYNs of the others, and their requests never arrive.
  constexpr int kClients = 40;
  server_->Signal(SIGSTOP);
  ASSERT_TRUE(test::WaitUntil([this] { return AllThreadsStopped(server_->pid()); }));
  std::vector<UniqueFd> clients;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(folder_.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kClients; ++i) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(client.valid());
    const int connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    clients.push_back(std::move(client));
  }
  // Each client sends its request as soon as its connection is made.
  const std::string request = "GET /memo.txt HTTP/1.1\r\n\r\n";
  std::vector<bool> sent(kClients, false);
  const bool all_queued = test::WaitUntil([&] {
    for (int i = 0; i < kClients; ++i) {
      pollfd writable{clients[i].get(), POLLOUT, 0};
      if (!sent[i] && ::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT)) {
        sent[i] = ::send(clients[i].get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
      }
    }
    return AcceptQueueLength(folder_.port()) >= kClients;
  });
  EXPECT_TRUE(all_queued) << "queued: " << AcceptQueueLength(folder_.port());
  server_->Signal(SIGCONT);
  if (!all_queued) return;
  for (int i = 0; i < kClients; ++i) {
    ::fcntl(clients[i].get(), F_SETFL, 0);  // blocking again, with a generous deadline
    const timeval deadline{30, 0};
    ::setsockopt(clients[i].get(), SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    std::string answer;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(clients[i].get(), buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(answer, FileAnswer("Hello World!\r\n")) << "client " << i;
  }
}

TEST_F(ServerTest, ACloseEndsAnUnfinishedHead) {
  Start();
  EXPECT_EQ(SendThenClose("GET /memo.txt HTTP/1.1\r\nHost: a"), FileAnswer("Hello World!\r\n"));
}

TEST_F(ServerTest, OneRequestPerConnection) {
  Start();
  EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\nGET /desktop.jpg HTTP/1.1\r\n\r\n"),
            FileAnswer("Hello World!\r\n"));
}

TEST_F(ServerTest, SettingsAreReadOnceAtStart) {
  Start();
  folder_.WriteSettings("Speed=9\r\nTitle=Changed\r\n");
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer(Page()));
}

TEST_F(ServerTest, FindsItsFilesFromAnyWorkingFolder) {
  test::TempDir elsewhere;
  Start(elsewhere.path());
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer(Page()));
}

TEST_F(ServerTest, ASecondCopyEndsAtOnceAndTheFirstServesOn) {
  Start();
  ChildProcess second(ServerCommand(folder_), folder_.Env());
  EXPECT_EQ(second.WaitForExit(), 0);
  EXPECT_EQ(second.Stdout() + second.Stderr(), "");
  EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
}

TEST_F(ServerTest, EndsWithZeroOnTerminate) {
  if (UnderWine()) GTEST_SKIP() << "the capture app ends it by TerminateProcess on Windows";
  Start();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->WaitForExit(), 0);
}

// The console's end: wine hands a SIGINT to the console handlers as Ctrl+C,
// and the server ends at once with 0 (as on closing the console window,
// log-off and shut-down). Wine's own last handler ends a program with 0 as
// well, so only a real Windows, whose default is STATUS_CONTROL_C_EXIT, tells
// our handler's part (docs/windows.md).
TEST_F(ServerTest, EndsWithZeroOnCtrlC) {
  if (!UnderWine()) GTEST_SKIP() << "a Windows console event";
  Start();
  ASSERT_TRUE(server_->Running());
  server_->Signal(SIGINT);
  EXPECT_EQ(server_->WaitForExit(), 0);
}

// Request errors go to the Application event log, source "mirvoconsole",
// error type. Wine keeps no entries but prints each on its eventlog channel.
TEST_F(ServerTest, RequestErrorsGoToTheEventLog) {
  if (!UnderWine()) GTEST_SKIP() << "the Windows event log";
  Start({}, {{"WINEDEBUG", "-all,+eventlog"}});
  EXPECT_EQ(Exchange("GET / FOO/1.0\r\n\r\n"), "");
  const std::string entry =
      "err:eventlog:ReportEventW L\"Error (RequestError) handling request : Missing HTTP protocol version in request\"";
  EXPECT_TRUE(test::WaitUntil([&] { return server_->Stderr().find(entry) != std::string::npos; }))
      << server_->Stderr();
}

TEST_F(ServerTest, AnAppFolderWithAUnicodeNameWorks) {
  const std::string app = folder_ / "Zoë Sharing";
  std::filesystem::create_directories(app + "/web");
  for (const char* name : {"default.html", "desktop.jpg", "favicon.ico", "memo.txt"}) {
    std::filesystem::copy_file(folder_.web(name), app + "/web/" + name);
  }
  const std::string server = UnderWine() ? "mirvoconsole.exe" : "mirvoconsole";
  std::filesystem::copy_file(folder_ / server, app + "/" + server);
  test::WriteFile(app + "/mirvo.ini",
                  "[Configuration]\r\nPort=" + std::to_string(folder_.port()) + "\r\nSpeed=7\r\nTitle=Zoë\r\n");
  std::vector<std::string> command = ServerCommand(folder_);
  command.back() = app + "/" + server;
  server_.emplace(command, folder_.Env());
  test::WaitUntil([this] { return !Exchange("GET /memo.txt HTTP/1.1\r\n\r\n").empty() || !server_->Running(); });
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer(Page("7", "Zoë")));
  EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
  std::filesystem::remove(app + "/web/default.html");
  const std::string body =
      ErrorPageBody("Unable to open file &quot;" + ServerPath(app + "/web/default.html") + "&quot;: " + NoSuchFileReason(),
                    {"ReadWholeFile", "ServePage", "Dispatch", "ServeConnection"});
  EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"),
            Head(500, "Internal Server Error", "Application error FileOpenError", body.size(), "text/html") + body);
}

// Version `n` of the frame as replace_loop (tests/windows) writes it.
std::string VersionContent(int n, std::size_t size) {
  char number[16];
  std::snprintf(number, sizeof number, "%08d", n);
  std::string content(number);
  content.reserve(size);
  for (std::size_t i = content.size(); i < size; ++i) content += static_cast<char>('a' + (n + i) % 26);
  return content;
}

// The frame replaced the Windows way (ReplaceFileW, by a Windows program)
// while clients download it: every answer is one whole version, none torn,
// and the last replacement is what is served at the end.
TEST_F(ServerTest, DownloadsWhileTheFrameIsReplacedAreWhole) {
  if (!UnderWine()) GTEST_SKIP() << "the Windows replacement; common_tests cover the POSIX one";
  constexpr int kReplacements = 500;
  constexpr int kClients = 20;
  constexpr std::size_t kSize = 20'000;
  const auto version_size = [](int n) { return kSize + static_cast<std::size_t>(n % 7); };
  test::WriteFile(folder_.web("desktop.jpg"), VersionContent(0, version_size(0)));
  Start();
  ChildProcess writer({Wine(), std::string(std::getenv("PELVAR_WINE_TOOLS")) + "/replace_loop.exe",
                       "Z:" + folder_.web("desktop.jpg"), std::to_string(kReplacements), std::to_string(kSize)},
                      folder_.Env());
  std::atomic<bool> writing = true;
  std::atomic<int> answers = 0;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::jthread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      while (writing) {
        const std::string answer = Exchange("GET /desktop.jpg HTTP/1.1\r\n\r\n");
        const std::size_t body = answer.find("\r\n\r\n");
        const int n = body == std::string::npos || answer.size() < body + 12 ? -1 : std::atoi(answer.substr(body + 4, 8).c_str());
        if (n < 0 || n > kReplacements || answer != FileAnswer(VersionContent(n, version_size(n)))) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(answer.substr(0, 200));
        }
        ++answers;
      }
    });
  }
  const std::optional<int> writer_exit = writer.WaitForExit(std::chrono::minutes(5));
  writing = false;
  clients.clear();
  EXPECT_EQ(writer_exit, 0) << writer.Stderr();
  EXPECT_EQ(writer.Stdout(), "done" + ConsoleLineEnd());
  EXPECT_GT(answers.load(), kClients);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << answers.load() << " answers were no whole version, e.g. "
                                << failures.front();
  EXPECT_EQ(Exchange("GET /desktop.jpg HTTP/1.1\r\n\r\n"),
            FileAnswer(VersionContent(kReplacements, version_size(kReplacements))));
}

// Starts while the frame is replaced the Windows way: the start-up check of
// the web files looks for the frame again as reads do, so no start ends as
// if a web file were missing (before, about 1 start in 25 did, silently).
TEST_F(ServerTest, StartsWhileTheFrameIsReplaced) {
  if (!UnderWine()) GTEST_SKIP() << "the Windows replacement; a POSIX rename never leaves the name missing";
  constexpr int kStarts = 20;
  test::WriteFile(folder_.web("desktop.jpg"), VersionContent(0, 20'000));
  ChildProcess writer({Wine(), std::string(std::getenv("PELVAR_WINE_TOOLS")) + "/replace_loop.exe",
                       "Z:" + folder_.web("desktop.jpg"), "100000000", "20000"},
                      folder_.Env());
  for (int start = 0; start < kStarts; ++start) {
    Start();
    ASSERT_TRUE(server_->Running()) << "start " << start << " ended with " << server_->WaitForExit().value_or(-1)
                                    << ": " << server_->Stderr();
    EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
    server_->Signal(SIGKILL);  // as the capture app's TerminateProcess ends it
    ASSERT_TRUE(server_->WaitForExit().has_value());
    ASSERT_TRUE(writer.Running()) << writer.Stderr();
  }
}

TEST_F(ServerTest, ARestartBindsTheSamePortAtOnce) {
  Start();
  // The server closes first, so these connections linger in TIME_WAIT on its port.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n"));
  // How the capture app ends it: SIGTERM on POSIX, TerminateProcess on Windows.
  server_->Signal(UnderWine() ? SIGKILL : SIGTERM);
  ASSERT_TRUE(server_->WaitForExit().has_value());
  Start();
  EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n")) << server_->Stderr();
}

TEST_F(ServerTest, AHeldPortIsReportedAndEndsWithZero) {
  const UniqueFd holder = HoldPort(folder_.port());
  ASSERT_TRUE(holder.valid());
  ChildProcess server(ServerCommand(folder_), folder_.Env());
  EXPECT_EQ(server.WaitForExit(), 0);
  EXPECT_EQ(server.Stderr(), "Binding of socket failed: " + std::to_string(folder_.port()) + ConsoleLineEnd());
  EXPECT_EQ(server.Stdout(), "");
}

TEST_F(ServerTest, PortIsTheLowSixteenBits) {
  constexpr int kLowBits = 70000 & 0xFFFF;  // 4464
  if (!HoldPort(kLowBits, true).valid()) GTEST_SKIP() << "port 4464 is in use";
  test::WriteFile(folder_ / "mirvo.ini", "[Configuration]\r\nPort=70000\r\n");
  ChildProcess server(ServerCommand(folder_), folder_.Env());
  std::string answer;
  test::WaitUntil([&] {
    answer = test::HttpExchange(kLowBits, "GET /memo.txt HTTP/1.1\r\n\r\n");
    return !answer.empty() || !server.Running();
  });
  EXPECT_EQ(answer, FileAnswer("Hello World!\r\n"));
}

TEST_F(ServerTest, WithoutSettingsTheDefaultsApply) {
  if (!HoldPort(8080, true).valid()) GTEST_SKIP() << "port 8080 is in use";
  ASSERT_EQ(::unlink((folder_ / "mirvo.ini").c_str()), 0);
  ChildProcess server(ServerCommand(folder_), folder_.Env());
  std::string answer;
  test::WaitUntil([&] {
    answer = test::HttpExchange(8080, "GET / HTTP/1.1\r\n\r\n");
    return !answer.empty() || !server.Running();
  });
  EXPECT_EQ(answer, PageAnswer(Page("1000", "Class-1")));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "mirvo.ini")) << "reading never creates the file";
}

TEST_F(ServerTest, AnUnreadableSettingsFileEndsWith217) {
  ASSERT_EQ(::unlink((folder_ / "mirvo.ini").c_str()), 0);
  ASSERT_EQ(::mkdir((folder_ / "mirvo.ini").c_str(), 0700), 0);
  ChildProcess server(ServerCommand(folder_), folder_.Env());
  EXPECT_EQ(server.WaitForExit(), 217);
  EXPECT_EQ(server.Stderr(), "Unable to open file \"" + ServerPath(folder_ / "mirvo.ini") + "\": " + FolderReason() + ConsoleLineEnd());
}

TEST_F(ServerTest, HeadGetsThePageWithItsBodyAnd405AtAFileLocation) {
  Start();
  // The page does not look at the method: HEAD gets it whole, body included,
  // and a body sent with HEAD is echoed like any other.
  for (const char* method : {"HEAD", "head"}) {
    for (const std::string path : {"/", "/?x=1", "/index.html", "/a/desktop.jpg"}) {
      EXPECT_EQ(Exchange(method + (" " + path) + " HTTP/1.1\r\n\r\n"), PageAnswer(Page())) << method << " " << path;
    }
    EXPECT_EQ(Exchange(method + std::string(" / HTTP/1.1\r\nContent-Length: 3\r\n\r\n<b>")),
              PageAnswer(Page("250", "Class-1", "&lt;b&gt;")))
        << method;
    // A file location serves GET alone.
    for (const std::string path : {"/desktop.jpg", "/memo.txt", "/favicon.ico", "/default.html", "/desktop.jpg/nothing",
                                   "/memo.txt/../mirvo.ini", "/desktop.jpg/"}) {
      EXPECT_EQ(Exchange(method + (" " + path) + " HTTP/1.1\r\n\r\n"),
                Head(405, "Method Not Allowed", "Method not allowed", {}, "text/html"))
          << method << " " << path;
    }
  }
}

TEST_F(ServerTest, AnswersOverIpv6AndIpv4AndHoldsBothSides) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  Start();
  EXPECT_EQ(ExchangeOn(ConnectFrom("", "::1", folder_.port()), "GET /memo.txt HTTP/1.1\r\n\r\n"),
            FileAnswer("Hello World!\r\n"));
  EXPECT_EQ(ExchangeOn(ConnectFrom("", "127.0.0.1", folder_.port()), "GET /memo.txt HTTP/1.1\r\n\r\n"),
            FileAnswer("Hello World!\r\n"));
  EXPECT_FALSE(HoldIpv6Side(folder_.port()).valid()) << "no one else can take the IPv6 side while the server runs";
  EXPECT_FALSE(HoldPort(folder_.port()).valid()) << "nor the IPv4 side";
}

TEST_F(ServerTest, AHeldIpv6SideIsReportedAndEndsWithZero) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  const UniqueFd holder = HoldIpv6Side(folder_.port());
  ASSERT_TRUE(holder.valid());
  ChildProcess server(ServerCommand(folder_), folder_.Env());
  EXPECT_EQ(server.WaitForExit(), 0);
  EXPECT_EQ(server.Stderr(), "Binding of socket failed: " + std::to_string(folder_.port()) + ConsoleLineEnd());
}

TEST_F(ServerTest, OneClientAddressCannotHoldEveryThread) {
  Start();
  // 32 unfinished requests from one address each hold a thread (until the
  // read time-out); that is as many as one address may hold. A thread reads
  // a request only once it has counted the connection, so when the server
  // has read all 32 the address's share is full. (Counting the server's
  // descriptors instead would run ahead of that, and under wine every
  // thread opens descriptors of its own.)
  constexpr int kPerClient = 32;
  std::vector<UniqueFd> slow;
  for (int i = 0; i < kPerClient; ++i) {
    slow.push_back(ConnectFrom("127.0.0.2", "127.0.0.1", folder_.port()));
    ASSERT_TRUE(slow.back().valid());
    ASSERT_EQ(::send(slow.back().get(), "GET /memo.txt HTTP/1.1\r\n", 25, MSG_NOSIGNAL), 25);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return ConnectionsReadFrom("127.0.0.2", folder_.port()) == kPerClient; }))
      << ConnectionsReadFrom("127.0.0.2", folder_.port()) << " read";
  const std::string request = "GET /memo.txt HTTP/1.1\r\n\r\n";
  EXPECT_EQ(ExchangeOn(ConnectFrom("127.0.0.2", "127.0.0.1", folder_.port()), request), "")
      << "one more from that address is closed unanswered";
  EXPECT_EQ(ExchangeOn(ConnectFrom("127.0.0.3", "127.0.0.1", folder_.port()), request),
            FileAnswer("Hello World!\r\n"))
      << "another address is served";
  EXPECT_EQ(Exchange(request), FileAnswer("Hello World!\r\n")) << "so is 127.0.0.1, the machine's own programs";
  // Closed, the slow ones are answered as far as they came and end; their
  // places come back only after that, so the address is tried until served.
  slow.clear();
  EXPECT_TRUE(test::WaitUntil([&] {
    return ExchangeOn(ConnectFrom("127.0.0.2", "127.0.0.1", folder_.port()), request) == FileAnswer("Hello World!\r\n");
  })) << "served again once its connections ended";
}

// At a low descriptor limit, threads waiting in accept() must not keep the
// descriptors that connections free: the kernel reserves one for each of
// them. A flood of clients that do not read leaves the server without
// descriptors; once they have gone and the server's descriptors are back to
// what it holds when idle, every request is answered at once.
TEST_F(ServerTest, ServesAgainAsSoonAsDescriptorsAreFree) {
  if (UnderWine()) GTEST_SKIP() << "a POSIX descriptor limit; Windows' waiting threads hold no socket (docs/windows.md)";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open a pipe to test whether memory can be
  // read; without a free descriptor they take every virtual call for a bad
  // one and end the server.
  GTEST_SKIP() << "the sanitizers need descriptors of their own, which this test takes away";
#endif
  constexpr int kLimit = 64;
  // Larger than what the socket buffers take, so each answer holds its thread.
  test::WriteFile(folder_.web("desktop.jpg"), std::string(16'000'000, 'j'));
  server_.emplace(std::vector<std::string>{"/bin/sh", "-c", "ulimit -n " + std::to_string(kLimit) + " && exec \"$0\"",
                                           folder_ / "mirvoconsole"},
                  folder_.Env());
  ASSERT_TRUE(test::WaitUntil([this] { return !Exchange("GET /memo.txt HTTP/1.1\r\n\r\n").empty(); }));
  const int idle = OpenDescriptors(server_->pid());

  std::vector<UniqueFd> flood;
  for (int i = 0; i < 300; ++i) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(client.valid());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(folder_.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    flood.push_back(std::move(client));
  }
  const std::string frame_request = "GET /desktop.jpg HTTP/1.1\r\n\r\n";
  std::vector<bool> sent(flood.size(), false);
  ASSERT_TRUE(test::WaitUntil([&] {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      pollfd writable{flood[i].get(), POLLOUT, 0};
      if (!sent[i] && ::poll(&writable, 1, 0) == 1 && (writable.revents & POLLOUT)) {
        sent[i] = ::send(flood[i].get(), frame_request.data(), frame_request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(frame_request.size());
      }
    }
    return OpenDescriptors(server_->pid()) >= kLimit - 4;
  })) << "the flood took the server's descriptors: "
      << OpenDescriptors(server_->pid());
  flood.clear();
  ASSERT_TRUE(test::WaitUntil([&] { return OpenDescriptors(server_->pid()) <= idle; }))
      << OpenDescriptors(server_->pid()) << " open, " << idle << " when idle";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Exchange("GET /memo.txt HTTP/1.1\r\n\r\n"), FileAnswer("Hello World!\r\n")) << "request " << i;
  }
}

class StartUpRefusalTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StartUpRefusalTest, AMissingWebFileEndsSilentlyWithZero) {
  for (const bool folder_in_place : {false, true}) {
    AppFolder folder;
    AddWindowsServer(folder);
    folder.WriteSettings();
    const std::string file = folder.web(GetParam());
    ASSERT_EQ(::unlink(file.c_str()), 0);
    if (folder_in_place) {
      ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
    }
    ChildProcess server(ServerCommand(folder), folder.Env());
    EXPECT_EQ(server.WaitForExit(), 0) << (folder_in_place ? "folder in place of " : "missing ") << GetParam();
    EXPECT_EQ(server.Stdout() + server.Stderr(), "");
    EXPECT_FALSE(test::PortAnswers(folder.port())) << "nothing listens";
  }
}

// A web file that is a FIFO (or another file that is not a regular one)
// does not stop the server: it says so on the console, never reads the
// FIFO, and serves everything else.
class OddWebFileTest : public ServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OddWebFileTest, AFifoIsReportedAndNotServed) {
  const std::string file = folder_.web(GetParam());
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  Start();
  ASSERT_TRUE(server_->Running()) << server_->Stderr();
  EXPECT_EQ(server_->Stderr(), "Web file \"" + ServerPath(file) +
                                   "\" is a FIFO, not a regular file; it is not served until a regular file takes its "
                                   "place" +
                                   ConsoleLineEnd());
  const std::string not_found = Head(404, "Not Found", "Not found", {}, "text/html");
  if (GetParam() == "default.html") {
    const std::string body = ErrorPageBody("Unable to open file &quot;" + ServerPath(file) + "&quot;: " + NotAFileReason(),
                                           {"ReadWholeFile", "ServePage", "Dispatch", "ServeConnection"});
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"),
              Head(500, "Internal Server Error", "Application error FileOpenError", body.size(), "text/html") + body);
  } else {
    EXPECT_EQ(Exchange("GET /" + GetParam() + " HTTP/1.1\r\n\r\n"), not_found);
    EXPECT_EQ(Exchange("GET / HTTP/1.1\r\n\r\n"), PageAnswer(Page()));
  }
  const std::string other = GetParam() == "memo.txt" ? "favicon.ico" : "memo.txt";
  EXPECT_EQ(Exchange("GET /" + other + " HTTP/1.1\r\n\r\n"), FileAnswer(test::ReadFile(folder_.web(other))));
  EXPECT_TRUE(server_->Running());
}

INSTANTIATE_TEST_SUITE_P(EachWebFile, OddWebFileTest,
                         ::testing::Values("default.html", "desktop.jpg", "favicon.ico", "memo.txt"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(EachWebFile, StartUpRefusalTest,
                         ::testing::Values("default.html", "desktop.jpg", "favicon.ico", "memo.txt"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

}  // namespace
}  // namespace pelvar
