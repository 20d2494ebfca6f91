#pragma once

#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace pelvar {

// The user's runtime folder: $XDG_RUNTIME_DIR when set, else a folder of this
// user under /tmp made with mode 0700. Throws std::runtime_error when the
// fallback folder exists but belongs to someone else or is open to others.
std::string RuntimeDir();

// One copy per sign-in: an exclusive flock on NAME.lock in the runtime folder,
// held for the life of the object. The kernel frees it when the process dies,
// so a crashed copy never blocks the next one.
class SingleInstanceLock {
 public:
  // The lock, or nothing when another process holds the name or the lock file
  // cannot be made (both mean: do not run).
  static std::optional<SingleInstanceLock> TryAcquire(const std::string& name);

 private:
  explicit SingleInstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace pelvar
