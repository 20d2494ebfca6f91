/*
 * Tests StillFrameRule without a display. Plan takes a tick's screen change, settings, pointer and
 * file identity and answers write, keep or compare. Written records what a write used, and Forget
 * drops that record. Each case starts from a rule that has recorded Tick{}'s inputs and changes
 * one input at a time. A second group gives Written a true last argument and drives KeepPixels,
 * which compares a grab with the pixels it holds and keeps the new grab. The last tests make
 * IdentifyFile tell real files apart, including one overwritten in place.
 */
#include "app/capture/still_frame_rule.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_path.h"
#include "common/replace_file.h"
#ifndef _WIN32
#include "common/unique_fd.h"
#endif
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

// A 2×2 pointer with its hot spot at the top left corner. The four ARGB pixels give it a shape
// that the cases below alter.
Pointer ArrowAt(int x, int y) {
  Pointer pointer;
  pointer.position = {x, y};
  pointer.image.width = 2;
  pointer.image.height = 2;
  pointer.image.hot_x = 0;
  pointer.image.hot_y = 0;
  pointer.image.argb = {0xff000000u, 0xffffffffu, 0xffffffffu, 0u};
  return pointer;
}

// An arbitrary identity; the cases only change one field of it and compare.
const FileIdentity kFile{7, 1234, 50000, 1700000000, 123456789, 1700000001, 987654321};

// The inputs of one tick; each case below changes one of them.
struct Tick {
  // Defaults equal what AfterAWrite records, so an untouched Tick{} must be kept.
  ScreenChange screen = ScreenChange::kUnchanged;
  FrameSettings settings{true, false, false};
  std::optional<Pointer> pointer = ArrowAt(10, 20);
  std::optional<FileIdentity> file = kFile;
};

// A rule that remembers a write of Tick{}'s settings, pointer and file.
StillFrameRule AfterAWrite() {
  StillFrameRule rule;
  const Tick tick;
  // Forget then Written, the order every recording in this file uses.
  rule.Forget();
  // The last argument false keeps no pixels. With true, as in the pixel test, a tick whose change
  // is unknown plans kCompare instead.
  rule.Written(tick.settings, tick.pointer, *tick.file, false);
  return rule;
}

TickPlan PlanFor(const StillFrameRule& rule, const Tick& tick) {
  return rule.Plan(tick.screen, tick.settings, tick.pointer, tick.file);
}

TEST(StillFrameRuleTest, TheFirstTickWrites) {
  const StillFrameRule rule;
  // A rule that has recorded nothing writes, even when the screen reports no change.
  EXPECT_EQ(PlanFor(rule, Tick{}), TickPlan::kWrite);
}

TEST(StillFrameRuleTest, KeepsTheFileOnlyWhenNothingChangedSinceTheWrite) {
  const StillFrameRule rule = AfterAWrite();
  EXPECT_EQ(PlanFor(rule, Tick{}), TickPlan::kKeep);

  // Each entry alters one input of Tick{}, and every one must force a write. Hiding the pointer
  // changes the setting and drops the pointer together, as a real tick would.
  const std::vector<std::pair<std::string, std::function<void(Tick&)>>> changes = {
      {"the screen changed", [](Tick& t) { t.screen = ScreenChange::kChanged; }},
      {"grey switched on", [](Tick& t) { t.settings.grey = true; }},
      {"half switched on", [](Tick& t) { t.settings.half = true; }},
      {"pointer switched off", [](Tick& t) { t.settings.show_pointer = false, t.pointer.reset(); }},
      {"the pointer moved", [](Tick& t) { t.pointer->position.x += 1; }},
      {"the pointer moved down", [](Tick& t) { t.pointer->position.y -= 1; }},
      {"another hot spot", [](Tick& t) { t.pointer->image.hot_y = 1; }},
      {"another pointer image", [](Tick& t) { t.pointer->image.argb[3] = 0x80000000u; }},
      {"another pointer size", [](Tick& t) { t.pointer->image.width = 4, t.pointer->image.argb.resize(8); }},
      {"the pointer can no longer be read", [](Tick& t) { t.pointer.reset(); }},
      {"the file was deleted", [](Tick& t) { t.file.reset(); }},
      {"the file was replaced (another inode)", [](Tick& t) { t.file->inode += 1; }},
      {"the file is on another device", [](Tick& t) { t.file->device += 1; }},
      {"the file changed its size", [](Tick& t) { t.file->size -= 1; }},
      {"the file was written again (seconds)", [](Tick& t) { t.file->modified_seconds += 1; }},
      {"the file was written again (nanoseconds)", [](Tick& t) { t.file->modified_nanoseconds += 1; }},
      {"the file was rewritten, its time set back (seconds)", [](Tick& t) { t.file->changed_seconds += 1; }},
      {"the file was rewritten, its time set back (nanoseconds)", [](Tick& t) { t.file->changed_nanoseconds += 1; }},
  };
  for (const auto& [what, change] : changes) {
    // A fresh Tick for each change, so changes never pile up.
    Tick tick;
    change(tick);
    EXPECT_EQ(PlanFor(rule, tick), TickPlan::kWrite) << what;
  }
}

