/*
 * Tests FrameSignal, which keeps a one-line signal file naming the latest frame by identity, byte
 * length and CRC-32 with a beat count, and CaptureTick, which writes the frame JPEG and then that
 * signal. Parse checks every read of the file against the full line format, so a malformed line
 * fails the test instead of passing silently. The tests cover when an identity is kept or renewed:
 * the same bytes, restarts, a sequence wrap, a replaced or removed frame file, Withdraw and work
 * done in advance with FrameComing. They also check the deferred write after a failure and, on
 * Linux, the order in which the two files are renamed into place.
 */
#include "app/capture/frame_signal.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/capture.h"
#include "common/file_path.h"
#include "common/replace_file.h"
#ifdef __linux__
#include "common/unique_fd.h"
#endif
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Copies the characters of the text into bytes, the form in which FrameSignal takes a frame's
// content.
std::vector<unsigned char> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The signal file's line taken apart.
struct Signal {
  std::string identity;  // "-" when none is named
  std::string length;
  std::string crc;
  // Parsed as a number so that tests can check that the beat grows.
  std::uint64_t beat = 0;
};

// The regex must match the whole text, trailing CR LF included. On a mismatch the failure is
// recorded and an empty Signal (beat 0) is returned, so the test goes on.
Signal Parse(const std::string& text) {
  // Static, so the pattern is compiled only once.
  static const std::regex line(R"(pelvar-frame/1 ([0-9a-f]{16}-[0-9]+|-) ([0-9]+|-) ([0-9a-f]{8}|-) ([0-9]+)\r\n)");
  std::smatch match;
  if (!std::regex_match(text, match, line)) {
    ADD_FAILURE() << "not a signal: \"" << text << "\"";
    return {};
  }
  return {match[1], match[2], match[3], std::stoull(match[4])};
}

std::optional<FileIdentity> Identify(const std::string& path) { return IdentifyFile(path); }

