// The GDI screen source under wine on a private X server: the Windows probe
// (gdi_probe.exe, from $PELVAR_WINE_TOOLS) grabs through GDI, and this Linux
// program compares with what the X server itself shows. Each test has its
// own Xvfb and a fresh wineserver on it, in the wine prefix $WINEPREFIX (the
// Windows build's tests give this program a fresh copy of their own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/capture/jpeg_probe.h"
#include "tests/capture/x_screen.h"
#include "tests/support/test_support.h"

namespace pelvar::test {
namespace {

// Wine's first start in a fresh prefix takes seconds even on an idle machine.
constexpr std::chrono::milliseconds kWineStart = 120s;

std::string ProbeExe() { return std::string(std::getenv("PELVAR_WINE_TOOLS")) + "/gdi_probe.exe"; }

// Ends the prefix's wineserver (and so wine's processes) and waits for it.
void EndWineServer() {
  ChildProcess kill({"/bin/sh", "-c", "wineserver -k; wineserver -w"});
  kill.WaitForExit(kWineStart);
}

// gdi_probe.exe under wine on `display`, taking commands through a FIFO.
class GdiProbe {
 public:
  GdiProbe(const std::string& display, const TempDir& dir) : fifo_(dir / "commands") {
    EndWineServer();  // a wineserver keeps the display it started on
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    process_.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec wine \"$0\" < \"$1\"", ProbeExe(), fifo_},
                     std::map<std::string, std::string>{{"DISPLAY", display}});
    // Opening for writing succeeds once the shell has opened the reading end.
    WaitUntil([&] {
      commands_ = UniqueFd(::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return commands_.valid() || !process_->Running();
    });
    if (!commands_.valid()) throw std::runtime_error("the probe did not start: " + process_->Stderr());
    ::fcntl(commands_.get(), F_SETFL, 0);
    if (NextLine(kWineStart) != "ready") throw std::runtime_error("the probe is not ready: " + process_->Stderr());
  }
  ~GdiProbe() {
    if (commands_.valid()) {
      Send("quit");
      commands_.reset();
    }
    process_->WaitForExit(kWineStart);
    EndWineServer();
  }
  GdiProbe(const GdiProbe&) = delete;
  GdiProbe& operator=(const GdiProbe&) = delete;

  // Sends `command` and returns its answer.
  std::string Ask(const std::string& command) {
    Send(command);
    return NextLine(kDeadline);
  }

 private:
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(commands_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("the probe takes no more commands");
    }
  }
  std::string NextLine(std::chrono::milliseconds deadline) {
    std::string line;
    WaitUntil(
        [&] {
          const std::string output = process_->Stdout();
          std::size_t start = 0;
          for (int skipped = 0; skipped < answered_; ++skipped) {
            start = output.find('\n', start);
            if (start == std::string::npos) return !process_->Running();
            ++start;
          }
          const std::size_t end = output.find('\n', start);
          if (end == std::string::npos) return !process_->Running();
          line = output.substr(start, end - start);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return true;
        },
        deadline);
    if (line.empty()) throw std::runtime_error("no answer from the probe: " + process_->Stderr());
    ++answered_;
    return line;
  }

  std::string fifo_;
  std::optional<ChildProcess> process_;
  UniqueFd commands_;
  int answered_ = 0;
};

// A Linux path as wine's programs name it.
std::string WindowsPath(const std::string& path) { return "Z:" + path; }

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

struct Grab {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  std::string bytes;  // 4 bytes a pixel: blue, green, red, unused

  std::uint32_t Rgb(int column, int row) const {
    const auto* pixel =
        reinterpret_cast<const std::uint8_t*>(bytes.data()) + (static_cast<std::size_t>(row) * width + column) * 4;
    return static_cast<std::uint32_t>(pixel[2]) << 16 | static_cast<std::uint32_t>(pixel[1]) << 8 | pixel[0];
  }
};