TEST(StillFrameRuleTest, APointerThatIsNotShownDoesNotCount) {
  StillFrameRule rule;
  const FrameSettings no_pointer{false, true, true};
  rule.Forget();
  // A hidden pointer recorded as nullopt matches a hidden one planned as nullopt.
  rule.Written(no_pointer, std::nullopt, kFile, false);
  EXPECT_EQ(rule.Plan(ScreenChange::kUnchanged, no_pointer, std::nullopt, kFile), TickPlan::kKeep);
}

TEST(StillFrameRuleTest, AfterForgetTheNextTickWrites) {
  // Start, a failed write, or a tick that began to write and stopped.
  StillFrameRule rule = AfterAWrite();
  rule.Forget();
  EXPECT_EQ(PlanFor(rule, Tick{}), TickPlan::kWrite);
}

// Pixels of a small grab inside a larger buffer (rows with spare bytes).
struct Grab {
  // The stride leaves three pixels' worth of spare bytes per row. For width 5 that is 32 bytes, of
  // which 20 hold pixels.
  Grab(int width, int height, std::uint8_t fill) : pixels(static_cast<std::size_t>(width + 3) * 4 * height, fill) {
    view = {pixels.data(), width, height, static_cast<std::size_t>(width + 3) * 4};
  }
  // Pairs the pixels with the origin of the display they came from.
  GrabbedFrame At(Point origin) { return {view, origin}; }
  std::vector<std::uint8_t> pixels;
  FrameView view;
};

TEST(StillFrameRuleTest, ASourceThatCannotTellComparesThePixelsOfTheLastWrite) {
  StillFrameRule rule;
  Grab written(5, 3, 0x40);
  // Before any grab has been kept, nothing can match.
  EXPECT_FALSE(rule.KeepPixels(written.At({100, 0}))) << "nothing kept before";
  const Tick tick{ScreenChange::kUnknown};
  rule.Forget();
  rule.Written(tick.settings, tick.pointer, *tick.file, true);
  EXPECT_EQ(PlanFor(rule, tick), TickPlan::kCompare);

  Grab same(5, 3, 0x40);
  // This byte is row padding past the fifth pixel. Only width × 4 bytes per row take part in the
  // comparison, so the grab still matches.
  same.pixels[same.view.stride - 1] = 0x41;  // right of the first row: no pixel
  EXPECT_TRUE(rule.KeepPixels(same.At({100, 0})));

  Grab one_pixel(5, 3, 0x40);
  one_pixel.view.Row(2)[4 * 4 + 1] = 0x41;  // the last pixel's green
  Grab narrower(4, 3, 0x40);
  Grab lower(5, 2, 0x40);
  // Each grab differs from the kept one in one way: a pixel, the origin's x or y, the width or the
  // height.
  const std::vector<std::pair<std::string, GrabbedFrame>> changes = {
      {"one pixel", one_pixel.At({100, 0})},
      {"the display moved", same.At({101, 0})},
      {"the display moved down", same.At({100, 1})},
      {"narrower", narrower.At({100, 0})},
      {"lower", lower.At({100, 0})},
  };
  // A mismatch returns false and keeps the new grab, so asking again with it matches, and going
  // back to the original mismatches.
  for (const auto& [what, grab] : changes) {
    EXPECT_FALSE(rule.KeepPixels(grab)) << what;
    EXPECT_TRUE(rule.KeepPixels(grab)) << what << ": kept for the next comparison";
    EXPECT_FALSE(rule.KeepPixels(same.At({100, 0}))) << what << ": and back";
  }
}

