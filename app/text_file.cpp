#include "app/text_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/replace_file.h"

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
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\r' && content[i] != '\n') continue;
    lines.emplace_back(content.substr(start, i - start));
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < content.size()) lines.emplace_back(content.substr(start));
  return lines;
}

void WriteTextLines(const std::string& FileName, const std::vector<std::string>& lines) {
  ReplaceFile(FileName, JoinLinesCrLf(lines), Durability::kSynced);
}

void WriteTextFile(const std::string& FileName, const std::string& Text) {
  WriteTextLines(FileName, Text.empty() ? std::vector<std::string>{} : std::vector<std::string>{Text});
}

std::vector<std::string> ReadTextLines(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw std::runtime_error("Unable to open file \"" + FileName + "\": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Unable to read file \"" + FileName + "\"");
  return SplitLines(content.str());
}

}  // namespace pelvar::app
