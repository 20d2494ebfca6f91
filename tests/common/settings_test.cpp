/*
 * Tests IniFile and the settings readers and writers built on it. Read tests parse raw bytes
 * through IniFile::FromBytes, covering lines, sections, quotes, letter case, byte-order marks,
 * integers and booleans. Each lookup has a fallback value that shows when nothing matched. On-disk
 * tests use a fixture folder and check that a missing file yields every default and that each
 * write rewrites the whole file, keeping the other lines and the encoding. They also check that
 * failed or refused writes leave the file unchanged, and that the copy held in memory matches a
 * fresh read.
 */
#include "common/settings.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <climits>
#include <filesystem>

#include "common/file_path.h"
#include "common/settings_keys.h"
#include "common/system_reason.h"
#include "tests/support/test_support.h"

namespace pelvar {
namespace {

using namespace std::string_literals;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The section holding both programs' keys, matching the [Configuration] header the settings writer
// puts first.
constexpr char kSection[] = "Configuration";

// `text` in UTF-16 with its byte-order mark, built without the code under test.
std::string Utf16(std::u16string_view text, bool big_endian) {
  // FE FF marks big-endian and FF FE little-endian; the mark comes first, then the units.
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char16_t unit : text) {
    // Each UTF-16 unit is split into two bytes, e.g. u'A' (0x0041) gives 41 00 in little-endian
    // and 00 41 in big-endian. Characters above U+FFFF already arrive as surrogate pairs from the
    // u16 literal.
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    bytes += big_endian ? high : low;
    bytes += big_endian ? low : high;
  }
  return bytes;
}

// Parses the given bytes as the file's content under a path in a folder that does not exist, so
// read tests need no file on disk.
IniFile FromText(const std::string& bytes) { return IniFile::FromBytes("/nonexistent/mirvo.ini", bytes); }

// ---------------------------------------------------------------- reading

struct TextCase {
  // what names the case in failure output; file holds the raw bytes handed to FromText.
  const char* what;
  std::string file;
  std::string section;
  std::string key;
  std::string expected;  // "<default>" when the fallback must come back
};

// Together the cases pin down line ends (CRLF, LF, lone CR), stripping of blanks, tabs, control
// codes and NULs but not DEL, and removal of one matching pair of quotes. They also cover
// ASCII-only case folding, first match winning, and byte-order marks.
TEST(IniFileRead, TextValuesFollowTheLineSectionAndQuoteRules) {
  const std::string conf = "[Configuration]\r\n";
  // After stripping, a line is a comment only if it starts with ; and a header only if the whole
  // line is in brackets; the first = splits name from value, so =, ; or [ in a value stay. Only
  // the first of two equal sections is searched, even if it lacks the key. Without its mark,
  // UTF-16 is read as UTF-8, and the zero bytes between letters keep every name from matching.
  const TextCase cases[] = {
      {"plain entry", conf + "Title=Room 4\r\n", kSection, "Title", "Room 4"},
      {"LF line ends", "[Configuration]\nPort=1\nTitle=lf\n", kSection, "Title", "lf"},
      {"lone CR line ends", "[Configuration]\rPort=1\rTitle=cr\r", kSection, "Title", "cr"},
      {"no line end after the last line", conf + "Title=last", kSection, "Title", "last"},
      {"blanks, tabs and control codes stripped", " \t[Configuration]\x01\r\n \t Title \t=\t Room 4 \x1F\r\n", kSection,
       "Title", "Room 4"},
      {"DEL (127) is not stripped", conf + "Title=x\x7F\r\n", kSection, "Title", "x\x7F"},
      {"NUL bytes at the ends stripped", conf + "\0Title=x\0\0\r\n"s, kSection, "Title", "x"},
      {"missing key", conf + "Port=1\r\n", kSection, "Title", "<default>"},
      {"missing section", "[Other]\r\nTitle=x\r\n", kSection, "Title", "<default>"},
      {"empty value is empty, not the default", conf + "Title=\r\n", kSection, "Title", ""},
      {"blank value is empty", conf + "Title=   \r\n", kSection, "Title", ""},
      {"apostrophes removed", conf + "Title='Class 2'\r\n", kSection, "Title", "Class 2"},
      {"double quotes removed", conf + "Title=\"Class 2\"\r\n", kSection, "Title", "Class 2"},
      {"blanks inside quotes kept", conf + "Title=' a '\r\n", kSection, "Title", " a "},
      {"only one pair of quotes removed", conf + "Title=''a''\r\n", kSection, "Title", "'a'"},
      {"two quotes give the empty text", conf + "Title=\"\"\r\n", kSection, "Title", ""},
      {"a single quote stays", conf + "Title='\r\n", kSection, "Title", "'"},
      {"different quotes stay", conf + "Title='a\"\r\n", kSection, "Title", "'a\""},
      {"quote at one end only stays", conf + "Title=a'\r\n", kSection, "Title", "a'"},
      {"value holding =", conf + "Title=a=b\r\n", kSection, "Title", "a=b"},
      {"value beginning with ;", conf + "Title=;x\r\n", kSection, "Title", ";x"},
      {"value in brackets", conf + "Title=[x]\r\n", kSection, "Title", "[x]"},
      {"comment line never matches", conf + ";Title=x\r\n", kSection, "Title", "<default>"},
      {"comment after a blank", conf + "  ;Title=x\r\n", kSection, "Title", "<default>"},
      {"line without = never matches", conf + "Title\r\n", kSection, "Title", "<default>"},
      {"blank inside a name", conf + "Ti tle=x\r\n", kSection, "Title", "<default>"},
      {"lines before the first header", "Title=x\r\n[Configuration]\r\nPort=1\r\n", kSection, "Title", "<default>"},
      {"header with a comment behind it is no header", "[Configuration] ;c\r\nTitle=x\r\n", kSection, "Title",
       "<default>"},
      {"blanks inside brackets belong to the name", "[ Configuration ]\r\nTitle=x\r\n", kSection, "Title", "<default>"},
      {"a name with blanks is found by that name", "[ Configuration ]\r\nTitle=x\r\n", " Configuration ", "Title", "x"},
      {"empty section name", "[]\r\nTitle=x\r\n", "", "Title", "x"},
      {"upper case names", "[CONFIGURATION]\r\nTITLE=x\r\n", kSection, "Title", "x"},
      {"lower case names", "[configuration]\r\ntitle=x\r\n", kSection, "Title", "x"},
      {"only a to z fold, not ` to @", conf + "Key`=x\r\n", kSection, "KEY@", "<default>"},
      {"only a to z fold, not ^ to ~", conf + "Key~=x\r\n", kSection, "KEY^", "<default>"},
      {"non-ASCII letters are not folded", "[Configuration]\r\nTitlé=x\r\n", kSection, "TITLÉ", "<default>"},
      {"non-ASCII letters compare as they are", "[Configuration]\r\nTitlé=x\r\n", kSection, "TITLé", "x"},
      {"first of two keys wins", conf + "Title=a\r\nTitle=b\r\n", kSection, "Title", "a"},
      {"first of two sections wins, even without the key",
       "[Configuration]\r\nPort=1\r\n[Configuration]\r\nTitle=x\r\n", kSection, "Title", "<default>"},
      {"empty and blank lines skipped", "\r\n\r\n[Configuration]\r\n\r\n \t \r\nTitle=x\r\n\r\n", kSection, "Title",
       "x"},
      {"key in another section", "[Other]\r\nTitle=o\r\n[Configuration]\r\nTitle=c\r\n", "Other", "Title", "o"},
      {"UTF-8 mark", "\xEF\xBB\xBF[Configuration]\r\nTitle=Zürich\r\n", kSection, "Title", "Zürich"},
      {"UTF-16 LE mark", Utf16(u"[Configuration]\r\nTitle=Zürich €😀\r\n", false), kSection, "Title", "Zürich €😀"},
      {"UTF-16 BE mark", Utf16(u"[Configuration]\r\nTitle=Zürich €😀\r\n", true), kSection, "Title", "Zürich €😀"},
      {"UTF-16 without mark is read as UTF-8", Utf16(u"[Configuration]\r\nTitle=x\r\n", false).substr(2), kSection,
       "Title", "<default>"},
      {"a second mark is text", "\xEF\xBB\xBF\xEF\xBB\xBF[Configuration]\r\nTitle=x\r\n", kSection, "Title",
       "<default>"},
      {"lone surrogate becomes U+FFFD", Utf16(u"[Configuration]\r\nTitle=a\xD800z\r\n", false), kSection, "Title",
       "a\xEF\xBF\xBDz"},
      {"odd last byte becomes U+FFFD", Utf16(u"[Configuration]\r\nTitle=a", false) + "b", kSection, "Title",
       "a\xEF\xBF\xBD"},
      {"invalid UTF-8 passes through", conf + "Title=\xC0\x80\xFF\r\n", kSection, "Title", "\xC0\x80\xFF"},
  };
  for (const TextCase& c : cases) {
    // The fallback <default> differs from every expected value, so an empty value is told apart
    // from a missing key. UTF-16 comes back as UTF-8, with a lone surrogate or an odd final byte
    // turned into U+FFFD.
    EXPECT_EQ(FromText(c.file).ReadString(c.section, c.key, "<default>"), c.expected) << c.what;
  }
}

struct IntegerCase {
  // value is placed right after Port=, so blanks and quotes in it are part of the case.
  std::string value;  // as it stands after "Port="
  std::int32_t expected;
};

// The base is picked by prefix: $, x, X, 0x or 0X for 16, & for 8 and % for 2, otherwise 10, with
// an optional sign before the prefix. 9000 appears as $2328 (2·4096+3·256+2·16+8), &21450
// (2·4096+512+4·64+5·8) and %10001100101000 (8192+512+256+32+8).
TEST(IniFileRead, IntegersInEveryBaseWithinThe32BitRange) {
  constexpr std::int32_t kDefault = 8080;
  // The value must fit a signed 32-bit integer: -$80000000 is INT_MIN, but $80000000 is 2147483648
  // and falls back to the default. Leading zeros of any length are accepted, but 00x10 has no
  // valid prefix. Trailing text, an empty digit run, a second sign, a digit outside the base (&8,
  // %2, $G) or a non-ASCII digit also gives the default.
  const IntegerCase cases[] = {
      {"9000", 9000},
      {"+9000", 9000},
      {"-9000", -9000},
      {"0", 0},
      {"-0", 0},
      {"0009000", 9000},
      {"000000000000000000000000000009000", 9000},
      {"$2328", 9000},
      {"x2328", 9000},
      {"X2328", 9000},
      {"0x2328", 9000},
      {"0X2328", 9000},
      {"$fF", 255},
      {"-$10", -16},
      {"+0x10", 16},
      {"&21450", 9000},
      {"-&7", -7},
      {"%10001100101000", 9000},
      {"-%1", -1},
      {"' \t9000'", 9000},  // blanks and tabs may lead inside quotes
      {"\"9000\"", 9000},   // quotes are removed first
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"$7FFFFFFF", INT_MAX},
      {"-$80000000", INT_MIN},
      {"%1111111111111111111111111111111", INT_MAX},
      {"2147483648", kDefault},
      {"-2147483649", kDefault},
      {"$80000000", kDefault},  // hex is a number, not a bit pattern
      {"$FFFFFFFF", kDefault},
      {"-$FFFFFFFF", kDefault},
      {"99999999999999999999999", kDefault},
      {"9000 ;comment", kDefault},
      {"abc", kDefault},
      {"", kDefault},
      {"''", kDefault},
      {"'9000 '", kDefault},
      {"9 000", kDefault},
      {"1e3", kDefault},
      {"9000.0", kDefault},
      {"$", kDefault},
      {"0x", kDefault},
      {"00x10", kDefault},
      {"$-10", kDefault},
      {"-", kDefault},
      {"+-1", kDefault},
      {"' - 1'", kDefault},
      {"&8", kDefault},
      {"%2", kDefault},
      {"$G", kDefault},
      {"٣", kDefault},  // a non-ASCII digit
  };
  for (const IntegerCase& c : cases) {
    // Each value is wrapped into a one-entry file. Quotes are removed before parsing; inside them
    // leading blanks and tabs are accepted, so ' \t9000' gives 9000, while the trailing blank of
    // '9000 ' makes it the default.
    const IniFile ini = FromText("[Configuration]\r\nPort=" + c.value + "\r\n");
    EXPECT_EQ(ini.ReadInteger(kSection, "Port", kDefault), c.expected) << "Port=" << c.value;
  }
  // Blanks around = belong to neither the name nor the value.
  EXPECT_EQ(FromText("[Configuration]\r\nPort = 9000\r\n").ReadInteger(kSection, "Port", kDefault), 9000);
  // A section without the key gives the default.
  EXPECT_EQ(FromText("[Configuration]\r\n").ReadInteger(kSection, "Port", kDefault), kDefault);
}