TEST(StillFrameRuleTest, WithoutKeptPixelsASourceThatCannotTellWrites) {
  const StillFrameRule rule = AfterAWrite();
  // With no pixels kept there is nothing to compare, so an unknown change means a write.
  EXPECT_EQ(PlanFor(rule, Tick{ScreenChange::kUnknown}), TickPlan::kWrite);
}

TEST(StillFrameRuleTest, AFileIsKnownByItsIdentity) {
  test::TempDir folder;
  const std::string name = folder / "desktop.jpg";
  EXPECT_FALSE(IdentifyFile(name)) << "no file yet";
  ReplaceFile(name, "first", Durability::kWritten);
  const std::optional<FileIdentity> first = IdentifyFile(name);
  ASSERT_TRUE(first);
  // Five bytes, the length of "first".
  EXPECT_EQ(first->size, 5);
  EXPECT_EQ(IdentifyFile(name), first) << "nothing happened to it";
  // Same size, different content, written as a new file: the identity must differ.
  ReplaceFile(name, "other", Durability::kWritten);  // same size, new file
  const std::optional<FileIdentity> second = IdentifyFile(name);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  std::filesystem::remove(FileSystemPath(name));
  EXPECT_FALSE(IdentifyFile(name));
}

#ifndef _WIN32  // on Windows: tests/capture/gdi/identify_file_test.cpp
// Another program overwrites the frame in place with a picture of the same
// size and sets its modification time back: the change time still tells.
TEST(StillFrameRuleTest, AnOverwriteInPlaceThatKeepsSizeAndTimeIsSeen) {
  test::TempDir folder;
  const std::string name = folder / "desktop.jpg";
  ReplaceFile(name, "ours!", Durability::kWritten);
  // The stat of the first write is kept for its timestamps.
  const struct stat written = test::StatOf(name);
  const std::optional<FileIdentity> before = IdentifyFile(name);
  ASSERT_TRUE(before);

  // File systems stamp changes with a clock that may tick only every few
  // milliseconds: wait until a change now gets a later stamp than the write.
  const std::string probe = folder / "probe";
  ASSERT_TRUE(test::WaitUntil([&] {
    test::WriteFile(probe, "x");
    const struct stat now = test::StatOf(probe);
    // Compares change times only; modification times are put back below.
    return now.st_ctim.tv_sec != written.st_ctim.tv_sec || now.st_ctim.tv_nsec != written.st_ctim.tv_nsec;
  }));

  {
    // Opens the existing file without truncating it. The same inode is overwritten in place.
    const UniqueFd file(::open(name.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file) << std::strerror(errno);
    ASSERT_EQ(::pwrite(file.get(), "them!", 5, 0), 5);
    // Restores the access and modification times of the first write. Setting times still moves the
    // change time on, which is what IdentifyFile must notice.
    const struct timespec times[2] = {written.st_atim, written.st_mtim};
    ASSERT_EQ(::futimens(file.get(), times), 0) << std::strerror(errno);
  }
  const std::optional<FileIdentity> after = IdentifyFile(name);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size, before->size) << "the same size";
  ASSERT_EQ(std::pair(after->modified_seconds, after->modified_nanoseconds),
            std::pair(before->modified_seconds, before->modified_nanoseconds))
      << "the same modification time";
  // Size and modification time both match, so only the change time can tell the two apart.
  EXPECT_NE(after, before) << "the overwrite is seen";
}

#endif

}  // namespace
}  // namespace pelvar::capture
