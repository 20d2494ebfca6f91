// The memo's text files: lines in, lines out, whole-file replacement.
#include "app/text_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_path.h"
#include "common/system_reason.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;

// Every line, the last one included, ends in CR LF: an empty line in the middle gives two pairs in
// a row, and no lines give an empty string.
TEST(TextFileTest, LinesEndInCrLf) {
  EXPECT_EQ(JoinLinesCrLf({}), "");
  EXPECT_EQ(JoinLinesCrLf({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

// CR LF, a lone LF and a lone CR each end a line; a final ending adds no empty line, so
// "a\r\n\r\n" gives two lines; a leading UTF-8 byte order mark is dropped, and other UTF-8 text
// passes unchanged.
TEST(TextFileTest, SplitLinesTable) {
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"Hello World!\r\n", {"Hello World!"}},
      {"Hello World!", {"Hello World!"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n", {""}},
      {"\xEF\xBB\xBF"
       "bom\r\n",
       {"bom"}},
      {"gr\xC3\xBC\xC3\x9F", {"gr\xC3\xBC\xC3\x9F"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.content), c.lines) << c.content;
}

// An empty string gives an empty file, not a lone CR LF, and reading that file gives no lines.
TEST(TextFileTest, WriteTextFileWritesOneLine) {
  test::TempDir dir;
  WriteTextFile(dir / "memo.txt", "Hello World!");
  EXPECT_EQ(test::ReadFile(dir / "memo.txt"), "Hello World!\r\n");
  WriteTextFile(dir / "memo.txt", "");
  EXPECT_EQ(test::ReadFile(dir / "memo.txt"), "");
  EXPECT_EQ(ReadTextLines(dir / "memo.txt"), std::vector<std::string>{});
}

// The message names the path as SystemPathText gives it; the catch rethrows, so EXPECT_THROW still
// sees the error.
TEST(TextFileTest, FailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  EXPECT_THROW(
      {
        try {
          WriteTextFile(dir / "missing/memo.txt", "x");
        } catch (const std::runtime_error& error) {
          EXPECT_STREQ(
              error.what(),
              ("Unable to create file \"" + SystemPathText(dir / "missing/memo.txt") + "\": " + test::MissingFolderReason()).c_str());
          throw;
        }
      },
      std::runtime_error);
  // A folder at the target name makes the write fail, and the folder is left as it was.
  fs::create_directory(FileSystemPath(dir / "memo.txt"));  // in the way of the rename
  EXPECT_THROW(WriteTextLines(dir / "memo.txt", {"a"}), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(FileSystemPath(dir / "memo.txt")));
  // Reading a file that does not exist throws rather than returning no lines.
  EXPECT_THROW(ReadTextLines(dir / "absent.txt"), std::runtime_error);
}

}  // namespace
}  // namespace pelvar::app