struct BoolCase {
  // line is the whole entry, so lines without = and the absence of any entry can be tested too.
  std::string line;  // the whole entry line, or "" for no entry
  bool when_default_true;
  bool when_default_false;
};

// Running each case with both defaults shows whether the value or the fallback decided. A present
// value is true only when its first character after stripping and unquoting is 1, so 01 and -1 are
// false. An empty value, a line without = or no line at all returns the default, unlike
// ReadString, which returns an empty value as empty.
TEST(IniFileRead, BooleansAreTrueExactlyWhenTheFirstCharacterIsOne) {
  // clang-format off
  const BoolCase cases[] = {
      {"ShowMousePointer=1", true, true},
      {"ShowMousePointer=10", true, true},
      {"ShowMousePointer=1abc", true, true},
      {"ShowMousePointer= 1 ", true, true},
      {"ShowMousePointer='1'", true, true},
      {"ShowMousePointer=0", false, false},
      {"ShowMousePointer=true", false, false},
      {"ShowMousePointer=TRUE", false, false},
      {"ShowMousePointer=-1", false, false},
      {"ShowMousePointer=01", false, false},
      {"ShowMousePointer=", true, false},
      {"ShowMousePointer=''", true, false},
      {"ShowMousePointer", true, false},
      {"", true, false},
  };
  // clang-format on
  for (const BoolCase& c : cases) {
    const IniFile ini = FromText("[Configuration]\r\n" + c.line + "\r\n");
    EXPECT_EQ(ini.ReadBool(kSection, "ShowMousePointer", true), c.when_default_true) << c.line;
    EXPECT_EQ(ini.ReadBool(kSection, "ShowMousePointer", false), c.when_default_false) << c.line;
  }
}

