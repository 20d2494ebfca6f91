#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.h"
#include "server/response.h"

namespace pelvar::server {

// A route handler fills a response from a request; it throws ServerError (or
// any std::exception) to have the error page sent instead.
using Handler = std::function<Response(const Request&)>;

// A route: "/" + segment + "/*" matches every route path whose first segment
// equals `segment` ignoring ASCII case; the default route ("/") matches only
// the empty route path. Every route accepts every method.
struct Route {
  std::string segment;  // empty for the default route
  bool is_default = false;
  std::string handler_name;  // shown in the error page's back-trace
  Handler handler;
};

// The routes in the order in which they are tried.
using RouteTable = std::vector<Route>;

// The request's path with "/" appended when it is not empty and does not end in "/".
std::string RoutePath(std::string_view path);

// The first segment of a path: without one leading "/", the text up to the next "/".
std::string_view FirstSegment(std::string_view path);

bool RouteMatches(const Route& route, std::string_view route_path);

// The first route whose pattern matches, else the default route; routing never
// fails. The table must hold a default route.
const Route& SelectRoute(const RouteTable& routes, std::string_view route_path);

}  // namespace pelvar::server
