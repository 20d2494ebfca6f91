#include "server/mirvoconsolemain.h"

#include <charconv>
#include <cstring>

#include "common/text.h"
#include "common/text_encoding.h"
#include "common/whole_file.h"
#include "server/file_names.h"
#include "server/routes.h"
#include "server/server_error.h"
#include "server/startup.h"

namespace pelvar::server {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Appends `line` with every occurrence of `placeholder` replaced by `value`,
// found left to right without overlap; inserted text is not searched again.
void AppendReplaced(std::string& out, std::string_view line, std::string_view placeholder, std::string_view value) {
  while (true) {
    const auto at = line.find(placeholder);
    if (at == std::string_view::npos) break;
    out.append(line.substr(0, at));
    out.append(value);
    line.remove_prefix(at + placeholder.size());
  }
  out.append(line);
}

Response StatusOnly(int status_code, std::string status_text) {
  Response response;
  response.status_code = status_code;
  response.status_text = std::move(status_text);
  return response;
}

}  // namespace

std::string FillTemplate(std::string_view template_text, std::int32_t speed, std::string_view title) {
  char speed_digits[16];
  const auto speed_end = std::to_chars(speed_digits, speed_digits + sizeof speed_digits, speed).ptr;
  const std::string_view speed_text(speed_digits, static_cast<std::size_t>(speed_end - speed_digits));

  const std::string_view text = WithoutUtf8ByteOrderMark(template_text);
  std::string page;
  page.reserve(text.size() + text.size() / 8 + 64);
  std::string with_speed;
  // The next "%" is looked up once and again only when passed: it stands in
  // a few lines only, so most lines cost one memchr for their LF (ForEachLine)
  // and one append.
  std::size_t next_percent = text.find('%');
  ForEachLine(text, [&](std::string_view line) {
    const auto line_start = static_cast<std::size_t>(line.data() - text.data());
    if (next_percent < line_start) next_percent = text.find('%', line_start);
    if (next_percent < line_start + line.size()) {
      with_speed.clear();
      AppendReplaced(with_speed, line, kSpeedPlaceholder, speed_text);
      // The title goes in as it stands: markup in it is the presenter's own
      // (the page decides where it lands, see web/default.html.in).
      AppendReplaced(page, with_speed, kTitlePlaceholder, title);
    } else {
      page.append(line);
    }
    page += kLineEnd;
  });
  return page;
}

std::string ReadWholeFile(const std::string& name) {
  try {
    return pelvar::ReadWholeFile(name);
  } catch (const FileOpenFailure& failure) {
    throw FileOpenError(name, failure.error_number(), "ReadWholeFile");  // the error page's trace names it
  }
}

Response ServePage(const Request& request, const std::string& template_name, std::int32_t speed,
                   std::string_view title) {
  Response response;
  response.body = FillTemplate(ReadWholeFile(template_name), speed, title);
  response.escaped_line = request.body;
  response.content_length = response.body.size() + HtmlEscapedSize(request.body) + kLineEnd.size();
  response.content_type = "text/html; charset=UTF-8";
  return response;
}

Response ServeFileLocation(const Request& request, const std::string& folder) {
  if (!EqualsIgnoringAsciiCase(request.method, "GET")) {
    return StatusOnly(405, "Method not allowed");
  }
  const std::string relative_name = WithSlashSeparators(RelativeName(request.path));
  if (relative_name.empty()) return StatusOnly(400, "Bad request");
  const std::optional<std::string> name = FileInFolder(folder, relative_name);
  if (!name) return StatusOnly(403, "Forbidden");
  // No file name holds a NUL; the system would read the name only up to it.
  if (name->find('\0') != std::string::npos) return StatusOnly(404, "Not found");

  // Opened once and sent from this handle: a frame replaced meanwhile
  // does not mix into the one being sent.
  std::optional<OpenedFile> opened;
  try {
    opened = OpenFileToRead(*name, WhenMissingFor(*name, folder));
  } catch (const FileOpenFailure& failure) {
    throw FileOpenError(*name, failure.error_number(), "OpenWebFile");
  }
  if (!opened) return StatusOnly(404, "Not found");  // a folder does not count

  Response response;
  response.content_type = "Application/octet-stream";
  response.content_length = opened->size;
  response.file = std::move(opened->file);
  return response;
}

Response TFPWebModule1::HandleRequest(const Request& request) {
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  const std::string_view action =
      slash == std::string_view::npos ? std::string_view() : FirstSegment(path.substr(slash));
  constexpr char kWhere[] = "TFPWebModule1.HandleRequest";
  if (action.empty()) throw ServerError(error_kind::kAction, "No action name and no default action", kWhere);
  throw ServerError(error_kind::kAction, "Invalid action name and no default action", kWhere);
}

}  // namespace pelvar::server
