// The file helpers of tests/support/test_support.h for the Windows test
// programs (the rest of it starts POSIX processes and X servers).

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/system_reason.h"
#include "common/windows/wide_text.h"
#include "tests/support/test_support.h"

namespace pelvar::test {

namespace fs = std::filesystem;

namespace {
// "/" between the names, as the code under test has them.
std::string Utf8Path(const fs::path& path) {
  std::string text = windows::Utf8FromWide(path.wstring());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

fs::path WidePathOf(const std::string& path) { return fs::path(windows::WideFromUtf8(path)); }
}  // namespace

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(WidePathOf(path), std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(WidePathOf(path), std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool IsRegularFile(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(WidePathOf(path), error);
}

std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(WidePathOf(folder))) {
    names.insert(windows::Utf8FromWide(entry.path().filename().wstring()));
  }
  return names;
}

std::string MissingFileReason() { return SystemReason(ERROR_FILE_NOT_FOUND); }
std::string MissingFolderReason() { return SystemReason(ERROR_PATH_NOT_FOUND); }
std::string FolderReason() { return SystemReason(ERROR_DIRECTORY); }
std::string FolderInTheWayReason() { return SystemReason(ERROR_ACCESS_DENIED); }
bool NamesIgnoreCase() { return true; }

// Every Windows test works in a folder whose name holds letters of several
// scripts and a space, as a user's folder may (C:\Users\Zoë\...): a path
// that reached the system in the ANSI code page instead of as UTF-16 would
// name another file there.
TempDir::TempDir() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string number = std::to_string(random() % 1'000'000'000);
  const fs::path folder =
      fs::temp_directory_path() / (u8"pelvar-test Zoë Анна 張偉 " + std::u8string(number.begin(), number.end()));
  fs::create_directories(folder);
  path_ = Utf8Path(folder);
}

TempDir::~TempDir() {
  std::error_code error;
  fs::remove_all(WidePathOf(path_), error);
}

}  // namespace pelvar::test
