/*
 * Decides at start-up what the page server serves. It checks the four web files, reports those
 * that exist but are not regular files, builds the route table and cuts the configured port to 16
 * bits. Each function builds its folder as app_dir + "web/", so app_dir must already end in a
 * separator. WhenMissingFor feeds KindOfFile, so only the replaced names are looked for again.
 */
#include "server/startup.h"

#include <algorithm>
#include <stdexcept>

#include "common/system_reason.h"
#include "common/text.h"
#include "common/whole_file.h"
#include "server/mirvoconsolemain.h"

namespace pelvar::server {

namespace {

// What `kind` is called in the report, when it is neither a regular file nor a folder.
const char* OddFileKindText(FileKind kind) {
  switch (kind) {
    case FileKind::kFifo:
      return "a FIFO";
    case FileKind::kSocket:
      return "a socket";
    case FileKind::kDevice:
      return "a device";
    // Any other kind gets a text that does not start with "a ", so OddWebFileReports appends no
    // second "not a regular file".
    default:
      return "not a regular file";
  }
}

}  // namespace

WhenMissing WhenMissingFor(std::string_view name, std::string_view folder) {
  // A name outside `folder` is never a replaced web file. Otherwise the prefix is cut and the rest
  // compared: "app/web/Memo.TXT" leaves "Memo.TXT", which matches "memo.txt" and gives
  // kMayBeReplaced.
  if (!name.starts_with(folder)) return WhenMissing::kAtOnce;
  name.remove_prefix(folder.size());
  const bool replaced = std::any_of(kReplacedWebFiles.begin(), kReplacedWebFiles.end(),
                                    [name](std::string_view file) { return EqualsIgnoringAsciiCase(name, file); });
  return replaced ? WhenMissing::kMayBeReplaced : WhenMissing::kAtOnce;
}

bool WebFilesPresent(const std::string& app_dir) {
  const std::string folder = app_dir + kWebFolderName + "/";
  for (const std::string_view file : kWebFiles) {
    // A FIFO counts as there: looking at its kind never opens it, so it
    // cannot block, and ending as if it were missing would hide what is wrong.
    const std::string name = folder + std::string(file);
    const FileKind kind = KindOfFile(name, WhenMissingFor(name, folder));
    // Only missing or folder ends the check. FIFOs, sockets and devices pass here and are reported
    // by OddWebFileReports instead.
    if (kind == FileKind::kMissing || kind == FileKind::kFolder) return false;
  }
  return true;
}

std::vector<std::string> OddWebFileReports(const std::string& app_dir) {
  const std::string folder = app_dir + kWebFolderName + "/";
  std::vector<std::string> reports;
  for (const std::string_view file : kWebFiles) {
    const std::string name = folder + std::string(file);
    const FileKind file_kind = KindOfFile(name);
    // Only kinds other than these three are reported, so a missing file leaves no line.
    if (file_kind == FileKind::kMissing || file_kind == FileKind::kRegular || file_kind == FileKind::kFolder) continue;
    const std::string kind = OddFileKindText(file_kind);
    // A FIFO gives "... is a FIFO, not a regular file; it is not served ...".
    reports.push_back("Web file \"" + SystemPathText(name) + "\" is " + kind + (kind.starts_with("a ") ? ", not a regular file" : "") +
                      "; it is not served until a regular file takes its place");
  }
  return reports;
}

RouteTable BuildRouteTable(const std::string& app_dir, const ServerSettings& settings) {
  RouteTable routes;
  routes.push_back(Route{std::string(TFPWebModule1::kName), false, std::string(TFPWebModule1::kName),
                         [](const Request& request) { return TFPWebModule1::HandleRequest(request); }});

  // A relative folder name is taken against the executable's folder, never the working folder.
  const std::string folder = app_dir + kWebFolderName + "/";
  for (const std::string_view file : kWebFiles) {
    // The folder is checked again before each file location, so one that vanished during the loop
    // still throws.
    if (!IsFolder(folder)) throw std::runtime_error("Directory \"" + SystemPathText(folder) + "\" does not exist");
    routes.push_back(Route{std::string(file), false, "FileLocation " + std::string(file),
                           [folder](const Request& request) { return ServeFileLocation(request, folder); }});
  }

  routes.push_back(Route{"", true, "ServePage",
                         [template_name = folder + "default.html", speed = settings.Speed, title = settings.Title](
                             const Request& request) { return ServePage(request, template_name, speed, title); }});
  return routes;
}

std::uint16_t ListeningPort(std::int32_t port) {
  // The signed value is wrapped first, so -1 gives 65535 rather than failing.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
}

}  // namespace pelvar::server
