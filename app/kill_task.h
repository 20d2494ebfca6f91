#pragma once

#include <string>
#include <string_view>

namespace pelvar::app {

// True when a process whose executable is `process_exe` (a full path, as the
// kernel names it) counts as `ExeName`: either its file-name part or the
// whole path equals ExeName, with the ASCII letters folded.
bool ExeNameMatches(std::string_view process_exe, std::string_view ExeName);

// Sends SIGTERM to every process of this user whose executable matches
// ExeName (see ExeNameMatches), never to the calling process itself. Gives no
// result and does not wait: a process that cannot be examined or signalled is
// passed over, and the walk goes on.
void KillTask(const std::string& ExeName);

}  // namespace pelvar::app