Grab GrabThrough(GdiProbe& probe, const TempDir& dir) {
  const std::string file = dir / "grab.raw";
  const std::vector<std::string> answer = Words(probe.Ask("grab " + WindowsPath(file)));
  if (answer.size() != 5 || answer[0] != "grabbed") throw std::runtime_error("the grab failed: " + answer.at(0));
  Grab grab{std::stoi(answer[1]), std::stoi(answer[2]), std::stoi(answer[3]), std::stoi(answer[4]), ReadFile(file)};
  if (grab.bytes.size() != static_cast<std::size_t>(grab.width) * grab.height * 4) {
    throw std::runtime_error("the grab's file has " + std::to_string(grab.bytes.size()) + " bytes");
  }
  return grab;
}

// A picture in which neighbouring pixels differ in every channel, so that a
// shift, a flip or swapped channels cannot go unseen.
std::vector<std::uint8_t> Pattern(int width, int height) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      rgb.push_back(static_cast<std::uint8_t>(x * 3 + y));
      rgb.push_back(static_cast<std::uint8_t>(y * 5 + x * 7));
      rgb.push_back(static_cast<std::uint8_t>(x ^ y * 11));
    }
  }
  return rgb;
}

std::uint32_t PatternAt(const std::vector<std::uint8_t>& rgb, int width, int x, int y) {
  const std::uint8_t* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  return static_cast<std::uint32_t>(pixel[0]) << 16 | static_cast<std::uint32_t>(pixel[1]) << 8 | pixel[2];
}

// Counts the pixels where the grab differs from the server's picture and
// names the first few.
int Differences(const Grab& grab, const std::vector<std::uint32_t>& screen, int width, int height) {
  int differences = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t expected = screen[static_cast<std::size_t>(y) * width + x];
      if (grab.Rgb(x, y) != expected && ++differences <= 5) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << std::hex << grab.Rgb(x, y) << " instead of "
                      << expected;
      }
    }
  }
  return differences;
}

class GdiWineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PELVAR_WINE_TOOLS") == nullptr || std::getenv("WINEPREFIX") == nullptr) {
      GTEST_SKIP() << "runs from the Windows build's tests (PELVAR_WINE_TOOLS and WINEPREFIX not set)";
    }
  }
  TempDir dir_;
};

struct ScreenCase {
  const char* name;
  int width;
  int height;
  bool window_on_top;  // another program's window over the pattern
};

void PrintTo(const ScreenCase& screen_case, std::ostream* out) { *out << screen_case.name; }

class GdiGrabTest : public GdiWineTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(GdiGrabTest, TheGrabIsPixelIdenticalToTheXServersPicture) {
  const ScreenCase& screen_case = GetParam();
  const int width = screen_case.width, height = screen_case.height;
  Xvfb xvfb(width, height);
  XScreen screen(xvfb.display());
  GdiProbe probe(xvfb.display(), dir_);

  const std::vector<std::uint8_t> pattern = Pattern(width, height);
  screen.PutRgb(0, 0, width, height, pattern);
  constexpr int kLeft = 50, kTop = 40, kWidth = 200, kHeight = 100;
  if (screen_case.window_on_top) screen.ShowWindow(kLeft, kTop, kWidth, kHeight, {250, 120, 10});
  screen.Sync();
  const std::vector<std::uint32_t> shown = screen.ReadScreen();
  // What the server shows is what was put there, so the comparison below is
  // one of known, varied pixels.
  const auto in_window = [&](int x, int y) {
    return screen_case.window_on_top && x >= kLeft && x < kLeft + kWidth && y >= kTop && y < kTop + kHeight;
  };
  for (const auto& [x, y] : {std::pair{0, 0}, {width - 1, height - 1}, {kLeft + 1, kTop + 1}, {width / 2, 7}}) {
    ASSERT_EQ(shown[static_cast<std::size_t>(y) * width + x],
              in_window(x, y) ? 0xFA780Au : PatternAt(pattern, width, x, y))
        << "(" << x << ", " << y << ")";
  }

