// The helpers of test_processes.h.

#include "tests/windows/test_processes.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "common/system_reason.h"
#include "common/windows/wide_text.h"

namespace pelvar::test {

namespace fs = std::filesystem;

namespace {

// Converts the UTF-8 path to UTF-16 so that filesystem calls never pass it through the ANSI code
// page.
fs::path WidePathOf(const std::string& path) { return fs::path(windows::WideFromUtf8(path)); }

// One argument of a command line, quoted as CommandLineToArgvW reads it.
std::wstring Quoted(const std::string& argument) {
  // Backslashes are counted rather than copied, since how many to write depends on whether a quote
  // follows them.
  std::wstring text = L"\"";
  int backslashes = 0;
  for (const wchar_t c : windows::WideFromUtf8(argument)) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the pending backslashes are doubled and one more is added to escape the
    // quote, so a\"b becomes "a\\\"b"; before any other character they stay as they are.
    text.append(static_cast<size_t>(c == L'"' ? backslashes * 2 + 1 : backslashes), L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(static_cast<size_t>(backslashes * 2), L'\\');
  return text + L"\"";
}

}  // namespace

void StartWinsockForTests() {
  // Later calls do nothing; if WSAStartup fails the exception leaves the flag unset, so a later
  // call tries again.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data{};
    if (const int error = ::WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
      throw std::runtime_error("Cannot start Windows sockets: " + SystemReason(error));
    }
  });
}

UniqueSocket ListenOn(std::uint16_t port, const std::string& family) {
  StartWinsockForTests();
  const bool ipv4 = family == "ipv4";
  // An IPv4 socket is used only for "ipv4"; "ipv6" and "dual" both use IPv6.
  UniqueSocket socket(::socket(ipv4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  // A failed socket call yields an empty UniqueSocket, which callers test with operator bool.
  if (!socket) return {};
  const auto native = static_cast<SOCKET>(socket.get());
  int bound = SOCKET_ERROR;
  if (ipv4) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed address is the wildcard, so the socket listens on every local address.
    address.sin_port = htons(port);
    bound = ::bind(native, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    // V6ONLY 0 lets one IPv6 socket accept IPv4-mapped connections too ("dual"); 1 restricts it to
    // IPv6.
    const DWORD v6only = family == "ipv6" ? 1 : 0;
    ::setsockopt(native, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    bound = ::bind(native, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Either a failed bind, as on a taken port, or a failed listen yields an empty socket.
  if (bound != 0 || ::listen(native, 5) != 0) return {};
  return socket;
}

int FreeTcpPort() {
  // A port free on both families: the page server takes both.
  const UniqueSocket probe = ListenOn(0, "dual");
  if (!probe) throw std::runtime_error("no free port");
  // The probe is an IPv6 socket, so its bound address fits a sockaddr_in6.
  sockaddr_in6 address{};
  int length = sizeof address;
  if (::getsockname(static_cast<SOCKET>(probe.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  // With port 0 the system chose the port; the probe is closed when this returns, leaving that
  // port unbound for the caller.
  return ntohs(address.sin6_port);
}

WindowsChild::WindowsChild(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::string& working_dir) {
  // Every argument is quoted, so paths with spaces or other scripts reach the child as one
  // argument each.
  std::wstring command_line = Quoted(executable);
  for (const auto& argument : arguments) command_line += L" " + Quoted(argument);
  // The NUL handle must be inheritable, and CreateProcessW is given TRUE below, for the child to
  // use it as its standard handles.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueFile null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             &inherit, OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = null_device.get();
  PROCESS_INFORMATION info{};
  const std::wstring folder = windows::WideFromUtf8(working_dir);
  // An empty working_dir passes nullptr, and the child then starts in this process's current
  // folder.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    throw std::runtime_error("cannot start " + executable + ": " + SystemReason(static_cast<int>(::GetLastError())));
  }
  // The thread handle is wrapped only so that it is closed when the constructor returns.
  const UniqueFile thread(info.hThread);
  process_.reset(info.hProcess);
  pid_ = info.dwProcessId;
}

WindowsChild::~WindowsChild() {
  // A child still running is terminated with exit code 1, and the destructor waits up to 10
  // seconds for it to end.
  if (Running()) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 10'000);
  }
}

// A zero timeout only polls: WAIT_TIMEOUT means the process has not ended.
bool WindowsChild::Running() const { return ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

std::optional<std::uint32_t> WindowsChild::WaitForExit(std::chrono::milliseconds deadline) const {
  // A timeout or a failed wait both yield nullopt.
  if (::WaitForSingleObject(process_.get(), static_cast<DWORD>(deadline.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  return code;
}

// The port is chosen before any file is written, so mirvo.ini below can name it.
ServerFolder::ServerFolder() : port_(static_cast<std::uint16_t>(FreeTcpPort())) {
  const std::string dist = PELVAR_WINDOWS_DIST_DIR;
  fs::copy_file(WidePathOf(dist + "/mirvoconsole.exe"), WidePathOf(exe()));
  fs::create_directories(WidePathOf(root_ / "web"));
  for (const char* shipped : {"default.html", "favicon.ico"}) {
    fs::copy_file(WidePathOf(dist + "/web/" + shipped), WidePathOf(root_ / "web/" + shipped));
  }
  // Stands in for a frame file: it starts with the JPEG start marker FF D8 and ends with the end
  // marker FF D9.
  WriteFile(root_ / "web/desktop.jpg", "\xFF\xD8 a frame \xFF\xD9");
  WriteFile(root_ / "web/memo.txt", "Hello World!\r\n");
  // Settings lines end in CRLF.
  WriteFile(root_ / "mirvo.ini", "[Configuration]\r\nPort=" + std::to_string(port_) + "\r\n");
}

std::string TestToolsDir() { return PELVAR_WINDOWS_TOOLS_DIR; }

}  // namespace pelvar::test

namespace pelvar::test {

std::string DistDir() { return PELVAR_WINDOWS_DIST_DIR; }

// As on Linux: the named executables (with their ".exe") and the shipped web
// files; the runtime folder is unused on Windows, whose locks are named
// objects.
AppFolder::AppFolder(const std::vector<std::string>& executables, bool runtime_files) : port_(FreeTcpPort()) {
  // Each named executable is copied from the distribution folder under the same name.
  for (const auto& name : executables) {
    fs::copy_file(fs::path(windows::WideFromUtf8(DistDir() + "/" + name)), fs::path(windows::WideFromUtf8(root_ / name)));
  }
  fs::create_directories(fs::path(windows::WideFromUtf8(root_ / "web")));
  for (const char* shipped : {"default.html", "favicon.ico"}) {
    fs::copy_file(fs::path(windows::WideFromUtf8(DistDir() + "/web/" + shipped)),
                  fs::path(windows::WideFromUtf8(web(shipped))));
  }
  // The sample frame and memo are written only on request, so tests that create these files start
  // without them.
  if (runtime_files) {
    WriteFile(web("desktop.jpg"), "\xFF\xD8 a frame \xFF\xD9");
    WriteFile(web("memo.txt"), "Hello World!\r\n");
  }
}

// Windows tests pass no extra environment to the programs.
std::map<std::string, std::string> AppFolder::Env() const { return {}; }

void AppFolder::WriteSettings(const std::string& more_lines) const {
  // more_lines follows the Port line unchanged, so the caller supplies its own CRLF line ends.
  WriteFile(root_ / "mirvo.ini", "[Configuration]\r\nPort=" + std::to_string(port_) + "\r\n" + more_lines);
}

}  // namespace pelvar::test
