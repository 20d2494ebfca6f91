/*
 * Provides the helpers the tests share: file reading and writing, temporary folders, a polling
 * wait, child processes with captured output, a virtual X server, loopback sockets, and a
 * throwaway app folder with its own port. ChildProcess starts a program with posix_spawn and sends
 * its stdout and stderr to files under one temporary folder per test program. It learns the exit
 * code by polling waitpid through WaitUntil. Xvfb is built on ChildProcess and reads the display
 * number that the server writes to a pipe. AppFolder takes its port from FreeTcpPort and copies
 * its files from DistDir, which a staged folder named in the environment overrides.
 */
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/unique_fd.h"

extern char** environ;

namespace pelvar::test {

namespace fs = std::filesystem;

// Checks the condition with pauses that double from 5 ms up to 100 ms (5, 10, 20, 40, 80, 100,
// 100, ...). After the deadline it checks once more, so a condition that turned true during the
// last pause is still seen.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = 5ms;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// Binary mode returns bytes such as CRLF unchanged; throws when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates any old content. The stream is checked after writing, so a failure to open and a
// failure to write both throw.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Gives false instead of throwing when the path is missing or cannot be examined.
bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Only the folder's direct entries, by file name; the set keeps them sorted and throws from the
// iterator if the folder cannot be read.
std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// lstat, so a symbolic link is described itself rather than its target; throws with the errno text
// on failure.
struct stat StatOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
  return info;
}

// Gives the VmRSS value in KiB, or -1 when the line is absent; strtol skips the spaces after the
// 6-character label.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

ScopedFolderMode::ScopedFolderMode(std::string folder, mode_t mode) : folder_(std::move(folder)) {
  if (::chmod(folder_.c_str(), mode) != 0) throw std::runtime_error("chmod " + folder_ + ": " + std::strerror(errno));
}

// Always sets 0700, whatever mode the folder had before the constructor changed it.
ScopedFolderMode::~ScopedFolderMode() { ::chmod(folder_.c_str(), 0700); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // Under $TMPDIR when it is set and not empty, otherwise /tmp; mkdtemp replaces the six X
  // characters to make a new folder.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/pelvar-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  // Errors are ignored, so destruction does not throw.
  fs::remove_all(path_, error);
}

int FreeTcpPort() {
  // Binding port 0 on loopback lets the kernel pick an unused port, which getsockname reads back.
  // The socket closes on return, so the port is not held for the caller.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& working_dir) {
  // Static, so one folder lives until the program ends. The process id plus a counter gives each
  // child its own subfolder.
  static TempDir outputs;  // one folder for all children's output of this test program
  static int counter = 0;
  output_dir_ = outputs / std::to_string(::getpid()) + "-" + std::to_string(++counter);
  fs::create_directories(output_dir_);

  // Starts from a copy of this process's environment. An entry in env with an empty value removes
  // that variable; any other value sets or replaces it.
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals != std::string_view::npos) merged[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : env) {
    if (value.empty())
      merged.erase(name);
    else
      merged[name] = value;
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : merged) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // posix_spawn takes arrays of non-const char*, so these copies give writable strings that
  // outlive the call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null, so a child reading it gets end of file at once.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = output_dir_ + "/stdout", err = output_dir_ + "/stderr";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // An empty working_dir leaves the child in this process's current directory.
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so a test's Ctrl+C or kill reaches only what it started.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its process group id.
  posix_spawnattr_setpgroup(&attributes, 0);
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  const int error = ::posix_spawn(&pid_, argp[0], &actions, &attributes, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
  // A child still running at destruction is killed with SIGKILL and reaped, waiting at most 10 s.
  if (Running()) {
    ::kill(pid_, SIGKILL);
    WaitForExit(10s);
  }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds deadline) {
  // Gives the exit code, or nothing if the child is still running at the deadline.
  WaitUntil([this] { return !Running(); }, deadline);
  return exit_code_;
}

bool ChildProcess::Running() {
  // Once reaped, the stored code answers and waitpid is not called again for this pid. An exit
  // gives its status, a signal gives 128 + the signal number, and a waitpid failure gives -1.
  if (exit_code_) return false;
  int status = 0;
  const pid_t result = ::waitpid(pid_, &status, WNOHANG);
  if (result == 0) return true;
  if (result == pid_) {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    exit_code_ = -1;
  }
  return false;
}

void ChildProcess::Signal(int signal_number) {
  // Only a child that has not been reaped is signalled.
  if (Running()) ::kill(pid_, signal_number);
}

