#pragma once

// How the page server's process ends: it has no orderly shutdown of its own,
// it ends at once when asked from outside or when it cannot go on.

namespace pelvar::server {

// From now on the process ends at once with exit code 0 when the system asks
// it to end: SIGTERM (how the capture app ends it) on POSIX; Ctrl+C,
// Ctrl+Break, the closing of its console window, log-off and shut-down on
// Windows. On POSIX a peer that goes away while a file is sent then fails
// that write instead of ending the process (SIGPIPE ignored).
void EndAtOnceWhenAsked();

// Ends the process at once with `exit_code`: connection threads may still be
// running, so no static objects are destroyed.
[[noreturn]] void EndProcessNow(int exit_code);

// Keeps the calling thread waiting for as long as the process lives.
[[noreturn]] void WaitForever();

}  // namespace pelvar::server
