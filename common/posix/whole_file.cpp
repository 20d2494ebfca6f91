#include "common/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_reason.h"
#include "common/unique_fd.h"

namespace pelvar {

namespace {

// The whole file; nothing for a missing file when `missing_gives_nothing`.
std::optional<std::string> Read(const std::string& path, bool missing_gives_nothing) {
  // O_NONBLOCK: opening a pipe without a writer does not wait; O_NOCTTY: a
  // terminal never becomes ours. Neither matters for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (missing_gives_nothing && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    throw FileOpenFailure(path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileOpenFailure(path, errno);
  if (S_ISDIR(info.st_mode)) throw FileOpenFailure(path, EISDIR);
  if (!S_ISREG(info.st_mode)) throw FileOpenFailure(path, EINVAL);
  // The file as long as it was when opened: usually one read. A file that
  // grows meanwhile is being written in place, and what comes after that size
  // would be a torn read anyway (the programs replace their files whole).
  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileOpenFailure(path, errno);
    }
    if (got == 0) break;  // it shrank meanwhile
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) { return *Read(path, false); }

// A POSIX replacement (rename) never leaves the name missing: no second look.
std::optional<std::string> ReadWholeFileIfExists(const std::string& path, WhenMissing) { return Read(path, true); }

std::optional<OpenedFile> OpenFileToRead(const std::string& path, WhenMissing) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return std::nullopt;
    throw FileOpenFailure(path, errno);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw FileOpenFailure(path, errno);
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

FileKind KindOfFile(const std::string& path, WhenMissing) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return FileKind::kMissing;
  if (S_ISREG(info.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(info.st_mode)) return FileKind::kFolder;
  if (S_ISFIFO(info.st_mode)) return FileKind::kFifo;
  if (S_ISSOCK(info.st_mode)) return FileKind::kSocket;
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return FileKind::kDevice;
  return FileKind::kOther;
}

}  // namespace pelvar
