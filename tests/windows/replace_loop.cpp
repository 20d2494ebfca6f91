// replace_loop FILE COUNT SIZE: replaces FILE COUNT times, the Windows way
// (common/windows/replace_file.cpp), with the contents that
// VersionContent(1..COUNT) of the black-box test gives, then prints "done".

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "common/replace_file.h"

namespace {

// Version `n` of the file: its number in the first 8 bytes, then a byte
// pattern of the number, `size` bytes in all, so that a mix of two versions,
// or a short one, never passes for a whole one.
std::string VersionContent(int n, std::size_t size) {
  char number[16];
  std::snprintf(number, sizeof number, "%08d", n);
  std::string content(number);
  content.reserve(size);
  for (std::size_t i = content.size(); i < size; ++i) content += static_cast<char>('a' + (n + i) % 26);
  return content;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: replace_loop FILE COUNT SIZE\n");
    return 2;
  }
  const std::string file = argv[1];
  const int count = std::atoi(argv[2]);
  const auto size = static_cast<std::size_t>(std::atol(argv[3]));
  try {
    for (int n = 1; n <= count; ++n) {
      pelvar::ReplaceFile(file, VersionContent(n, size + static_cast<std::size_t>(n % 7)), pelvar::Durability::kWritten);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
