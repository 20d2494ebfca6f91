#include "app/kill_task.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "common/text.h"
#include "common/unique_fd.h"

namespace pelvar::app {

namespace {

std::optional<pid_t> PidOf(const char* entry_name) {
  pid_t pid = 0;
  const std::string_view name(entry_name);
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The executable of `pid` as the kernel names it, or nothing for kernel
// threads, zombies and processes we may not examine. A replaced or removed
// executable keeps its old path with " (deleted)" behind it; that tail is cut,
// so a page server whose file was rebuilt under it is still found.
std::optional<std::string> ExecutableOf(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// A descriptor bound to this very process, so that the signal cannot reach
// another process that took over the number after the name was checked.
// Nothing when the process is gone already; an invalid descriptor when the
// kernel has no pidfd_open (then the plain number has to do).
std::optional<UniqueFd> OpenProcess(pid_t pid) {
#ifdef SYS_pidfd_open
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd && errno != ENOSYS) return std::nullopt;
  return fd;
#else
  (void)pid;
  return UniqueFd();
#endif
}

void Terminate(pid_t pid, const UniqueFd& process) {
#ifdef SYS_pidfd_send_signal
  if (process) {
    ::syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0);
    return;
  }
#else
  (void)process;
#endif
  ::kill(pid, SIGTERM);
}

}  // namespace

bool ExeNameMatches(std::string_view process_exe, std::string_view ExeName) {
  const auto slash = process_exe.rfind('/');
  const std::string_view file_part = slash == std::string_view::npos ? process_exe : process_exe.substr(slash + 1);
  return EqualsIgnoringAsciiCase(file_part, ExeName) || EqualsIgnoringAsciiCase(process_exe, ExeName);
}

void KillTask(const std::string& ExeName) {
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return;
  const pid_t self = ::getpid();
  const uid_t user = ::getuid();
  while (const dirent* entry = ::readdir(proc.get())) {
    const auto pid = PidOf(entry->d_name);
    if (!pid || *pid == self) continue;
    // The owner of /proc/PID is the process's user: only our own are touched.
    struct stat info {};
    if (::fstatat(::dirfd(proc.get()), entry->d_name, &info, 0) != 0 || info.st_uid != user) continue;
    const auto process = OpenProcess(*pid);
    if (!process) continue;
    const auto exe = ExecutableOf(*pid);
    if (!exe || !ExeNameMatches(*exe, ExeName)) continue;
    Terminate(*pid, *process);
  }
}

}  // namespace pelvar::app