TEST(IniFileRead, ArbitraryBytesReadWithoutErrors) {
  // Truncated marks, odd UTF-16 lengths, unpaired surrogates, bad byte runs and stray NULs must
  // all parse without an exception and yield no usable Port or Title.
  const std::string inputs[] = {
      "",
      "\xEF\xBB\xBF",
      "\xFF\xFE",
      "\xFE\xFF",
      "\xFF\xFE\x41",
      "\xFE\xFF\xD8\x00",
      "\xFE\xFF\xDC\x00\xD8\x00",
      "[",
      "]",
      "[]",
      "=",
      "[Configuration]\r\n=\r\n==\r\n;\r\n[\r\n]",
      "[Configuration]\n\xC0\x80\xF5\xFF\xED\xA0\x80=\xF0\x9F\x98",
      "\0\0\0[Configuration]\0\r\nPort\0=\0$\0"s,
  };
  for (const std::string& bytes : inputs) {
    const IniFile ini = FromText(bytes);
    // Even if the last input's Port line matches, its value $ has no digits, so the default comes
    // back.
    EXPECT_EQ(ini.ReadInteger(kSection, "Port", 8080), 8080);
    EXPECT_EQ(ini.ReadString(kSection, "Title", "Class-1"), "Class-1");
  }
}

