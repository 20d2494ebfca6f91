#include "common/whole_file.h"

#include <windows.h>

#include "common/windows/wide_text.h"

namespace pelvar {

namespace {

// Readers share the file with writers and with a whole-file replacement
// (ReplaceFileW needs FILE_SHARE_DELETE of everyone who holds the old file):
// a reader keeps the bytes it opened.
constexpr DWORD kReaderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// How long a missing name that replacement rewrites is looked for again;
// only such a name that truly does not exist pays it (other names answer at
// once). The moment between wine's two moves lasted over 100 ms on a busy
// 2-core machine (5 of 3,941 downloads got a 404 then).
constexpr ULONGLONG kReplacementGapMilliseconds = 1000;
// Reparse tags of files that are no regular files (not all in mingw's headers).
constexpr DWORD kReparseTagAfUnix = 0x80000023;
constexpr DWORD kReparseTagLxFifo = 0x80000024;
constexpr DWORD kReparseTagLxCharacterDevice = 0x80000025;
constexpr DWORD kReparseTagLxBlockDevice = 0x80000026;

bool MeansNoSuchFile(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
         error == ERROR_BAD_PATHNAME || error == ERROR_FILENAME_EXCED_RANGE || error == ERROR_DIRECTORY ||
         error == ERROR_BAD_NETPATH;
}

// Opens `path` for reading (folders too, so that they can be told apart);
// the error code in `error` when it cannot.
UniqueFile Open(const std::string& path, DWORD& error, WhenMissing when_missing) {
  const std::optional<std::wstring> wide = windows::WidePath(path);
  if (!wide) {
    error = ERROR_INVALID_NAME;
    return {};
  }
  // ReplaceFileW may leave the name missing for a moment (wine's moves the
  // old file away, then the new one in): a name that replacement rewrites is
  // looked for again for a short while, so a reader gets the old or the new file.
  const ULONGLONG give_up =
      ::GetTickCount64() + (when_missing == WhenMissing::kMayBeReplaced ? kReplacementGapMilliseconds : 0);
  while (true) {
    UniqueFile file(::CreateFileW(wide->c_str(), GENERIC_READ, kReaderSharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                                  nullptr));
    error = file ? ERROR_SUCCESS : ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND || ::GetTickCount64() >= give_up) return file;
    ::Sleep(1);
  }
}

enum class Kind { kRegular, kFolder, kOther };

Kind KindOf(HANDLE file, const std::string& path) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return Kind::kOther;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file, &information)) throw FileOpenFailure(path, static_cast<int>(::GetLastError()));
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kFolder : Kind::kRegular;
}

std::uint64_t SizeOf(HANDLE file, const std::string& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) throw FileOpenFailure(path, static_cast<int>(::GetLastError()));
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::string> Read(const std::string& path, bool missing_gives_nothing, WhenMissing when_missing) {
  DWORD error = ERROR_SUCCESS;
  const UniqueFile file = Open(path, error, when_missing);
  if (!file) {
    if (missing_gives_nothing && MeansNoSuchFile(error)) return std::nullopt;
    throw FileOpenFailure(path, static_cast<int>(error));
  }
  switch (KindOf(file.get(), path)) {
    case Kind::kRegular:
      break;
    case Kind::kFolder:
      throw FileOpenFailure(path, ERROR_DIRECTORY);
    case Kind::kOther:
      throw FileOpenFailure(path, ERROR_INVALID_PARAMETER);
  }
  // The file as long as it was when opened (see the POSIX form).
  std::string content(static_cast<std::size_t>(SizeOf(file.get(), path)), '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(content.size() - filled, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(file.get(), content.data() + filled, wanted, &got, nullptr)) {
      throw FileOpenFailure(path, static_cast<int>(::GetLastError()));
    }
    if (got == 0) break;  // it shrank meanwhile
    filled += got;
  }
  content.resize(filled);
  return content;
}

DWORD AttributesOf(const std::string& path) {
  const std::optional<std::wstring> wide = windows::WidePath(path);
  return wide ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) { return *Read(path, false, WhenMissing::kAtOnce); }

std::optional<std::string> ReadWholeFileIfExists(const std::string& path, WhenMissing when_missing) {
  return Read(path, true, when_missing);
}

std::optional<OpenedFile> OpenFileToRead(const std::string& path, WhenMissing when_missing) {
  DWORD error = ERROR_SUCCESS;
  UniqueFile file = Open(path, error, when_missing);
  if (!file) {
    if (MeansNoSuchFile(error)) return std::nullopt;
    throw FileOpenFailure(path, static_cast<int>(error));
  }
  if (KindOf(file.get(), path) != Kind::kRegular) return std::nullopt;
  const std::uint64_t size = SizeOf(file.get(), path);
  return OpenedFile{std::move(file), size};
}

bool IsRegularFile(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool IsFolder(const std::string& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileKind KindOfFile(const std::string& path, WhenMissing when_missing) {
  const std::optional<std::wstring> wide = windows::WidePath(path);
  if (!wide) return FileKind::kMissing;
  // No access to the content is asked, so the open neither waits (wine's
  // FIFOs) nor meets a sharing refusal; links are followed. (Wine gives no
  // attributes for a FIFO or a device by name: ERROR_INVALID_PARAMETER.)
  // A name that replacement rewrites is looked for again, as Open does.
  const ULONGLONG give_up =
      ::GetTickCount64() + (when_missing == WhenMissing::kMayBeReplaced ? kReplacementGapMilliseconds : 0);
  UniqueFile file;
  while (true) {
    file.reset(
        ::CreateFileW(wide->c_str(), 0, kReaderSharing, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file || ::GetLastError() != ERROR_FILE_NOT_FOUND || ::GetTickCount64() >= give_up) break;
    ::Sleep(1);
  }
  if (file) {
    switch (::GetFileType(file.get())) {
      case FILE_TYPE_DISK: {
        BY_HANDLE_FILE_INFORMATION information{};
        if (!::GetFileInformationByHandle(file.get(), &information)) return FileKind::kOther;
        return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::kFolder : FileKind::kRegular;
      }
      case FILE_TYPE_PIPE:
        return FileKind::kFifo;
      case FILE_TYPE_CHAR:
        return FileKind::kDevice;
      default:
        return FileKind::kOther;
    }
  }
  if (MeansNoSuchFile(::GetLastError())) return FileKind::kMissing;
  // Something the system cannot open as a file: the reparse point itself
  // tells what it is (an AF_UNIX socket; a FIFO or a device made by WSL).
  const UniqueFile link(::CreateFileW(wide->c_str(), 0, kReaderSharing, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (link && ::GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    switch (tag.ReparseTag) {
      case kReparseTagAfUnix:
        return FileKind::kSocket;
      case kReparseTagLxFifo:
        return FileKind::kFifo;
      case kReparseTagLxCharacterDevice:
      case kReparseTagLxBlockDevice:
        return FileKind::kDevice;
      default:
        return FileKind::kOther;
    }
  }
  // There, but closed to us (by its rights, say): taken as a file, whose
  // reading then fails with the system's reason.
  return FileKind::kRegular;
}

}  // namespace pelvar