// 0xCBF43926 for "123456789" is the standard CRC-32 check value.
TEST(Crc32, GivesTheCheckValuesOfZlib) {
  EXPECT_EQ(Crc32(Bytes("")), 0x00000000u);
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

// "first frame" is 11 bytes, hence the length "11". Text() must equal exactly what was written to
// the file.
TEST(FrameSignal, NamesTheFrameWithItsLengthAndChecksum) {
  TempDir dir;
  WriteFile(dir / "desktop.jpg", "first frame");
  FrameSignal signal(dir / "frame.txt");
  signal.FrameWritten(Bytes("first frame"), Identify(dir / "desktop.jpg"));
  const Signal written = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_EQ(written.identity, signal.Identity());
  EXPECT_EQ(written.length, "11");
  // Eight hex digits plus the terminator; "%08x" gives the zero-padded lowercase form that the
  // regex expects.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(Bytes("first frame")));
  EXPECT_EQ(written.crc, crc);
  EXPECT_EQ(ReadFile(dir / "frame.txt"), signal.Text());
}

// The identity follows the bytes, while the beat grows on every FrameWritten and KeepAlive. "slide
// 2" gives a new identity and its length of 7.
TEST(FrameSignal, KeepsTheIdentityForTheSameBytesAndBeatsOnEveryWrite) {
  TempDir dir;
  FrameSignal signal(dir / "frame.txt");
  signal.FrameWritten(Bytes("slide 1"), std::nullopt);
  const Signal first = Parse(ReadFile(dir / "frame.txt"));
  signal.FrameWritten(Bytes("slide 1"), std::nullopt);  // Start out of Pause writes the same frame again
  const Signal again = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_EQ(again.identity, first.identity) << "the same bytes: viewers need not download them again";
  EXPECT_GT(again.beat, first.beat);
  signal.KeepAlive(std::nullopt);
  const Signal beat = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_EQ(beat.identity, first.identity);
  EXPECT_GT(beat.beat, again.beat) << "a beat changes the file";
  signal.FrameWritten(Bytes("slide 2"), std::nullopt);
  const Signal second = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_NE(second.identity, first.identity);
  EXPECT_EQ(second.length, "7");
  EXPECT_NE(second.crc, first.crc);
}

TEST(FrameSignal, GivesNoIdentityTwiceAcrossRestarts) {
  // Each start of the app makes a new signal whose sequence starts again;
  // the first frames of two runs must still differ, whatever the bytes.
  TempDir dir;
  // insert().second is false when an identity is already in the set, which flags a repeat across
  // the 20 runs that share one folder and the same bytes.
  std::set<std::string> seen;
  for (int run = 0; run < 20; ++run) {
    FrameSignal signal(dir / "frame.txt");
    signal.FrameWritten(Bytes("the same picture"), std::nullopt);
    EXPECT_TRUE(seen.insert(signal.Identity()).second) << "run " << run << " repeated " << signal.Identity();
  }
}

TEST(FrameSignal, GivesNoIdentityTwiceWhenTheSequenceWraps) {
  TempDir dir;
  std::uint64_t draws = 0;
  // A source of runs that counts: a wrap that kept the run would repeat the
  // identities of the run's first frames.
  FrameSignal signal(
      dir / "frame.txt", [&] { return ++draws; }, std::numeric_limits<std::uint32_t>::max() - 2);
  std::set<std::string> seen;
  for (int frame = 0; frame < 8; ++frame) {
    signal.FrameWritten(Bytes("frame " + std::to_string(frame)), std::nullopt);
    EXPECT_TRUE(seen.insert(signal.Identity()).second) << signal.Identity();
  }
  // One draw for the first run and one at the wrap.
  EXPECT_EQ(draws, 2u) << "a new run drawn at the wrap";
  // The 16 hex digits are the second draw, and the number after the dash is the sequence within
  // that run.
  EXPECT_EQ(signal.Identity(), "0000000000000002-4");
}

// KeepAlive compares the frame file's current identity with the one given at FrameWritten. Once
// they differ, the signal names no frame and Identity() is empty.
TEST(FrameSignal, NamesNoFrameOnceSomeoneElseReplacedTheFrameFile) {
  TempDir dir;
  const std::string frame = dir / "desktop.jpg";
  WriteFile(frame, "the app's frame");
  FrameSignal signal(dir / "frame.txt");
  signal.FrameWritten(Bytes("the app's frame"), Identify(frame));
  signal.KeepAlive(Identify(frame));
  EXPECT_NE(Parse(ReadFile(dir / "frame.txt")).identity, "-") << "the frame file is still the app's";

  ReplaceFile(frame, "replaced by hand", Durability::kWritten);
  signal.KeepAlive(Identify(frame));
  EXPECT_EQ(Parse(ReadFile(dir / "frame.txt")).identity, "-");
  EXPECT_EQ(signal.Identity(), "");

  // Removed: the same.
  signal.FrameWritten(Bytes("the app's frame"), Identify(frame));
  std::filesystem::remove(FileSystemPath(frame));
  signal.KeepAlive(Identify(frame));
  EXPECT_EQ(Parse(ReadFile(dir / "frame.txt")).identity, "-");
}

// Withdraw writes "-" for both identity and length. The next frame gets a new identity even with
// the same bytes as before.
TEST(FrameSignal, WithdrawnNamesNoFrameAndTheNextFrameIsNew) {
  TempDir dir;
  FrameSignal signal(dir / "frame.txt");
  signal.FrameWritten(Bytes("last frame"), std::nullopt);
  const std::string before = signal.Identity();
  signal.Withdraw();  // the stop image comes next
  const Signal withdrawn = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_EQ(withdrawn.identity, "-");
  EXPECT_EQ(withdrawn.length, "-");
  signal.FrameWritten(Bytes("last frame"), std::nullopt);
  EXPECT_NE(signal.Identity(), before) << "what the file held in between is not known";
}

// FrameComing works out in advance whether the bytes match the named frame. A Withdraw in between
// must void that "same" result.
TEST(FrameSignal, WhatIsWorkedOutBeforeTheFrameIsWrittenHoldsOnlyWhileNothingElseWasNamed) {
  TempDir dir;
  FrameSignal signal(dir / "frame.txt");
  const std::vector<unsigned char> a = Bytes("frame a"), b = Bytes("frame bb");
  signal.FrameWritten(std::span<const unsigned char>(a), std::nullopt);
  const std::string named_a = signal.Identity();

  // Worked out before: the same text as without.
  const FrameSignal::Coming coming_b = signal.FrameComing(b);
  signal.FrameWritten(std::vector<unsigned char>(b), std::nullopt, coming_b);
  const Signal second = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_NE(second.identity, named_a);
  // "frame bb" is 8 bytes.
  EXPECT_EQ(second.length, "8");
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(b));
  EXPECT_EQ(second.crc, crc);

  // "The same bytes as named" worked out, then the signal withdrawn (the
  // stop image) before the frame came: a new identity all the same.
  const FrameSignal::Coming coming_again = signal.FrameComing(b);
  EXPECT_TRUE(coming_again.same);
  signal.Withdraw();
  signal.FrameWritten(std::vector<unsigned char>(b), std::nullopt, coming_again);
  EXPECT_NE(signal.Identity(), second.identity);
  EXPECT_NE(signal.Identity(), "");
}

