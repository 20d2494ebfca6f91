#include "server/connection.h"
#include "server/server_error.h"

namespace pelvar::server {

Response Dispatch(const RouteTable& routes, const Request& request) {
  const Route& route = SelectRoute(routes, RoutePath(request.path));
  std::vector<std::string> trace;
  std::string kind;
  std::string message;
  try {
    return route.handler(request);
  } catch (const ServerError& error) {
    kind = error.kind();
    message = error.what();
    if (!error.where().empty()) trace.push_back(error.where());
  } catch (const std::exception& error) {
    kind = error_kind::kInternal;
    message = error.what();
  }
  trace.push_back(route.handler_name);
  trace.push_back("Dispatch");
  trace.push_back("ServeConnection");
  return ErrorPage(kind, message, trace);
}

}  // namespace pelvar::server