// ---------------------------------------------------------------- the file

class IniFileOnDisk : public ::testing::Test {
 protected:
  // dir_ is declared before path_, so it is built first; path_ is derived from it and would read
  // an unbuilt member if the order changed.
  TempDir dir_;
  const std::string path_ = dir_ / "mirvo.ini";
};

// Reading a missing file is not an error: every setting has its default and nothing is created.
// The two programs differ only in their default Title.
TEST_F(IniFileOnDisk, MissingFileGivesEveryDefaultAndIsNotCreated) {
  const IniFile ini(path_);
  const AppSettings app = ReadAppSettings(ini);
  EXPECT_EQ(app.Port, 8080);
  EXPECT_EQ(app.Speed, 1000);
  EXPECT_TRUE(app.ShowMousePointer);
  EXPECT_FALSE(app.GrayScale);
  EXPECT_FALSE(app.Screen12);
  EXPECT_FALSE(app.Automaticstart);
  EXPECT_EQ(app.Title, "Class[1]");
  const ServerSettings server = ReadServerSettings(ini);
  EXPECT_EQ(server.Port, 8080);
  EXPECT_EQ(server.Speed, 1000);
  EXPECT_EQ(server.Title, "Class-1");
  // With no file, later writes use UTF-8.
  EXPECT_EQ(ini.encoding(), TextEncoding::kUtf8);
  EXPECT_FALSE(std::filesystem::exists(FileSystemPath(path_)));
}