std::string ChildProcess::Stdout() const { return ReadFile(output_dir_ + "/stdout"); }
std::string ChildProcess::Stderr() const { return ReadFile(output_dir_ + "/stderr"); }

Xvfb::Xvfb(int width, int height, int depth, const std::vector<std::string>& extra_args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // With -displayfd, Xvfb writes its display number and a newline to the given descriptor. pipe()
  // leaves both ends without close-on-exec, so the spawned server inherits the write end.
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", std::to_string(write_end.get()),
                                "-screen",       "0",          screen,
                                "-nolisten",     "tcp",        "-noreset"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  server_.emplace(argv);
  // The parent's copy of the write end is closed, so read sees end of file if Xvfb exits without
  // writing.
  write_end.reset();
  std::string number;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    pollfd waiting{read_end.get(), POLLIN, 0};
    // Polls in 200 ms steps. A quiet step checks whether the server still runs and stops waiting
    // once it has ended.
    if (::poll(&waiting, 1, 200) <= 0) {
      if (!server_->Running()) break;
      continue;
    }
    char buffer[32];
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
    if (number.find('\n') != std::string::npos) break;
  }
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  // An empty number means nothing arrived before the deadline or exit; the server's stderr goes
  // into the error.
  if (number.empty()) throw std::runtime_error("Xvfb did not start: " + server_->Stderr());
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (server_) {
    // SIGTERM, then a wait of up to 10 s; if the server is still running, the ChildProcess
    // destructor kills it.
    server_->Signal(SIGTERM);
    server_->WaitForExit(10s);
  }
}

// Binds the port on all addresses and listens, so the caller holds the port for as long as the
// returned fd lives. Gives an empty UniqueFd when bind or listen fails.
UniqueFd HoldPort(int port, bool reuse_address) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  if (reuse_address) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 5) != 0) {
    return {};
  }
  return fd;
}

UniqueFd ConnectLoopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Gives an empty UniqueFd when the socket or the connect fails.
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool PortAnswers(int port) { return ConnectLoopback(port).valid(); }

// Sends the whole request, then collects data until the peer closes, an error occurs or the
// deadline passes. Gives what arrived, or an empty string when the connection failed. MSG_NOSIGNAL
// keeps a closed peer from raising SIGPIPE.
std::string HttpExchange(int port, const std::string& request, std::chrono::milliseconds deadline) {
  UniqueFd fd = ConnectLoopback(port);
  if (!fd) return {};
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string received;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

// The system's wording for a missing name and for a directory, as the tests expect to find them in
// messages.
std::string MissingFileReason() { return "No such file or directory"; }
std::string MissingFolderReason() { return "No such file or directory"; }
std::string FolderReason() { return "Is a directory"; }
std::string FolderInTheWayReason() { return "Is a directory"; }
// Names differing only in letter case are different files here.
bool NamesIgnoreCase() { return false; }

std::string DistDir() {
  const char* staged = std::getenv("PELVAR_TEST_DIST_DIR");
  // PELVAR_TEST_DIST_DIR, which RunAsOrdinaryUser sets for its child, overrides the build-time
  // PELVAR_DIST_DIR when it is not empty.
  return staged != nullptr && *staged != '\0' ? staged : PELVAR_DIST_DIR;
}

// Copies the named executables and the two shipped web files. With runtime_files it also writes a
// small frame and memo.
AppFolder::AppFolder(const std::vector<std::string>& executables, bool runtime_files) : port_(FreeTcpPort()) {
  for (const auto& name : executables) {
    fs::copy_file(DistDir() + "/" + name, root_ / name);
  }
  fs::create_directories(root_ / "web");
  for (const char* shipped : {"default.html", "favicon.ico"}) {
    fs::copy_file(DistDir() + "/web/" + shipped, web(shipped));
  }
  if (runtime_files) {
    WriteFile(web("desktop.jpg"), "\xFF\xD8 a frame \xFF\xD9");
    WriteFile(web("memo.txt"), "Hello World!\r\n");
  }
}

// Children started with this environment use the folder's own runtime directory as
// XDG_RUNTIME_DIR.
std::map<std::string, std::string> AppFolder::Env() const { return {{"XDG_RUNTIME_DIR", runtime_.path()}}; }

void AppFolder::WriteSettings(const std::string& more_lines) const {
  // Writes mirvo.ini with CRLF line ends, the section header and the chosen port first; more_lines
  // follows exactly as given.
  WriteFile(root_ / "mirvo.ini", "[Configuration]\r\nPort=" + std::to_string(port_) + "\r\n" + more_lines);
}

}  // namespace pelvar::test
