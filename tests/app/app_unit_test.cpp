// The plain routines of the capture app: elapsed time, process names,
// addresses, text files, start-up checks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/elapsed.h"
#include "app/kill_task.h"
#include "app/local_ip.h"
#include "app/startup_checks.h"
#include "app/text_file.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hours show from 3600 s on and wrap each day. 90000 s is 25 h, which shows as 01:00:00, and 86400
// s shows as 00:00:00. 2147483647 mod 86400 is 11647 s, which is 3 h 14 min 7 s.
TEST(FormatElapsedTest, Table) {
  struct Case {
    std::int32_t seconds;
    bool leading_zeros;
    const char* expected;
  };
  // Without leading zeros only the hour and minute fields lose their padding, so 3725 s gives
  // 1:2:05.
  const Case cases[] = {
      {0, true, "00:00"},        {5, true, "00:05"},
      {754, true, "12:34"},      {3599, true, "59:59"},
      {3600, true, "01:00:00"},  {3725, true, "01:02:05"},
      {86399, true, "23:59:59"}, {90000, true, "01:00:00"},
      {86400, true, "00:00:00"}, {5, false, "0:05"},
      {754, false, "12:34"},     {3725, false, "1:2:05"},
      {90000, false, "1:0:00"},  {2147483647, true, "03:14:07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatElapsed(c.seconds, c.leading_zeros), c.expected)
        << c.seconds << " seconds, leading zeros " << c.leading_zeros;
  }
}

// A negative count throws; it is never clamped to zero.
TEST(FormatElapsedTest, NegativeCountIsAnError) { EXPECT_THROW(FormatElapsed(-1, true), std::out_of_range); }

// The duration is rounded to whole milliseconds and then cut to whole seconds. 999.5 ms rounds to
// 1000 ms, which is 1 s, but 999.499 ms stays 999 ms, which is 0 s.
TEST(ElapsedSecondsTest, RoundsAtHalfAMillisecond) {
  EXPECT_EQ(ElapsedSeconds(0ms), 0);
  EXPECT_EQ(ElapsedSeconds(999ms), 0);
  EXPECT_EQ(ElapsedSeconds(999500us), 1);
  EXPECT_EQ(ElapsedSeconds(999499us), 0);
  EXPECT_EQ(ElapsedSeconds(61s + 200ms), 61);
  // The absolute value is used.
  EXPECT_EQ(ElapsedSeconds(-(2s)), 2) << "the distance counts, not its sign";
  // About 100 years is more than an int32 holds, so the result stops at 2147483647.
  EXPECT_EQ(ElapsedSeconds(std::chrono::hours(24 * 366 * 100)), 2147483647) << "saturates";
}

// A name without a slash is compared with the last path component, and one with a slash with the
// whole path. Both compare ASCII letters without case, and parts, prefixes and extensions do not
// match.
TEST(ExeNameMatchesTest, Table) {
  struct Case {
    const char* process_exe;
    const char* exe_name;
    bool matches;
  };
  const Case cases[] = {
      {"/opt/pelvar/mirvoconsole", "mirvoconsole", true},
      {"/opt/pelvar/mirvoconsole", "MIRVOCONSOLE", true},
      {"/opt/pelvar/MirvoConsole", "mirvoCONSOLE", true},
      {"/opt/pelvar/mirvoconsole", "/opt/pelvar/mirvoconsole", true},
      {"/opt/pelvar/mirvoconsole", "/OPT/Pelvar/MIRVOCONSOLE", true},
      {"/opt/pelvar/mirvoconsole", "/other/mirvoconsole", false},
      {"/opt/pelvar/mirvoconsole", "pelvar/mirvoconsole", false},
      {"/opt/pelvar/mirvoconsole", "mirvoconsole.exe", false},
      {"/opt/pelvar/mirvoconsole2", "mirvoconsole", false},
      {"/opt/pelvar/mirvoconsol", "mirvoconsole", false},
      {"/opt/pelvar/mirvoapp", "mirvoconsole", false},
      // Only ASCII letters fold: "é" and "É" stay different.
      {"/opt/caf\xC3\xA9", "CAF\xC3\x89", false},
      {"/opt/caf\xC3\xA9", "CAF\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExeNameMatches(c.process_exe, c.exe_name), c.matches) << c.process_exe << " vs " << c.exe_name;
  }
}

// Each lookup returns its field as set, so a case controls what every source yields.
class FakeAddresses : public AddressSource {
 public:
  std::vector<std::string> named;
  std::optional<std::string> routed;
  std::vector<std::string> up;
  std::vector<std::string> HostNameAddresses() const override { return named; }
  std::optional<std::string> DefaultRouteAddress() const override { return routed; }
  std::vector<std::string> UpInterfaceAddresses() const override { return up; }
};

TEST(ChooseLocalIPTest, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> named;
    std::optional<std::string> routed;
    std::vector<std::string> up;
    const char* expected;
  };
  const Case cases[] = {
      {"last address of the lookup", {"10.0.0.5", "192.168.1.20"}, "10.9.9.9", {"10.8.8.8"}, "192.168.1.20"},
      {"loopback at the end is passed over", {"192.168.1.20", "127.0.1.1"}, std::nullopt, {}, "192.168.1.20"},
      {"lookup gives loopback only: default route", {"127.0.1.1"}, "192.168.1.20", {"10.8.8.8"}, "192.168.1.20"},
      {"lookup fails: default route", {}, "172.16.0.3", {"10.8.8.8"}, "172.16.0.3"},
      {"no default route: an interface that is up", {"127.0.0.1"}, std::nullopt, {"10.8.8.8", "10.7.7.7"}, "10.8.8.8"},
      {"loopback interfaces never count", {}, "127.0.0.1", {"127.0.0.2"}, "0.0.0.0"},
      {"nothing at all", {}, std::nullopt, {}, "0.0.0.0"},
  };
  for (const auto& c : cases) {
    FakeAddresses source;
    source.named = c.named;
    source.routed = c.routed;
    source.up = c.up;
    EXPECT_EQ(ChooseLocalIP(source), c.expected) << c.what;
  }
}

TEST(ChooseLocalIPTest, SystemAnswerIsNeverLoopback) {
  const std::string address = GetLocalIP();
  EXPECT_FALSE(IsLoopback(address)) << address;
  EXPECT_EQ(address.find_first_not_of("0123456789."), std::string::npos) << address;
}

TEST(IsLoopbackTest, WholeBlock) {
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("127.0.1.1"));
  EXPECT_TRUE(IsLoopback("127.255.255.254"));
  EXPECT_FALSE(IsLoopback("128.0.0.1"));
  EXPECT_FALSE(IsLoopback("10.127.0.1"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("not an address"));
}

// The text is in /proc/net/route's form. Destination 00000000 is a default route, and flag bit 1
// means up, so 0003 counts and 0002 does not. The lowest Metric wins, so eth0 at 100 beats wlan0
// at 600 even though wlan0 comes first.
TEST(DefaultRouteInterfaceTest, LowestMetricDefaultRouteThatIsUp) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  EXPECT_EQ(DefaultRouteInterface(header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                           "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"),
            "eth0");
  EXPECT_EQ(DefaultRouteInterface(header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"),
            std::nullopt)
      << "no default route";
  EXPECT_EQ(DefaultRouteInterface(header + "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"),
            std::nullopt)
      << "a default route that is not up";
  // The header is skipped; a line that does not parse and empty input both give nothing.
  EXPECT_EQ(DefaultRouteInterface(header + "garbage line\n"), std::nullopt);
  EXPECT_EQ(DefaultRouteInterface(""), std::nullopt);
}

TEST(TextFileTest, LinesEndInCrLf) {
  // Every line ends in CRLF, including the last; no lines give an empty string.
  EXPECT_EQ(JoinLinesCrLf({}), "");
  EXPECT_EQ(JoinLinesCrLf({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

// CRLF, LF and CR each end a line. A final terminator adds no empty line, but "a\r\n\r\n" keeps
// one empty line between. A leading UTF-8 BOM is dropped, and other bytes pass through unchanged.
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

TEST(TextFileTest, WriteTextFileWritesOneLine) {
  test::TempDir dir;
  WriteTextFile(dir / "memo.txt", "Hello World!");
  EXPECT_EQ(test::ReadFile(dir / "memo.txt"), "Hello World!\r\n");
  // Empty text writes an empty file, not a lone CRLF, and reading it back gives no lines.
  WriteTextFile(dir / "memo.txt", "");
  EXPECT_EQ(test::ReadFile(dir / "memo.txt"), "");
  EXPECT_EQ(ReadTextLines(dir / "memo.txt"), std::vector<std::string>{});
}

TEST(TextFileTest, FailedWriteKeepsTheOldFile) {
  test::TempDir dir;
  EXPECT_THROW(
      {
        try {
          WriteTextFile(dir / "missing/memo.txt", "x");
        } catch (const std::runtime_error& error) {
          // The message quotes the full path and adds the system's error text.
          EXPECT_STREQ(
              error.what(),
              ("Unable to create file \"" + dir / "missing/memo.txt" + "\": No such file or directory").c_str());
          throw;
        }
      },
      std::runtime_error);
  fs::create_directory(dir / "memo.txt");  // in the way of the rename
  EXPECT_THROW(WriteTextLines(dir / "memo.txt", {"a"}), std::runtime_error);
  // The directory in the way is still there after the failed write.
  EXPECT_TRUE(fs::is_directory(dir / "memo.txt"));
  // A missing file throws rather than reading as empty.
  EXPECT_THROW(ReadTextLines(dir / "absent.txt"), std::runtime_error);
}

// Only the directory and the last extension are stripped, and a name that starts with a dot is
// kept whole.
TEST(TitleOfExecutableTest, Table) {
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/mirvoapp"), "mirvoapp");
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/mirvoapp.exe"), "mirvoapp");
  EXPECT_EQ(TitleOfExecutable("/opt/pel.var/mirvo.app.bin"), "mirvo.app");
  EXPECT_EQ(TitleOfExecutable("/opt/pelvar/.hidden"), ".hidden");
  EXPECT_EQ(TitleOfExecutable("mirvoapp"), "mirvoapp");
}

class StartUpProblemTest : public ::testing::Test {
 protected:
  // The trailing slash matters because the expected messages append "web/" and "mirvoconsole"
  // straight to this path.
  std::string app_dir() const { return dir_.path() + "/"; }
  test::TempDir dir_;
};

TEST_F(StartUpProblemTest, BothInPlace) {
  fs::create_directory(dir_ / "web");
  test::WriteFile(dir_ / "mirvoconsole", "");
  EXPECT_EQ(StartUpProblem(app_dir()), std::nullopt);
}

// With neither in place, the web folder's error is the one reported.
TEST_F(StartUpProblemTest, FolderIsCheckedFirst) {
  EXPECT_EQ(StartUpProblem(app_dir()), "ERROR: Cannot find directory \"" + app_dir() + "web/\".");
}

TEST_F(StartUpProblemTest, FileNamedWebIsNoFolder) {
  test::WriteFile(dir_ / "web", "");
  test::WriteFile(dir_ / "mirvoconsole", "");
  EXPECT_EQ(StartUpProblem(app_dir()), "ERROR: Cannot find directory \"" + app_dir() + "web/\".");
}

// A symlink to a directory counts as the web folder.
TEST_F(StartUpProblemTest, LinkToFolderCounts) {
  fs::create_directory(dir_ / "real-web");
  fs::create_directory_symlink(dir_ / "real-web", dir_ / "web");
  test::WriteFile(dir_ / "mirvoconsole", "");
  EXPECT_EQ(StartUpProblem(app_dir()), std::nullopt);
}

// mirvoconsole must be a file; a directory of that name gives the same message as a missing one.
TEST_F(StartUpProblemTest, ServerMissingOrAFolder) {
  fs::create_directory(dir_ / "web");
  const std::string expected = "ERROR: Cannot find file \"" + app_dir() + "mirvoconsole\".";
  EXPECT_EQ(StartUpProblem(app_dir()), expected);
  fs::create_directory(dir_ / "mirvoconsole");
  EXPECT_EQ(StartUpProblem(app_dir()), expected);
}

}  // namespace
}  // namespace pelvar::app
