/*
 * Chooses the route for a request. Each route is tried in table order against the first segment of
 * the path, ignoring ASCII case, and the first default route seen serves when none matches.
 */
#include "server/routes.h"

#include <stdexcept>

#include "common/text.h"

namespace pelvar::server {

std::string RoutePath(std::string_view path) {
  std::string route_path(path);
  // An empty path stays empty, so only it can match the default route.
  if (!route_path.empty() && route_path.back() != '/') route_path += '/';
  return route_path;
}

std::string_view FirstSegment(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

bool RouteMatches(const Route& route, std::string_view route_path) {
  if (route.is_default) return route_path.empty();
  return EqualsIgnoringAsciiCase(FirstSegment(route_path), route.segment);
}

const Route& SelectRoute(const RouteTable& routes, std::string_view route_path) {
  const Route* fallback = nullptr;
  for (const Route& route : routes) {
    if (RouteMatches(route, route_path)) return route;
    // Only the first default route is kept; a later one never serves.
    if (route.is_default && fallback == nullptr) fallback = &route;
  }
  if (fallback == nullptr) throw std::logic_error("The route table has no default route");
  return *fallback;
}

}  // namespace pelvar::server
