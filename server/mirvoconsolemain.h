#pragma once

// The page server's handlers: the page built from the template (ServePage),
// the file locations of the web folder, and the web module TFPWebModule1.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/request.h"
#include "server/response.h"

namespace pelvar::server {

inline constexpr std::string_view kSpeedPlaceholder = "%%%%Speed%%%%";
inline constexpr std::string_view kTitlePlaceholder = "%%%%Title%%%%";

// The template's lines as the page has them: the template split into lines
// at CR LF, LF or CR (a UTF-8 byte-order mark at the start dropped, a last
// line without line end kept), in each line every "%%%%Speed%%%%" replaced
// by `speed` in decimal and then every "%%%%Title%%%%" by `title` as it
// stands, unescaped; every line followed by CR LF.
std::string FillTemplate(std::string_view template_text, std::int32_t speed, std::string_view title);

// The whole content of a file, as long as it was when opened (a file that
// shrinks meanwhile gives what remains). Throws ServerError of kind FileOpenError
// ("Unable to open file \"<name>\": <reason>") when it cannot be opened or read.
std::string ReadWholeFile(const std::string& name);

// The default route's handler: the page from `template_name`, read at every
// request, for every method (HEAD gets the body too): the filled template,
// then one more line with the request body, HTML-escaped as it is sent (the response views the
// request's body). Status 200, "text/html; charset=UTF-8".
Response ServePage(const Request& request, const std::string& template_name, std::int32_t speed,
                   std::string_view title);

// A file location serving the files in and below `folder` (absolute, with a
// trailing "/"): 405 for a method other than GET (HEAD too), 400 for an empty name, 403
// for a name that leaves the folder, 404 when no such file exists, else 200
// with the open file as "Application/octet-stream". A file that exists but
// cannot be opened throws FileOpenError.
Response ServeFileLocation(const Request& request, const std::string& folder);

// The web module: it has no actions and no default action, so every request
// fails with an ActionError.
class TFPWebModule1 {
 public:
  static constexpr std::string_view kName = "TFPWebModule1";
  [[noreturn]] static Response HandleRequest(const Request& request);
};

}  // namespace pelvar::server
