/*
 * Reads and writes the app's line-based text files: lines are joined with CR LF after each one,
 * including the last, and written by replacing the whole file with synced durability. Reading
 * takes the whole file and splits it after dropping a leading UTF-8 byte-order mark.
 */
#include "app/text_file.h"

#include "common/replace_file.h"
#include "common/text.h"
#include "common/text_encoding.h"
#include "common/whole_file.h"

namespace pelvar::app {

std::string JoinLinesCrLf(const std::vector<std::string>& lines) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += "\r\n";
  }
  return content;
}

std::vector<std::string> SplitLines(std::string_view content) {
  std::vector<std::string> lines;
  ForEachLine(WithoutUtf8ByteOrderMark(content), [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

void WriteTextLines(const std::string& FileName, const std::vector<std::string>& lines) {
  ReplaceFile(FileName, JoinLinesCrLf(lines), Durability::kSynced);
}

void WriteTextFile(const std::string& FileName, const std::string& Text) {
  // An empty Text gives no lines and so an empty file rather than a lone CR LF; "abc" gives
  // "abc\r\n".
  WriteTextLines(FileName, Text.empty() ? std::vector<std::string>{} : std::vector<std::string>{Text});
}

std::vector<std::string> ReadTextLines(const std::string& FileName) { return SplitLines(ReadWholeFile(FileName)); }

}  // namespace pelvar::app
