/*
 * Matches a process's executable path against a program name by its last "/"-separated part or by
 * the whole path, with ASCII case folded.
 */
#include "app/kill_task.h"

#include "common/text.h"

namespace pelvar::app {

bool ExeNameMatches(std::string_view process_exe, std::string_view ExeName) {
  const auto slash = process_exe.rfind('/');
  const std::string_view file_part = slash == std::string_view::npos ? process_exe : process_exe.substr(slash + 1);
  return EqualsIgnoringAsciiCase(file_part, ExeName) || EqualsIgnoringAsciiCase(process_exe, ExeName);
}

}  // namespace pelvar::app
