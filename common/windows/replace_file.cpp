#include "common/replace_file.h"

#include <windows.h>
// <windows.h> names ReplaceFileW this way too; ours is pelvar::ReplaceFile.
#undef ReplaceFile

#include <cstdio>
#include <random>
#include <vector>

#include "common/app_dir.h"
#include "common/native_handles.h"
#include "common/windows/wide_text.h"

namespace pelvar {

namespace {

constexpr char kTemporaryMark[] = ".tmp-";
constexpr std::size_t kTailDigits = 16;
// A reader that opened the file without FILE_SHARE_DELETE (another program)
// blocks the replacement for as long as it holds the file; our own readers
// never do. Tried again for about this long before the error is reported.
constexpr DWORD kRetryMilliseconds = 1000;

[[noreturn]] void Fail(const std::string& target, DWORD error) {
  throw FileCreateError(CreateFileError(target, static_cast<int>(error)));
}

std::string NameOf(const std::string& path) { return path.substr(FolderOf(path).size()); }

std::string TemporaryPrefixFor(const std::string& path) { return FolderOf(path) + "." + NameOf(path) + kTemporaryMark; }

std::string TemporaryNameFor(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char tail[kTailDigits + 1];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(random()));
  return TemporaryPrefixFor(path) + tail;
}

std::wstring WideOrFail(const std::string& target, const std::string& path) {
  std::optional<std::wstring> wide = windows::WidePath(path);
  if (!wide) Fail(target, ERROR_INVALID_NAME);
  return std::move(*wide);
}

// The temporary file of one replacement, removed unless Keep() says it
// became the target.
class Temporary {
 public:
  explicit Temporary(std::wstring name) : name_(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    file.reset();
    if (!kept_) ::DeleteFileW(name_.c_str());
  }
  const std::wstring& name() const { return name_; }
  void Keep() { kept_ = true; }
  UniqueFile file;

 private:
  std::wstring name_;
  bool kept_ = false;
};

bool IsPassingError(DWORD error) {
  // Held by a reader that does not share deletion, or caught between the
  // steps of another replacement of the same file.
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

// Puts the complete temporary file in the target's place: ReplaceFileW over
// an existing target (readers that opened it with FILE_SHARE_DELETE keep the
// old bytes), a move where there is none yet. 0 or the error code.
DWORD PutInPlace(const std::wstring& temporary, const std::wstring& target, Durability durability) {
  if (::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    return 0;
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_FILE_NOT_FOUND) return error;
  const DWORD flags = durability == Durability::kSynced ? MOVEFILE_WRITE_THROUGH : 0;
  // No target yet: a plain move, which fails where one has appeared meanwhile.
  if (::MoveFileExW(temporary.c_str(), target.c_str(), flags)) return 0;
  const DWORD move_error = ::GetLastError();
  return move_error == ERROR_ALREADY_EXISTS || move_error == ERROR_FILE_EXISTS ? ERROR_SHARING_VIOLATION : move_error;
}

bool IsTemporaryOf(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kTailDigits) return false;
  for (const char c : entry.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// One kind of temporary file on Windows: a named one in the target's folder.
void ReplaceFile(const std::string& target, std::string_view content, Durability durability, TemporaryFiles) {
  const std::wstring wide_target = WideOrFail(target, target);
  const DWORD attributes = ::GetFileAttributesW(wide_target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    Fail(target, ERROR_ACCESS_DENIED);
  }

  std::optional<Temporary> temporary;
  for (int attempt = 0; attempt < 8 && !temporary; ++attempt) {
    std::wstring name = WideOrFail(target, TemporaryNameFor(target));
    UniqueFile file(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      if (const DWORD error = ::GetLastError(); error != ERROR_FILE_EXISTS) Fail(target, error);
      continue;
    }
    temporary.emplace(std::move(name));
    temporary->file = std::move(file);
  }
  if (!temporary) Fail(target, ERROR_FILE_EXISTS);

  while (!content.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(temporary->file.get(), content.data(), piece, &written, nullptr)) Fail(target, ::GetLastError());
    content.remove_prefix(written);
  }
  if (durability == Durability::kSynced && !::FlushFileBuffers(temporary->file.get())) Fail(target, ::GetLastError());
  temporary->file.reset();

  const ULONGLONG give_up = ::GetTickCount64() + kRetryMilliseconds;
  DWORD pause = 1;
  while (true) {
    const DWORD error = PutInPlace(temporary->name(), wide_target, durability);
    if (error == 0) break;
    if (!IsPassingError(error) || ::GetTickCount64() >= give_up) Fail(target, error);
    ::Sleep(pause);
    pause = std::min<DWORD>(pause * 2, 50);
  }
  temporary->Keep();
}

}  // namespace detail

void ReplaceFile(const std::string& target, std::string_view content, Durability durability) {
  detail::ReplaceFile(target, content, durability, detail::TemporaryFiles::kNamedOnly);
}

std::size_t RemoveLeftoverTemporaries(const std::string& target) {
  const std::string prefix = "." + NameOf(target) + kTemporaryMark;
  const std::optional<std::wstring> pattern = windows::WidePath(TemporaryPrefixFor(target) + "*");
  if (!pattern) return 0;
  std::vector<std::string> leftovers;
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(pattern->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
    std::string name = windows::Utf8FromWide(found.cFileName);
    if (IsTemporaryOf(name, prefix)) leftovers.push_back(std::move(name));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  std::size_t removed = 0;
  for (const std::string& name : leftovers) {
    const std::optional<std::wstring> wide = windows::WidePath(FolderOf(target) + name);
    if (wide && ::DeleteFileW(wide->c_str())) ++removed;
  }
  return removed;
}

}  // namespace pelvar
