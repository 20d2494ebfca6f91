// The shared text jobs: ASCII case folding, stripping, lines.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelvar {
namespace {

// Folding covers only A to Z: "@" and "`", and "[" and "{", differ by the same bit as a letter's
// two cases but stay unequal, and multi-byte letters are compared byte for byte.
TEST(EqualsIgnoringAsciiCase, FoldsTheAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"GET", "get", true},
      {"Configuration", "CONFIGURATION", true},
      {"mirvoconsole", "MirvoConsole", true},
      {"", "", true},
      {"get", "gets", false},
      {"@[`{", "@[`{", true},
      {"@", "`", false},  // next to the letters: not folded
      {"[", "{", false},
      {"caf\xC3\xA9", "CAF\xC3\x89", false},  // é and É stay different
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Codes 0 through 32 come off both ends while inner spaces stay; 0x7F lies above that range and is
// kept.
TEST(StripBlanksAndControls, StripsCodesUpTo32AtBothEnds) {
  EXPECT_EQ(StripBlanksAndControls(" \t\x01 a b \x1F\r\n"), "a b");
  EXPECT_EQ(StripBlanksAndControls("\x7F"
                                   "a"),
            "\x7F"
            "a")
      << "DEL is not a control code here";
  EXPECT_EQ(StripBlanksAndControls(" \t "), "");
  EXPECT_EQ(StripBlanksAndControls(""), "");
}

// Copies each line view, so a whole result can be compared against the expected vector.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  ForEachLine(text, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// CR LF together ends one line, but LF then CR ends two, so "a\n\r" gives "a" and an empty line; a
// final line end opens no extra empty line, so "x\ry\r" gives two lines.
TEST(ForEachLine, EndsLinesAtCrLfLfOrCrAndOpensNoLineAfterTheLast) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\r\n", {""}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\n\r", {"a", ""}},  // LF then CR: two line ends
      {"a\r\r\nb", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"x\ry\r", {"x", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.text), c.lines) << testing::PrintToString(std::string(c.text));
}

// The views alias the caller's buffer: the second line starts at offset 4, after "ab" and CR LF.
TEST(ForEachLine, ViewsPointIntoTheText) {
  const std::string text = "ab\r\ncd";
  std::vector<const char*> starts;
  ForEachLine(text, [&starts](std::string_view line) { starts.push_back(line.data()); });
  EXPECT_EQ(starts, (std::vector<const char*>{text.data(), text.data() + 4}));
}

}  // namespace
}  // namespace pelvar