// Neither a missing folder nor a path through a regular file throws; both read as a missing file.
TEST_F(IniFileOnDisk, MissingFolderIsAMissingFile) {
  EXPECT_EQ(ReadServerSettings(IniFile(dir_ / "absent/mirvo.ini")).Port, 8080);
  WriteFile(dir_ / "file", "x");
  EXPECT_EQ(ReadServerSettings(IniFile(dir_ / "file/mirvo.ini")).Port, 8080);
}

// Both readers take the shared Port, Speed and Title from the same section of one file.
TEST_F(IniFileOnDisk, BothProgramsReadTheirKeysFromOneFile) {
  WriteFile(path_,
            "[Configuration]\r\nPort=9000\r\nSpeed=250\r\nShowMousePointer=0\r\nGrayScale=1\r\nScreen12=1\r\n"
            "Automaticstart=1\r\nTitle=Lab 3\r\n");
  const IniFile ini(path_);
  const AppSettings app = ReadAppSettings(ini);
  EXPECT_EQ(app.Port, 9000);
  EXPECT_EQ(app.Speed, 250);
  EXPECT_FALSE(app.ShowMousePointer);
  EXPECT_TRUE(app.GrayScale);
  EXPECT_TRUE(app.Screen12);
  EXPECT_TRUE(app.Automaticstart);
  EXPECT_EQ(app.Title, "Lab 3");
  const ServerSettings server = ReadServerSettings(ini);
  EXPECT_EQ(server.Port, 9000);
  EXPECT_EQ(server.Speed, 250);
  EXPECT_EQ(server.Title, "Lab 3");
}

// A directory in the file's place throws at construction, with the platform's reason from
// test::FolderReason.
TEST_F(IniFileOnDisk, FolderInPlaceOfTheFileIsAnOpenError) {
  std::filesystem::create_directory(FileSystemPath(path_));
  try {
    IniFile ini(path_);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to open file \"" + SystemPathText(path_) + "\": " + test::FolderReason());
  }
}

// Writing the defaults creates the file with one section and the keys in this order, each line
// ending in CRLF.
TEST_F(IniFileOnDisk, DefaultsIntoAFreshFolderGiveTheEightLineFile) {
  IniFile ini(path_);
  WriteAppSettings(ini, AppSettings{});
  EXPECT_EQ(ReadFile(path_),
            "[Configuration]\r\n"
            "Port=8080\r\n"
            "Speed=1000\r\n"
            "ShowMousePointer=1\r\n"
            "GrayScale=0\r\n"
            "Screen12=0\r\n"
            "Automaticstart=0\r\n"
            "Title=Class[1]\r\n");
  // Exactly one entry in the folder: no temporary is left beside the file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FileSystemPath(dir_.path())), {}), 1);
}

// Each Write call saves at once; the first also creates the section, and later keys are appended
// to it.
TEST_F(IniFileOnDisk, EveryWriteRewritesTheFileAtOnce) {
  IniFile ini(path_);
  ini.WriteInteger(kSection, "Port", -5);
  EXPECT_EQ(ReadFile(path_), "[Configuration]\r\nPort=-5\r\n");
  ini.WriteInteger(kSection, "Speed", INT_MIN);
  EXPECT_EQ(ReadFile(path_), "[Configuration]\r\nPort=-5\r\nSpeed=-2147483648\r\n");
  ini.WriteBool(kSection, "GrayScale", true);
  EXPECT_EQ(ReadFile(path_), "[Configuration]\r\nPort=-5\r\nSpeed=-2147483648\r\nGrayScale=1\r\n");
  // INT_MIN is written out in full and reads back through a fresh IniFile.
  EXPECT_EQ(IniFile(path_).ReadInteger(kSection, "Speed", 0), INT_MIN);
}

