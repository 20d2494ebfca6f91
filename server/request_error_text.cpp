/*
 * Builds the text of a request-error entry, in the same wording the system log uses.
 */
#include "server/request_log.h"

namespace pelvar::server {

std::string RequestErrorText(std::string_view kind, std::string_view message) {
  std::string text = "Error (";
  text += kind;
  text += ") handling request : ";
  text += message;
  return text;
}

}  // namespace pelvar::server
