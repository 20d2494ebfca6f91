// KillTask on Linux: the walk of /proc, signals through pidfds.
#include "app/kill_task.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

// A process that KillTask ended and waits for. `handle` is its pidfd, or
// invalid where the kernel has none.
struct EndedProcess {
  pid_t pid = 0;
  UniqueFd handle;
};

void Signal(const EndedProcess& process, int signal_number) {
#ifdef SYS_pidfd_send_signal
  if (process.handle) {
    ::syscall(SYS_pidfd_send_signal, process.handle.get(), signal_number, nullptr, 0);
    return;
  }
#endif
  ::kill(process.pid, signal_number);
}

// Without a pidfd: gone once the number is free or names a zombie (a child
// of ours that has ended but is not yet collected). The number may have been
// taken by another process meanwhile; then it counts as not gone, and the
// wait ends at its deadline.
bool GoneByNumber(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits until every process of `processes` has ended, or `deadline` has
// passed; removes the ended ones. A pidfd turns readable when its process
// has ended, whether or not its parent has collected it yet.
void WaitUntilGone(std::vector<EndedProcess>& processes, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  while (!processes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    std::vector<pollfd> handles;
    for (const auto& process : processes) {
      if (process.handle) handles.push_back({process.handle.get(), POLLIN, 0});
    }
    if (handles.size() == processes.size()) {
      if (left.count() <= 0) return;
      const int ready = ::poll(handles.data(), handles.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::erase_if(processes, [](const EndedProcess& process) {
      if (!process.handle) return GoneByNumber(process.pid);
      pollfd handle{process.handle.get(), POLLIN, 0};
      return ::poll(&handle, 1, 0) != 0;  // ended, or the handle is unusable (POLLNVAL): do not wait
    });
    if (Clock::now() >= until) return;
  }
}

}  // namespace

void KillTask(const std::string& ExeName) {
  std::vector<EndedProcess> ended;
  {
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
      auto process = OpenProcess(*pid);
      if (!process) continue;
      const auto exe = ExecutableOf(*pid);
      if (!exe || !ExeNameMatches(*exe, ExeName)) continue;
      ended.push_back({*pid, std::move(*process)});
      Signal(ended.back(), SIGTERM);
    }
  }
  WaitUntilGone(ended, kKillTaskGrace);
  for (const auto& process : ended) Signal(process, SIGKILL);
  WaitUntilGone(ended, kKillTaskAfterKill);
}

}  // namespace pelvar::app
