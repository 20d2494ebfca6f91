#pragma once

#include <optional>
#include <string>

#include "common/native_handles.h"

namespace pelvar {

// The folder of this user's single-instance locks: $XDG_RUNTIME_DIR when set;
// else the folder "pelvar" in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), made with mode 0700 where it is missing. Either is accepted only
// when it is a folder of this user with mode 0700, so that no other user can
// hold or take away our lock names. Throws std::runtime_error with the reason when
// there is no such folder.
std::string RuntimeDir();

// One copy per sign-in: an exclusive flock on a lock file named after NAME in
// the runtime folder, held for the life of the object. The kernel frees it
// when the process dies, so a crashed copy never blocks the next one.
// On Windows it is the named mutex NAME itself in the sign-in's namespace,
// which the system likewise frees with the process (no runtime folder there).
class SingleInstanceLock {
 public:
  // The lock, or nothing when another copy holds it (then: do not run).
  // Throws std::runtime_error with the reason when the lock cannot be taken
  // for any other reason (no runtime folder, a lock file that cannot be made).
  static std::optional<SingleInstanceLock> TryAcquire(const std::string& name);

 private:
  explicit SingleInstanceLock(UniqueFile fd) : fd_(std::move(fd)) {}
  UniqueFile fd_;  // the locked file; on Windows the named mutex
};

}  // namespace pelvar
