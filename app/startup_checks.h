#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelvar::app {

// The application title once the start-up checks passed.
inline constexpr char kProductTitle[] = "Pelvar Screen Sharing";

// The executable's file name without its extension: the title before it is
// set, the single-instance name and the caption of the start-up error boxes.
std::string TitleOfExecutable(std::string_view exe_path);

// The file name of the page server's executable in the app folder:
// "mirvoconsole", on Windows "mirvoconsole.exe".
std::string PageServerFileName();

// What keeps the capture app in `app_dir` (with trailing "/") from running, as
// the error box says it, or nothing. The web folder (a link to a folder
// counts) is checked before the page server's executable (a folder of that
// name does not count).
std::optional<std::string> StartUpProblem(const std::string& app_dir);

// Removes the temporary files that a crash in the middle of writing the
// settings, the memo or a frame left in `app_dir` (with trailing "/"). Run it
// while holding the single-instance lock, before anything is written.
void RemoveLeftoversOfWrites(const std::string& app_dir);

}  // namespace pelvar::app
