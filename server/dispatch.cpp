// What every connection does the same way on each system: running the
// route's handler and the time an answer may take.

#include <algorithm>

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

std::chrono::milliseconds AnswerTime(const ConnectionLimits& limits, std::uint64_t content_length) {
  const std::uint64_t rate = std::max<std::uint64_t>(limits.answer_floor_rate, 1);
  // Whole seconds and the rest apart, so that no length overflows.
  const std::uint64_t milliseconds = content_length / rate * 1000 + content_length % rate * 1000 / rate;
  constexpr auto kMax = std::chrono::milliseconds::max().count() / 2;
  return limits.answer_time + std::chrono::milliseconds(static_cast<std::int64_t>(
                                  std::min<std::uint64_t>(milliseconds, static_cast<std::uint64_t>(kMax))));
}

}  // namespace pelvar::server
