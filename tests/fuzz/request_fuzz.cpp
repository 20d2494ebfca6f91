// libFuzzer target for the request reader and what runs on its result:
// reading the bytes at once and in pieces must agree, and the path helpers
// must keep their promises for whatever path a request brings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "server/file_names.h"
#include "server/mirvoconsolemain.h"
#include "server/request.h"
#include "server/response.h"
#include "server/routes.h"
#include "server/server_error.h"

namespace {

using namespace pelvar::server;
using pelvar::EqualsIgnoringAsciiCase;

struct Outcome {
  bool complete = false;
  std::string error;
  Request request;
  std::size_t extra_bytes = 0;
};

constexpr RequestLimits kLimits{.max_head_bytes = 2048, .max_body_bytes = 1024};

// Feeds `bytes` in pieces whose sizes come from `sizes`, then the close when asked.
Outcome Read(std::string_view bytes, std::string_view sizes, bool peer_closed) {
  Outcome outcome;
  try {
    RequestReader reader(kLimits);
    std::size_t next_size = 0;
    while (!bytes.empty()) {
      std::size_t piece =
          sizes.empty() ? bytes.size() : 1 + static_cast<unsigned char>(sizes[next_size++ % sizes.size()]) % 64;
      piece = std::min(piece, bytes.size());
      reader.Add(bytes.substr(0, piece));
      bytes.remove_prefix(piece);
    }
    if (peer_closed && !reader.complete()) reader.Finish();
    outcome.complete = reader.complete();
    if (outcome.complete) {
      outcome.request = reader.request();
      outcome.extra_bytes = reader.extra_bytes();
    }
  } catch (const ServerError& error) {
    if (error.kind() != error_kind::kRequest) std::abort();
    outcome.error = error.what();
  }
  return outcome;
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.complete != b.complete) return false;
  if (!a.complete) return true;
  const Request& x = a.request;
  const Request& y = b.request;
  if (x.headers.size() != y.headers.size()) return false;
  for (std::size_t i = 0; i < x.headers.size(); ++i) {
    if (x.headers[i].name != y.headers[i].name || x.headers[i].value != y.headers[i].value) return false;
  }
  return x.method == y.method && x.target == y.target && x.path == y.path && x.query == y.query &&
         x.version == y.version && x.body == y.body && a.extra_bytes == b.extra_bytes;
}

// The filled template as the template contract states it, line by line,
// written plainly to check the fast FillTemplate against; `title` as it lands
// in the page, unescaped.
std::string PlainPage(std::string_view text, std::string_view speed, std::string_view title) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto replace_all = [](std::string line, std::string_view placeholder, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = line.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
      out += line.substr(from, at - from);
      out += value;
    }
    return out + line.substr(from);
  };
  std::string page;
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    page +=
        replace_all(replace_all(std::string(text.substr(0, end)), kSpeedPlaceholder, speed), kTitlePlaceholder, title);
    page += "\r\n";
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return page;
}

// The body escaped in pieces of `capacity` bytes, as the page's last line is
// sent; it must hold no markup character and agree with HtmlEscape.
void CheckEscapedInPieces(std::string_view body, std::size_t capacity) {
  std::string joined;
  std::string piece(capacity, '\0');
  while (!body.empty()) {
    const EscapedPiece escaped = HtmlEscapeInto(body, piece);
    if (escaped.taken == 0 || escaped.written > capacity) std::abort();
    joined.append(piece, 0, escaped.written);
    body.remove_prefix(escaped.taken);
  }
  if (joined.find_first_of("<>\"'") != std::string::npos) std::abort();
}

void CheckPathHelpers(const Request& request) {
  const std::string& path = request.path;
  if (path == "/") std::abort();  // a lone "/" is made empty
  if (path.size() > 1 && path.front() != '/') std::abort();
  if (path.find('?') != std::string::npos) std::abort();

  RouteTable routes = {Route{"desktop.jpg", false, "file", {}}, Route{"", true, "page", {}}};
  const Route& route = SelectRoute(routes, RoutePath(path));
  if (route.handler_name == "page" && EqualsIgnoringAsciiCase(FirstSegment(RoutePath(path)), "desktop.jpg")) {
    std::abort();
  }

  const std::string folder = "/app/web/";
  // The name as read where "\\" is a letter, and where it separates names.
  for (const bool backslash_separates : {false, true}) {
    const std::string name = WithSlashSeparators(RelativeName(path), backslash_separates);
    if (const auto file = FileInFolder(folder, name)) {
      if (*file != "/app/web" && !file->starts_with(folder)) std::abort();
      if (file->find("/../") != std::string::npos || file->ends_with("/..") || file->find("/./") != std::string::npos) {
        std::abort();
      }
    }
  }

  const std::size_t capacity = 6 + request.body.size() % 16;
  CheckEscapedInPieces(request.body, capacity);
  if (HtmlEscapedSize(request.body) != HtmlEscape(request.body).size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose how the rest is cut into pieces.
  const std::size_t cut_bytes = size > 0 ? std::min<std::size_t>(data[0] % 8, size - 1) : 0;
  const std::string_view sizes(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), cut_bytes);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0) + cut_bytes,
                               size - (size > 0 ? 1 : 0) - cut_bytes);

  // The bytes as a page template.
  if (FillTemplate(bytes, -42, "<T>&%%%%Title%%%%") != PlainPage(bytes, "-42", "<T>&%%%%Title%%%%")) {
    std::abort();
  }

  for (const bool peer_closed : {false, true}) {
    const Outcome at_once = Read(bytes, {}, peer_closed);
    const Outcome in_pieces = Read(bytes, sizes.empty() ? std::string_view("\x01") : sizes, peer_closed);
    if (!SameOutcome(at_once, in_pieces)) std::abort();
    if (at_once.complete) {
      if (at_once.request.body.size() > kLimits.max_body_bytes) std::abort();
      CheckPathHelpers(at_once.request);
    }
  }
  return 0;
}