struct RewriteCase {
  // what names the case; every write goes to the Configuration section.
  const char* what;
  std::string before;  // file bytes before the write
  std::string key;
  std::string value;
  std::string after;  // file bytes after the write
};

// A rewrite normalises lines: blanks around = go, line ends become CRLF, and leading and trailing
// empty lines are dropped. Exactly one empty line then separates sections, and none follows stray
// lines before the first header. Names keep their stored case, a new key follows the last line of
// its section including comments, and a new section goes at the end.
TEST_F(IniFileOnDisk, RewriteKeepsEverythingElseInItsPlace) {
  // A UTF-8 mark is kept, and UTF-16 is rewritten in its own byte order with an unpaired surrogate
  // as U+FFFD. In the last case the dropped empty line would leave the file starting with FF FE,
  // which would read back as UTF-16, so a UTF-8 mark is put in front.
  const RewriteCase cases[] = {
      {"value replaced, comments and other sections kept, empty lines shrunk",
       "; top comment\r\n\r\n\r\n[Other]\r\n  a = 1  \r\n\r\n\r\n[Configuration]\r\n; about the port\r\n"
       "Port = 9000\r\nTitle=x\r\n\r\n[Last]\r\nz=1\r\n\r\n\r\n",
       "Port", "1",
       "; top comment\r\n[Other]\r\na=1\r\n\r\n[Configuration]\r\n; about the port\r\nPort=1\r\nTitle=x\r\n\r\n"
       "[Last]\r\nz=1\r\n"},
      {"stored letter case kept", "[configuration]\nPORT=5\n", "Port", "6", "[configuration]\r\nPORT=6\r\n"},
      {"first of two keys updated, the second left alone", "[Configuration]\r\nPort=1\r\nPort=2\r\n", "Port", "3",
       "[Configuration]\r\nPort=3\r\nPort=2\r\n"},
      {"first of two sections updated", "[Configuration]\r\nPort=1\r\n[Configuration]\r\nPort=2\r\n", "Port", "3",
       "[Configuration]\r\nPort=3\r\n\r\n[Configuration]\r\nPort=2\r\n"},
      {"new key at the end of its section", "[Configuration]\r\nPort=1\r\n; trailing comment\r\n[Other]\r\nb=2\r\n",
       "Title", "t", "[Configuration]\r\nPort=1\r\n; trailing comment\r\nTitle=t\r\n\r\n[Other]\r\nb=2\r\n"},
      {"new section at the end", "[Other]\r\nb=2\r\n", "Port", "1",
       "[Other]\r\nb=2\r\n\r\n[Configuration]\r\nPort=1\r\n"},
      {"lines without = and stray lines before the first header stay where they stand",
       "stray line\r\n; comment\r\n[Configuration]\r\nno equals here\r\nPort=1\r\n", "Port", "2",
       "stray line\r\n; comment\r\n[Configuration]\r\nno equals here\r\nPort=2\r\n"},
      {"header with a comment behind it stays a plain line", "[Configuration] ;c\r\nPort=1\r\n", "Port", "2",
       "[Configuration] ;c\r\nPort=1\r\n[Configuration]\r\nPort=2\r\n"},
      {"header with inner blanks is another section", "[ Configuration ]\r\nPort=1\r\n", "Port", "2",
       "[ Configuration ]\r\nPort=1\r\n\r\n[Configuration]\r\nPort=2\r\n"},
      {"title written with its blanks and quotes exactly", "", "Title", " 'a = b' ",
       "[Configuration]\r\nTitle= 'a = b' \r\n"},
      {"title holding ; and [", "[Configuration]\r\nTitle=old\r\n", "Title", ";[x]",
       "[Configuration]\r\nTitle=;[x]\r\n"},
      {"empty title", "[Configuration]\r\nTitle=old\r\n", "Title", "", "[Configuration]\r\nTitle=\r\n"},
      {"UTF-8 mark kept", "\xEF\xBB\xBF[Configuration]\nPort=1\n", "Port", "2",
       "\xEF\xBB\xBF[Configuration]\r\nPort=2\r\n"},
      {"UTF-16 LE kept", Utf16(u"; Zürich\n[Configuration]\nTitle=x\n", false), "Title", "€😀",
       Utf16(u"; Zürich\r\n[Configuration]\r\nTitle=€😀\r\n", false)},
      {"UTF-16 BE kept", Utf16(u"[Configuration]\nTitle=x\n", true), "Title", "ö",
       Utf16(u"[Configuration]\r\nTitle=ö\r\n", true)},
      {"an unpaired surrogate is written as U+FFFD", Utf16(u"[Configuration]\nA=\xDC00\n", false), "Title", "t",
       Utf16(u"[Configuration]\r\nA=\xFFFD\r\nTitle=t\r\n", false)},
      {"invalid UTF-8 in a UTF-8 file passes through", "[Configuration]\r\nA=\xFF\xC0\r\n", "Title", "\xFE",
       "[Configuration]\r\nA=\xFF\xC0\r\nTitle=\xFE\r\n"},
      {"a mark-like first line gets a UTF-8 mark so that it stays text", "\r\n\xFF\xFE[Configuration]\r\nPort=1\r\n",
       "Port", "2", "\xEF\xBB\xBF\xFF\xFE[Configuration]\r\nPort=1\r\n[Configuration]\r\nPort=2\r\n"},
  };
  for (const RewriteCase& c : cases) {
    // An empty before means no file at all, so the write must create it.
    if (c.before.empty()) {
      std::filesystem::remove(FileSystemPath(path_));
    } else {
      WriteFile(path_, c.before);
    }
    IniFile ini(path_);
    ini.WriteString(kSection, c.key, c.value);
    EXPECT_EQ(ReadFile(path_), c.after) << c.what;
    // What is held in memory matches what a fresh read of the file gives.
    const IniFile reread(path_);
    // Reading the same key and comparing encodings shows that the copy kept after the write equals
    // a fresh parse of the file.
    EXPECT_EQ(ini.ReadString(kSection, c.key, "<default>"), reread.ReadString(kSection, c.key, "<default>")) << c.what;
    EXPECT_EQ(ini.encoding(), reread.encoding()) << c.what;
  }
}

