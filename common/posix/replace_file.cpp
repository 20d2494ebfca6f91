#include "common/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/app_dir.h"
#include "common/system_reason.h"
#include "common/unique_fd.h"

namespace pelvar {

namespace {

constexpr char kTemporaryMark[] = ".tmp-";
constexpr std::size_t kTailDigits = 16;
// As many links as the kernel follows in one path before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

[[noreturn]] void Fail(const std::string& target, int error_number) {
  throw FileCreateError(CreateFileError(target, error_number));
}

std::string NameOf(const std::string& path) { return path.substr(FolderOf(path).size()); }

// The prefix of every temporary file name of `path`: hidden behind a dot, so
// never served under the target's own name.
std::string TemporaryPrefixFor(const std::string& path) { return FolderOf(path) + "." + NameOf(path) + kTemporaryMark; }

// A name in the target's folder that no other writer picks: the prefix and a random tail.
std::string TemporaryNameFor(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char tail[kTailDigits + 1];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(random()));
  return TemporaryPrefixFor(path) + tail;
}

// The file that a write to `path` reaches: symbolic links are followed, a
// relative one from its own folder. A path that does not exist yet is its own
// answer. Returns an errno value in `error` (a loop, an unreadable folder) and
// nothing then.
std::string FollowLinks(const std::string& path, int& error) {
  std::string current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return current;
      error = errno;
      return {};
    }
    if (!S_ISLNK(info.st_mode)) return current;
    std::string destination(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 4096), '\0');
    const ssize_t length = ::readlink(current.c_str(), destination.data(), destination.size());
    if (length < 0) {
      error = errno;
      return {};
    }
    destination.resize(static_cast<std::size_t>(length));
    current = destination.starts_with('/') ? destination : FolderOf(current) + destination;
  }
  error = ELOOP;
  return {};
}

std::string FollowLinksOrFail(const std::string& target) {
  int error = 0;
  std::string path = FollowLinks(target, error);
  if (error != 0) Fail(target, error);
  return path;
}

const char* FolderArgument(const std::string& folder) { return folder.empty() ? "." : folder.c_str(); }

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The temporary file of one replacement. A named one is removed unless Keep()
// says it became the target.
class Temporary {
 public:
  Temporary() = default;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  // Makes the file in the folder of `path` with `mode` (less the umask). 0 or an errno value.
  int Create(const std::string& path, mode_t mode, detail::TemporaryFiles kinds) {
    if (kinds == detail::TemporaryFiles::kNamelessFirst) {
      fd_.reset(::open(FolderArgument(FolderOf(path)), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
      if (fd_) return 0;
      // EOPNOTSUPP: this file system has no nameless files; EISDIR: this kernel has none.
      if (errno != EOPNOTSUPP && errno != EISDIR) return errno;
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = TemporaryNameFor(path);
      fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd_) {
        name_ = std::move(name);
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Gives a nameless file its temporary name, now that it is complete. 0 or an errno value.
  int Name(const std::string& path) {
    if (!name_.empty()) return 0;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = TemporaryNameFor(path);
      int error = 0;
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        error = errno;
        // Without /proc: the direct form, which the kernel allows to privileged processes only.
        if (error != EEXIST && ::linkat(fd_.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) error = 0;
      }
      if (error == 0) {
        name_ = std::move(name);
        return 0;
      }
      if (error != EEXIST) return error;
    }
    return EEXIST;
  }

  // The file is the target now: nothing to remove.
  void Keep() { name_.clear(); }

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  UniqueFd fd_;
  std::string name_;
};

// The replacement is the same file to its user: the same mode bits, and the
// same owner and group where this process may set them (only a privileged
// process gives a file away; a member of the group may still set the group).
// 0 or an errno value.
int KeepOwnerAndMode(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // EINVAL: an owner that this user namespace cannot name.
      if (errno != EPERM && errno != EINVAL) return errno;
      if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM && errno != EINVAL) return errno;
    }
  }
  // After fchown, which clears the set-id bits.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return errno;
  return 0;
}

// For a writable file in a folder where no temporary file can be made.
void WriteInPlace(const std::string& target, const std::string& path, std::string_view content, Durability durability) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) Fail(target, errno);
  if (!WriteAll(fd.get(), content) || (durability == Durability::kSynced && ::fsync(fd.get()) != 0)) {
    Fail(target, errno);
  }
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

void ReplaceFile(const std::string& target, std::string_view content, Durability durability,
                 TemporaryFiles temporaries) {
  const std::string path = FollowLinksOrFail(target);
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) Fail(target, errno);
  // Renaming over the file would pass by its own rights; they decide here, as
  // for a write into the file.
  if (exists && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) Fail(target, errno);
  const bool keep_attributes = exists && S_ISREG(old.st_mode);

  // A new file gets 0666 less the umask, as a plain create; a replacement is
  // private until it has the old file's owner and mode.
  Temporary temporary;
  if (const int error = temporary.Create(path, keep_attributes ? 0600 : 0666, temporaries); error != 0) {
    if (error == EACCES && keep_attributes) return WriteInPlace(target, path, content, durability);
    Fail(target, error);
  }
  if (keep_attributes) {
    if (const int error = KeepOwnerAndMode(temporary.fd(), old); error != 0) Fail(target, error);
  }
  if (!WriteAll(temporary.fd(), content) || (durability == Durability::kSynced && ::fsync(temporary.fd()) != 0)) {
    Fail(target, errno);
  }
  if (const int error = temporary.Name(path); error != 0) Fail(target, error);
  if (::rename(temporary.name().c_str(), path.c_str()) != 0) Fail(target, errno);
  temporary.Keep();
}

}  // namespace detail

void ReplaceFile(const std::string& target, std::string_view content, Durability durability) {
  detail::ReplaceFile(target, content, durability, detail::TemporaryFiles::kNamelessFirst);
}

std::size_t RemoveLeftoverTemporaries(const std::string& target) {
  int error = 0;
  const std::string path = FollowLinks(target, error);
  if (error != 0) return 0;
  const std::string prefix = "." + NameOf(path) + kTemporaryMark;
  UniqueFd folder(::open(FolderArgument(FolderOf(path)), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return 0;
  UniqueFd listing_fd(::dup(folder.get()));
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(listing_fd ? ::fdopendir(listing_fd.get()) : nullptr, &::closedir);
  if (!listing) return 0;
  listing_fd.release();  // closedir closes it
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (IsTemporaryOf(entry->d_name, prefix)) leftovers.emplace_back(entry->d_name);
  }
  std::size_t removed = 0;
  for (const std::string& name : leftovers) {
    struct stat info {};
    // Our own files only: a link or another user's file of that name is not a leftover of ours.
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace pelvar
