// KillTask on Windows: a Toolhelp32 snapshot, the processes of this user
// ended with TerminateProcess and waited for through their handles.
#include "app/kill_task.h"

// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <algorithm>
#include <optional>
#include <vector>

#include "common/native_handles.h"
#include "common/windows/wide_text.h"

namespace pelvar::app {

namespace {

// The exit code of a process KillTask ends: 0, an orderly end, as the Linux
// build's page server gives it for SIGTERM.
constexpr UINT kEndedExitCode = 0;

// "/" between the names, as paths are kept above the platform layer.
std::string WithSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The user SID of the token of `process`, as bytes; nothing when the token
// cannot be read (another user's process, a protected one).
std::optional<std::vector<unsigned char>> UserSidOf(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  const UniqueFile token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (!::IsValidSid(sid)) return std::nullopt;
  const auto* first = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(first, first + ::GetLengthSid(sid));
}

// The whole image path of `process` with "/" between the names, or nothing.
std::optional<std::string> ImagePathOf(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &length)) return std::nullopt;
  path.resize(length);
  return WithSlashes(windows::Utf8FromWide(path));
}

// Waits until every handle of `processes` is signalled (its process has
// ended) or `deadline` has passed.
void WaitUntilGone(const std::vector<UniqueFile>& processes, std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + deadline;
  for (const auto& process : processes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0)));
  }
}

}  // namespace

void KillTask(const std::string& ExeName) {
  const std::string name = WithSlashes(ExeName);
  const auto own_user = UserSidOf(::GetCurrentProcess());
  if (!own_user) return;
  const DWORD self = ::GetCurrentProcessId();
  std::vector<UniqueFile> ended;
  {
    const UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
      // The snapshot gives the file name alone; the whole path needs the process itself.
      const bool name_matches = ExeNameMatches(windows::Utf8FromWide(entry.szExeFile), name);
      const bool may_be_path = name.find('/') != std::string::npos;
      if (!name_matches && !may_be_path) continue;
      // The handle is opened before the checks, so that the process ended is
      // the one examined even if its number is reused meanwhile.
      UniqueFile process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                       entry.th32ProcessID));
      if (!process) continue;
      if (!name_matches) {
        const auto path = ImagePathOf(process.get());
        if (!path || !ExeNameMatches(*path, name)) continue;
      }
      if (UserSidOf(process.get()) != own_user) continue;
      if (!::TerminateProcess(process.get(), kEndedExitCode)) continue;
      ended.push_back(std::move(process));
    }
  }
  WaitUntilGone(ended, kKillTaskGrace + kKillTaskAfterKill);
}

}  // namespace pelvar::app
