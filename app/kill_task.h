#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pelvar::app {

// True when a process whose executable is `process_exe` (a full path, as the
// system names it, with "/" between the names on Windows too) counts as
// `ExeName`: either its file-name part or the whole path equals ExeName, with
// the ASCII letters folded.
bool ExeNameMatches(std::string_view process_exe, std::string_view ExeName);

// How long KillTask gives the processes it ended: a process still there
// after the grace gets SIGKILL, and KillTask waits for that one up to the
// second time. On Windows, where the ending is TerminateProcess at once, the
// two add up to the longest wait for the ends.
inline constexpr std::chrono::milliseconds kKillTaskGrace{3000};
inline constexpr std::chrono::milliseconds kKillTaskAfterKill{2000};

// Sends SIGTERM to every process of this user whose executable matches
// ExeName (see ExeNameMatches), never to the calling process itself, then
// waits until every one of them has ended: one still there after
// kKillTaskGrace gets SIGKILL. Once it returns, what those processes held
// (a listening port, a lock) is free, so a new copy can take it. Gives no
// result: a process that cannot be examined or signalled is passed over, and
// the walk goes on; one that outlives even SIGKILL (it waits on a device)
// is given up after kKillTaskAfterKill.
//
// On Windows: every process of this user (its token's user SID equals ours)
// from a Toolhelp32 snapshot whose file name, or whole image path, matches is
// ended with TerminateProcess, and KillTask waits for their handles for up to
// both times together. A console program without a console of ours cannot
// be asked to end, so there is no gentle first step there.
void KillTask(const std::string& ExeName);

}  // namespace pelvar::app