// A directory at the signal's path makes the write fail. FrameWritten does not throw but leaves
// WritePending set, while Withdraw throws FileCreateError. Once the path is clear, the next write
// succeeds and clears the pending flag.
TEST(FrameSignal, ASignalThatCannotBeWrittenIsWrittenAtTheNextBeat) {
  TempDir dir;
  std::filesystem::create_directory(FileSystemPath(dir / "frame.txt"));  // in the way
  FrameSignal signal(dir / "frame.txt");
  EXPECT_NO_THROW(signal.FrameWritten(Bytes("frame"), std::nullopt));
  EXPECT_TRUE(signal.WritePending());
  EXPECT_THROW(signal.Withdraw(), FileCreateError);
  std::filesystem::remove(FileSystemPath(dir / "frame.txt"));
  signal.FrameWritten(Bytes("frame"), std::nullopt);
  EXPECT_FALSE(signal.WritePending());
  EXPECT_EQ(Parse(ReadFile(dir / "frame.txt")).identity, signal.Identity());
}

// A screen of one colour, which the test changes.
class PlainScreen : public ScreenSource {
 public:
  // A 64 x 48 frame at origin (0, 0), filled with 0 to start.
  PlainScreen() : frame_(64, 48) { Fill(0); }
  void Fill(std::uint8_t value) {
    const FrameView view = frame_.View();
    // fill_n covers only width × kBytesPerPixel bytes per row, so any stride padding is left as it
    // is.
    for (int y = 0; y < view.height; ++y) std::fill_n(view.Row(y), view.width * kBytesPerPixel, value);
  }
  GrabbedFrame Grab() override { return {frame_.View(), {0, 0}}; }

 private:
  Frame frame_;
};

// Never yields a pointer, so frames hold only the screen.
class NoPointer : public PointerSource {
 public:
  std::optional<Pointer> ReadPointer() override { return std::nullopt; }
};

