#pragma once

// Small text jobs that both programs do: ASCII case folding, stripping blanks
// and control codes, the lines of a text.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace pelvar {

// True when `a` and `b` are equal after folding the ASCII letters a to z to
// upper case; every other byte (UTF-8 included) compares as it is.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without the codes 0 to 32 (blanks, tabs, control codes) at either end.
std::string_view StripBlanksAndControls(std::string_view text);

// Calls `line(std::string_view)` for every line of `text`, in order: a line
// ends at CR LF, LF or a lone CR; a line break at the end closes the last line
// and opens no new one, and a last line without one is still a line. So ""
// has no line, "a\r\n" one and "a\r\n\r\n" two. The views point into `text`.
// Each line costs one memchr for its LF; CRs are looked up only when passed.
template <class LineHandler>
void ForEachLine(std::string_view text, LineHandler&& line) {
  std::size_t next_carriage_return = text.find('\r');
  std::size_t position = 0;
  while (position < text.size()) {
    const auto* line_feed = static_cast<const char*>(std::memchr(text.data() + position, '\n', text.size() - position));
    std::size_t line_end = line_feed == nullptr ? text.size() : static_cast<std::size_t>(line_feed - text.data());
    std::size_t line_end_size = line_feed == nullptr ? 0 : 1;
    if (next_carriage_return < line_end) {  // CR LF, or a lone CR
      line_end = next_carriage_return;
      line_end_size = line_end + 1 < text.size() && text[line_end + 1] == '\n' ? 2 : 1;
    }
    line(text.substr(position, line_end - position));
    position = line_end + line_end_size;
    if (next_carriage_return < position) next_carriage_return = text.find('\r', position);
  }
}

}  // namespace pelvar
