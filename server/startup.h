#pragma once

// The page server's start-up steps that decide what it serves.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/program_names.h"
#include "common/settings_keys.h"
#include "common/whole_file.h"
#include "server/routes.h"

namespace pelvar::server {

inline constexpr const char* kApplicationTitle = kPageServerName;
inline constexpr char kWebFolderName[] = "web";
// The four files of the web folder, in the order they are checked and their
// file locations are entered.
inline constexpr std::array<std::string_view, 4> kWebFiles = {"default.html", "desktop.jpg", "favicon.ico", "memo.txt"};
// The web files the capture app rewrites by whole-file replacement while the
// server runs: the frame, the frame signal that names it for the viewer
// pages (rewritten every second), and the memo. Only their names are looked
// for again when missing (WhenMissing::kMayBeReplaced); any other name
// answers at once.
inline constexpr std::array<std::string_view, 3> kReplacedWebFiles = {"desktop.jpg", "frame.txt", "memo.txt"};

// How a reader takes `name` (a file name FileInFolder gave for `folder`) when
// it is missing: looked for again when it is one of kReplacedWebFiles of
// `folder` (ASCII case ignored, as a Windows folder does), else at once.
WhenMissing WhenMissingFor(std::string_view name, std::string_view folder);

// True when each of the four files of `app_dir` + "web/" is there: anything
// but a folder counts. Checks stop at the first missing one; the frame and
// the memo are looked for again as reads do, so a start while the capture
// app replaces one of them goes on.
bool WebFilesPresent(const std::string& app_dir);

// What the console says of each web file that is there but is not a regular
// file (a FIFO, a socket, a device): the server starts all the same, never
// reads such a file, and answers for it as for any file it cannot serve.
// Empty when all four are regular files (or missing).
std::vector<std::string> OddWebFileReports(const std::string& app_dir);

// The route table, in its order: the web module TFPWebModule1, the four file
// locations of the web folder, then the default route "/" with ServePage.
// Throws std::runtime_error "Directory \"<folder>\" does not exist" when the
// web folder has gone.
RouteTable BuildRouteTable(const std::string& app_dir, const ServerSettings& settings);

// The listening port: the low 16 bits of `Port`, unsigned (70000 gives 4464).
std::uint16_t ListeningPort(std::int32_t port);

}  // namespace pelvar::server
