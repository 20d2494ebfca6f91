/*
 * Replaces a file by writing the new content under a hidden, randomly named file in the target's
 * folder and renaming it over the target, so a reader sees either the old file or the new one
 * whole. TemporaryNameFor picks the name, WriteAll pushes the bytes through write, and ReplaceFile
 * creates, writes, optionally fsyncs and renames. On every failure ReplaceFile removes the
 * temporary before throwing std::runtime_error with the CreateFileError text.
 */
#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "common/app_dir.h"
#include "common/unique_fd.h"

namespace pelvar {

std::string CreateFileError(const std::string& target, int error_number) {
  return "Unable to create file \"" + target + "\": " + std::strerror(error_number);
}

namespace {

// A name in the target's folder that no other writer picks: the target's name
// behind a dot (hidden, never served under the target's own name) and a random tail.
std::string TemporaryNameFor(const std::string& target) {
  // Each thread gets its own generator, seeded once, so threads never share its state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string folder = FolderOf(target);
  const std::string name = target.substr(folder.size());
  char tail[17];
  // Sixteen hex digits plus the terminating null fill the 17-byte tail.
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(random()));
  return folder + "." + name + ".tmp-" + tail;
}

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

}  // namespace

void ReplaceFile(const std::string& target, std::string_view content, Durability durability) {
  std::string temporary;
  UniqueFd fd;
  // O_EXCL makes open fail with EEXIST when the name is taken; only that error earns another try,
  // up to 8 in all.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    temporary = TemporaryNameFor(target);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) throw std::runtime_error(CreateFileError(target, errno));

  const bool ok = WriteAll(fd.get(), content) && (durability == Durability::kWritten || ::fsync(fd.get()) == 0);
  // errno is saved before fd.reset() closes the descriptor, because closing may overwrite errno.
  const int write_error = errno;
  fd.reset();
  if (!ok) {
    ::unlink(temporary.c_str());
    throw std::runtime_error(CreateFileError(target, write_error));
  }
  // The temporary sits in the target's own folder, so rename swaps the target in one step.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    throw std::runtime_error(CreateFileError(target, rename_error));
  }
}

}  // namespace pelvar
