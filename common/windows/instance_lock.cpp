#include "common/instance_lock.h"

#include <windows.h>

#include <stdexcept>

#include "common/system_reason.h"
#include "common/windows/wide_text.h"

namespace pelvar {

// The named mutex NAME, not owned, default security, in the namespace of
// the sign-in (no prefix). Its handle is the lock: the system closes it when
// the process ends, however it ends.
std::optional<SingleInstanceLock> SingleInstanceLock::TryAcquire(const std::string& name) {
  UniqueFile mutex(::CreateMutexW(nullptr, FALSE, windows::WideFromUtf8(name).c_str()));
  const DWORD error = ::GetLastError();
  if (mutex && error == ERROR_ALREADY_EXISTS) return std::nullopt;  // another copy runs
  // A copy of another rights level (elevated) holds a mutex we may not open.
  if (!mutex && error == ERROR_ACCESS_DENIED) return std::nullopt;
  if (!mutex) {
    throw std::runtime_error("Cannot create the single-instance mutex \"" + name + "\": " + SystemReason(error));
  }
  return SingleInstanceLock(std::move(mutex));
}

}  // namespace pelvar