// With StillFrameRule, an unchanged screen gives kKept and the signal file keeps the same beat. A
// changed screen gives kWritten with a new identity, and the length matches the new JPEG.
TEST(FrameSignal, ATickNamesTheFrameItWroteAndNothingWhenItKeepsTheFile) {
  TempDir dir;
  PlainScreen screen;
  NoPointer pointer;
  StillFrameRule rule;
  FrameSignal signal(dir / "frame.txt");
  ASSERT_EQ(CaptureTick(screen, pointer, rule, dir / "desktop.jpg", {}, &signal), TickResult::kWritten);
  const std::string jpeg = ReadFile(dir / "desktop.jpg");
  const Signal first = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_EQ(first.length, std::to_string(jpeg.size()));
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", Crc32(Bytes(jpeg)));
  EXPECT_EQ(first.crc, crc);

  // A still screen: nothing written, the signal left to its beat.
  ASSERT_EQ(CaptureTick(screen, pointer, rule, dir / "desktop.jpg", {}, &signal), TickResult::kKept);
  EXPECT_EQ(Parse(ReadFile(dir / "frame.txt")).beat, first.beat);

  screen.Fill(200);
  ASSERT_EQ(CaptureTick(screen, pointer, rule, dir / "desktop.jpg", {}, &signal), TickResult::kWritten);
  const Signal second = Parse(ReadFile(dir / "frame.txt"));
  EXPECT_NE(second.identity, first.identity);
  EXPECT_EQ(second.length, std::to_string(ReadFile(dir / "desktop.jpg").size()));
}

// Fill(90) changes the screen so the tick tries to write. The directory at desktop.jpg makes that
// write throw, and the signal file must stay byte for byte as it was.
TEST(FrameSignal, AFrameThatCannotBeWrittenIsNotNamed) {
  TempDir dir;
  PlainScreen screen;
  NoPointer pointer;
  StillFrameRule rule;
  FrameSignal signal(dir / "frame.txt");
  ASSERT_EQ(CaptureTick(screen, pointer, rule, dir / "desktop.jpg", {}, &signal), TickResult::kWritten);
  const std::string named = ReadFile(dir / "frame.txt");
  std::filesystem::remove(FileSystemPath(dir / "desktop.jpg"));
  std::filesystem::create_directory(FileSystemPath(dir / "desktop.jpg"));  // the frame cannot be written
  screen.Fill(90);
  EXPECT_THROW(CaptureTick(screen, pointer, rule, dir / "desktop.jpg", {}, &signal), FileCreateError);
  EXPECT_EQ(ReadFile(dir / "frame.txt"), named) << "the signal still names the frame before";
}

#ifdef __linux__
// The order in which files of `folder` got their new content (renamed into
// place or written), as inotify saw it.
class WriteOrder {
 public:
  // Non-blocking, so the read in Names returns -1 once the queue is empty. IN_MOVED_TO reports
  // only files renamed into the folder. A failure of either call throws.
  explicit WriteOrder(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.get() < 0 || inotify_add_watch(fd_.get(), folder.c_str(), IN_MOVED_TO) < 0) {
      throw std::runtime_error("inotify");
    }
  }
  // Drains every queued event into names, in order. Names beginning with '.' are skipped.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) return names;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && event->name[0] != '.') names.emplace_back(event->name);
        // Each record is the event header followed by len bytes of name, and the next record
        // starts right after them.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  UniqueFd fd_;
};

TEST(FrameSignal, TheFrameFileIsReplacedBeforeTheSignalNamesIt) {
  TempDir dir;
  PlainScreen screen;
  NoPointer pointer;
  StillFrameRule rule;
  FrameSignal signal(dir / "frame.txt");
  WriteOrder order(dir.path());
  for (const std::uint8_t value : {10, 120, 250}) {
    screen.Fill(value);
    ASSERT_EQ(CaptureTick(screen, pointer, rule, dir / "desktop.jpg", {}, &signal), TickResult::kWritten);
  }
  std::vector<std::string> names = order.Names();
  // O_TMPFILE files are named by linkat under a hidden name, then renamed:
  // only the renames onto the two names count here.
  std::erase_if(names, [](const std::string& name) { return name != "desktop.jpg" && name != "frame.txt"; });
  const std::vector<std::string> expected = {"desktop.jpg", "frame.txt", "desktop.jpg",
                                             "frame.txt",   "desktop.jpg", "frame.txt"};
  EXPECT_EQ(names, expected);
}
#endif

}  // namespace
}  // namespace pelvar::capture