  const Grab grab = GrabThrough(probe, dir_);
  ASSERT_EQ(grab.width, width);
  ASSERT_EQ(grab.height, height);
  EXPECT_EQ(grab.x, 0);
  EXPECT_EQ(grab.y, 0);
  EXPECT_EQ(Differences(grab, shown, width, height), 0);
}

INSTANTIATE_TEST_SUITE_P(Screens, GdiGrabTest,
                         ::testing::Values(ScreenCase{"Plain", 640, 480, false},
                                           ScreenCase{"OddSize", 1023, 767, false},
                                           ScreenCase{"WindowOnTop", 640, 480, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GdiWineTest, AGrabAfterTheReleaseSeesTheScreenOfThatMoment) {
  Xvfb xvfb(320, 240);
  XScreen screen(xvfb.display());
  GdiProbe probe(xvfb.display(), dir_);
  screen.Fill(0, 0, 320, 240, {255, 0, 0});
  screen.Sync();
  EXPECT_EQ(GrabThrough(probe, dir_).Rgb(100, 100), 0xFF0000u);
  EXPECT_EQ(probe.Ask("release"), "released 0");
  screen.Fill(0, 0, 320, 240, {0, 0, 255});
  screen.Sync();
  const Grab grab = GrabThrough(probe, dir_);
  EXPECT_EQ(grab.Rgb(0, 0), 0x0000FFu);
  EXPECT_EQ(grab.Rgb(319, 239), 0x0000FFu);
}

// Over windows that are not wine's, wine shows the pointer without giving a
// cursor handle: the source then gives the standard arrow, at the pointer.
TEST_F(GdiWineTest, ThePointerIsTheArrowWhereThePointerIs) {
  Xvfb xvfb(640, 480);
  XScreen screen(xvfb.display());
  GdiProbe probe(xvfb.display(), dir_);
  const std::string image_file = dir_ / "pointer.raw";
  for (const auto& [x, y] : {std::pair{300, 200}, {12, 400}}) {
    screen.WarpPointer(x, y);
    screen.Sync();
    // Wine learns of the move from the X server's events.
    std::vector<std::string> answer;
    EXPECT_TRUE(WaitUntil([&] {
      answer = Words(probe.Ask("pointer " + WindowsPath(image_file)));
      return answer.size() == 7 && answer[1] == std::to_string(x) && answer[2] == std::to_string(y);
    })) << "the last answer: "
        << answer.at(0) << " " << (answer.size() > 2 ? answer[1] + " " + answer[2] : "");
    ASSERT_EQ(answer.size(), 7u);
    const int width = std::stoi(answer[3]), height = std::stoi(answer[4]);
    const int hot_x = std::stoi(answer[5]), hot_y = std::stoi(answer[6]);
    ASSERT_GT(width, 0) << "a pointer is shown";
    ASSERT_GT(height, 0);
    const std::string bytes = ReadFile(image_file);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(width) * height * 4);
    std::vector<std::uint32_t> argb(static_cast<std::size_t>(width) * height);
    std::memcpy(argb.data(), bytes.data(), bytes.size());
    // The arrow: its tip at the top left is drawn, the top right is clear,
    // and most of the square is clear around the arrow's shape.
    EXPECT_LT(hot_x, width / 4);
    EXPECT_LT(hot_y, height / 4);
    EXPECT_GT(argb[static_cast<std::size_t>(hot_y) * width + hot_x] >> 24, 0x80u);
    EXPECT_EQ(argb[static_cast<std::size_t>(width) - 1], 0u);
    int clear = 0;
    for (const std::uint32_t pixel : argb) clear += pixel == 0;
    EXPECT_GT(clear, width * height / 2);
  }
}

// Whether two colours lie within the few steps by which JPEG moves a flat area.
bool Near(const std::vector<int>& actual, const std::vector<int>& expected, int steps = 3) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (std::abs(actual[i] - expected[i]) > steps) return false;
  }
  return true;
}

std::string Colour(const std::vector<int>& components) {
  std::string text;
  for (const int component : components) text += std::to_string(component) + " ";
  return text;
}