// The value is stored exactly as given, but reads strip its blanks and one pair of quotes.
TEST_F(IniFileOnDisk, WrittenValuesReadBackStrippedAndUnquoted) {
  IniFile ini(path_);
  ini.WriteString(kSection, "Title", "  Class 2  ");
  EXPECT_EQ(ini.ReadString(kSection, "Title", ""), "Class 2");
  ini.WriteString(kSection, "Title", "'Class 3'");
  EXPECT_EQ(ini.ReadString(kSection, "Title", ""), "Class 3");
  // A fresh IniFile reading the file agrees with the in-memory copy.
  EXPECT_EQ(IniFile(path_).ReadString(kSection, "Title", ""), "Class 3");
}

TEST_F(IniFileOnDisk, SavedControlValuesReadBackUnchanged) {
  // Every field is set away from its default, and the title holds =, ; and brackets that must
  // survive a write and a read.
  AppSettings saved;
  saved.Port = 1;
  saved.Speed = 100;
  saved.ShowMousePointer = false;
  saved.GrayScale = true;
  saved.Screen12 = true;
  saved.Automaticstart = true;
  saved.Title = "a=b;[c]";
  IniFile ini(path_);
  WriteAppSettings(ini, saved);
  const AppSettings read = ReadAppSettings(IniFile(path_));
  EXPECT_EQ(read.Port, 1);
  EXPECT_EQ(read.Speed, 100);
  EXPECT_FALSE(read.ShowMousePointer);
  EXPECT_TRUE(read.GrayScale);
  EXPECT_TRUE(read.Screen12);
  EXPECT_TRUE(read.Automaticstart);
  EXPECT_EQ(read.Title, "a=b;[c]");
}

