/*
 * Finds processes by walking the numeric entries of /proc. Matching hands each process id to a
 * predicate and keeps the accepted ones that are not zombies. The three public searches differ
 * only in that predicate: the executable's path, its folder, or one environment entry. Describe
 * reads each command line for failure messages.
 */
#include "tests/package/process_scan.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

namespace pelvar::test {

namespace fs = std::filesystem;

namespace {

// The executable of process `pid`, without the " (deleted)" the kernel adds to a removed file.
std::string ExecutableOf(pid_t pid) {
  std::error_code error;
  std::string target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  // A process that ended meanwhile, or whose link cannot be read, gives an empty path, which
  // matches no executable or folder.
  if (error) return {};
  const std::string deleted = " (deleted)";
  if (target.ends_with(deleted)) target.resize(target.size() - deleted.size());
  return target;
}

std::string ReadProcFile(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool IsZombie(pid_t pid) {
  // The state follows the command name in parentheses, which may itself hold ")".
  const std::string stat = ReadProcFile(pid, "stat");
  // rfind finds the last ")", so a command name such as "a) Z" is not mistaken for the state,
  // which sits two characters on, after one space.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

std::vector<pid_t> Matching(const std::function<bool(pid_t)>& wanted) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (wanted(pid) && !IsZombie(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace

std::vector<pid_t> ProcessesOfExecutable(const std::string& executable) {
  return Matching([&](pid_t pid) { return ExecutableOf(pid) == executable; });
}

std::vector<pid_t> ProcessesRunningFrom(const std::string& folder) {
  // The trailing slash keeps a folder from matching its namesakes: "/opt/app" must not accept
  // "/opt/app2/x".
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  return Matching([&](pid_t pid) { return ExecutableOf(pid).starts_with(prefix); });
}

std::vector<pid_t> ProcessesWithEnvironment(const std::string& entry) {
  return Matching([&](pid_t pid) {
    const std::string environment = ReadProcFile(pid, "environ");
    std::istringstream entries(environment);
    std::string one;
    // /proc/PID/environ separates entries with NUL bytes, and only an entry equal to `entry` in
    // full counts, not a prefix of one.
    while (std::getline(entries, one, '\0')) {
      if (one == entry) return true;
    }
    return false;
  });
}

std::string Describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) {
    std::string command = ReadProcFile(pid, "cmdline");
    for (char& c : command) {
      if (c == '\0') c = ' ';
    }
    text += std::to_string(pid) + ": " + command + "\n";
  }
  return text;
}

}  // namespace pelvar::test
