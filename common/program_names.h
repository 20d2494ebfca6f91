#pragma once

// The names of the two programs: their executables' file names, the names
// of their single-instance locks, the page server's title in its error
// pages and system-log entries.

namespace pelvar {

inline constexpr char kCaptureAppName[] = "mirvoapp";
inline constexpr char kPageServerName[] = "mirvoconsole";

}  // namespace pelvar
