#include "server/startup.h"

#include <stdexcept>

#include "common/whole_file.h"
#include "server/mirvoconsolemain.h"

namespace pelvar::server {

bool WebFilesPresent(const std::string& app_dir) {
  const std::string folder = app_dir + kWebFolderName + "/";
  for (const std::string_view file : kWebFiles) {
    if (!IsRegularFile(folder + std::string(file))) return false;
  }
  return true;
}

RouteTable BuildRouteTable(const std::string& app_dir, const ServerSettings& settings) {
  RouteTable routes;
  routes.push_back(Route{std::string(TFPWebModule1::kName), false, std::string(TFPWebModule1::kName),
                         [](const Request& request) { return TFPWebModule1::HandleRequest(request); }});

  // A relative folder name is taken against the executable's folder, never the working folder.
  const std::string folder = app_dir + kWebFolderName + "/";
  for (const std::string_view file : kWebFiles) {
    if (!IsFolder(folder)) throw std::runtime_error("Directory \"" + folder + "\" does not exist");
    routes.push_back(Route{std::string(file), false, "FileLocation " + std::string(file),
                           [folder](const Request& request) { return ServeFileLocation(request, folder); }});
  }

  routes.push_back(Route{"", true, "ServePage",
                         [template_name = folder + "default.html", speed = settings.Speed, title = settings.Title](
                             const Request& request) { return ServePage(request, template_name, speed, title); }});
  return routes;
}

std::uint16_t ListeningPort(std::int32_t port) {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
}

}  // namespace pelvar::server