#ifndef _WIN32  // a file size limit (on Windows: tests/windows/windows_files_test.cpp)
TEST_F(IniFileOnDisk, FailedWriteLeavesTheOldFileAndTheImageWhole) {
  const std::string old_content = "; keep me\r\n[Configuration]\r\nPort=9000\r\n";
  WriteFile(path_, old_content);
  IniFile ini(path_);
  // Tests run as root, so no permission stops the write; a file size limit
  // below the new file's size does, as a full disk would.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // The limit equals the old file's size, so the longer rewritten file cannot be written in full.
  small.rlim_cur = old_content.size();
  // With SIGXFSZ ignored, the oversized write fails with an error instead of killing the test; the
  // old handler is kept for restoring.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    ini.WriteString(kSection, "Title", "a title long enough to pass the limit");
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  // Limit and handler are restored before the checks, so ReadFile and later tests run
  // unrestricted.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  // The message names the target path, not a temporary, with the reason File too large.
  EXPECT_EQ(message, "Unable to create file \"" + SystemPathText(path_) + "\": File too large");
  EXPECT_EQ(ReadFile(path_), old_content);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(FileSystemPath(dir_.path())), {}), 1);
  // After the failed write the in-memory copy still has no Title.
  EXPECT_EQ(ini.ReadString(kSection, "Title", "<default>"), "<default>");
  // The next write starts again from the file as it stands.
  ini.WriteInteger(kSection, "Port", 1);
  // The result keeps the comment and holds no Title from the failed write.
  EXPECT_EQ(ReadFile(path_), "; keep me\r\n[Configuration]\r\nPort=1\r\n");
}
#endif

// Unlike reading, writing into a missing folder is an error: the create fails with the
// missing-folder reason.
TEST_F(IniFileOnDisk, WriteIntoAMissingFolderReportsTheCreateError) {
  const std::string path = dir_ / "absent/mirvo.ini";
  IniFile ini(path);
  try {
    ini.WriteInteger(kSection, "Port", 1);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Unable to create file \"" + SystemPathText(path) + "\": " + test::MissingFolderReason());
  }
}

// Each refused write would give a file that reads back differently: a line break anywhere, = in a
// name, blanks around a name, or a name starting with ; or [. For example, key [Title with value
// x] would write [Title=x], which reads as a header. The file must stay exactly as it was.
TEST_F(IniFileOnDisk, NamesAndValuesThatWouldNotReadBackAreRefusedBeforeWriting) {
  WriteFile(path_, "[Configuration]\r\nPort=1\r\n");
  IniFile ini(path_);
  const struct {
    std::string section, key, value;
    // clang-format off
  } refused[] = {
      {kSection, "Title", "two\r\nlines"},
      {kSection, "Title", "injected\n[Configuration]"},
      {kSection, "Title", "cr\ronly"},
      {"Config\nuration", "Title", "x"},
      {kSection, "Ti=tle", "x"},
      {kSection, " Title", "x"},
      {kSection, "Title\t", "x"},
      {kSection, ";Title", "x"},
      {kSection, "[Title", "x]"},
  };
  // clang-format on
  for (const auto& c : refused) {
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), std::runtime_error) << c.key << "=" << c.value;
  }
  EXPECT_EQ(ReadFile(path_), "[Configuration]\r\nPort=1\r\n");
}

// A UTF-16 file cannot hold invalid UTF-8, so such bytes in a value, section or key are refused
// and the file is left alone. A UTF-8 file stores the same bytes as they are.
TEST_F(IniFileOnDisk, InvalidUtf8IsRefusedOnlyForAUtf16File) {
  const std::string utf16 = Utf16(u"[Configuration]\r\nPort=1\r\n", false);
  WriteFile(path_, utf16);
  IniFile ini(path_);
  EXPECT_THROW(ini.WriteString(kSection, "Title", "a\xFF"), std::runtime_error);
  EXPECT_THROW(ini.WriteString("Config\xC0\x80", "Title", "a"), std::runtime_error);
  EXPECT_THROW(ini.WriteString(kSection, "Ti\xEDtle", "a"), std::runtime_error);
  EXPECT_EQ(ReadFile(path_), utf16);

  WriteFile(path_, "[Configuration]\r\nPort=1\r\n");
  IniFile utf8(path_);
  utf8.WriteString(kSection, "Title", "a\xFF");
  EXPECT_EQ(ReadFile(path_), "[Configuration]\r\nPort=1\r\nTitle=a\xFF\r\n");
}

}  // namespace
}  // namespace pelvar