// GDI tells nothing of changes: the tick grabs and compares, writes a still
// screen once, and a change at the next tick.
TEST_F(GdiWineTest, AStillScreenIsWrittenOnceAndAChangeAtTheNextTick) {
  Xvfb xvfb(320, 240);
  XScreen screen(xvfb.display());
  GdiProbe probe(xvfb.display(), dir_);
  const std::string frame = dir_ / "desktop.jpg";
  const std::string tick = "tick " + WindowsPath(frame) + " 0";
  screen.Fill(0, 0, 320, 240, {255, 0, 0});
  screen.Sync();

  ASSERT_EQ(probe.Ask(tick), "tick written");
  const struct stat written = StatOf(frame);
  EXPECT_TRUE(Near(DecodeJpeg(ReadFile(frame)).Mean(0, 0, 320, 240), {255, 0, 0}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(probe.Ask(tick), "tick kept");
  const struct stat kept = StatOf(frame);
  EXPECT_EQ(kept.st_ino, written.st_ino) << "the file was not replaced";
  EXPECT_EQ(kept.st_mtim.tv_nsec, written.st_mtim.tv_nsec);

  screen.Fill(0, 0, 320, 240, {0, 0, 255});
  screen.Sync();
  EXPECT_EQ(probe.Ask(tick), "tick written");
  EXPECT_NE(StatOf(frame).st_ino, written.st_ino) << "replaced whole";
  EXPECT_TRUE(Near(DecodeJpeg(ReadFile(frame)).Mean(0, 0, 320, 240), {0, 0, 255}));
  EXPECT_EQ(probe.Ask(tick), "tick kept");
}

// The arrow lands in the frame with its tip on the pointer: the area below
// and right of the tip is drawn on, the rest of the grey screen is not.
TEST_F(GdiWineTest, TheFrameShowsThePointerAtItsPlace) {
  Xvfb xvfb(320, 240);
  XScreen screen(xvfb.display());
  GdiProbe probe(xvfb.display(), dir_);
  screen.Fill(0, 0, 320, 240, {128, 128, 128});
  screen.WarpPointer(100, 80);
  screen.Sync();
  std::vector<std::string> answer;
  ASSERT_TRUE(WaitUntil([&] {
    answer = Words(probe.Ask("pointer " + WindowsPath(dir_ / "pointer.raw")));
    return answer.size() == 7 && answer[1] == "100" && answer[2] == "80";
  }));
  const int width = std::stoi(answer[3]), height = std::stoi(answer[4]);
  const int hot_x = std::stoi(answer[5]), hot_y = std::stoi(answer[6]);
  ASSERT_GT(width, 0);

  const std::string frame = dir_ / "desktop.jpg";
  ASSERT_EQ(probe.Ask("tick " + WindowsPath(frame) + " 1"), "tick written");
  const DecodedImage image = DecodeJpeg(ReadFile(frame));
  // Just right of the tip, inside the arrow's first rows.
  int drawn = 0;
  for (int y = 80; y < 80 + height / 3; ++y) {
    for (int x = 100; x < 100 + width / 6; ++x) drawn += std::abs(image.At(x, y, 1) - 128) > 40;
  }
  EXPECT_GT(drawn, 0) << "the arrow is drawn from the pointer's place";
  // Away from the arrow's square (JPEG blurs its edges by a few pixels).
  const int left = 100 - hot_x, top = 80 - hot_y;
  for (const auto& [x, y, w, h] : {std::tuple{0, 0, left - 8, 240},
                                   {0, 0, 320, top - 8},
                                   {left + width + 8, 0, 320 - (left + width + 8), 240},
                                   {0, top + height + 8, 320, 240 - (top + height + 8)}}) {
    EXPECT_TRUE(Near(image.Mean(x, y, w, h), {128, 128, 128}, 2))
        << Colour(image.Mean(x, y, w, h)) << "at " << x << ", " << y;
  }
  EXPECT_EQ(probe.Ask("tick " + WindowsPath(frame) + " 1"), "tick kept") << "the pointer did not move";
}

}  // namespace
}  // namespace pelvar::test
