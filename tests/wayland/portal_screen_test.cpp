// The ScreenCast portal source on its own, against a headless GNOME desktop
// (mutter, xdg-desktop-portal-gnome, PipeWire), answered by mutter's
// RemoteDesktop the way a person answers the chooser.
#include "app/capture/portal/portal_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/newest_picture.h"
#include "tests/wayland/gnome_desktop.h"

namespace pelvar::test {
namespace {

using capture::PortalRequest;
using capture::PortalScreen;
using capture::SourceState;
using capture::SourceStatus;

// The first picture's deadline is the app's 10 s on a desktop of its own;
// a test's desktop shares the machine with other work, so it gets a minute
// unless the deadline is what it tests.
PortalRequest Request(int interval_ms = 500, std::string token = {},
                      std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  PortalRequest request;
  request.interval_ms = interval_ms;
  request.restore_token = std::move(token);
  request.first_picture_deadline = deadline;
  return request;
}

bool Settled(const SourceStatus& status) {
  return status.has_picture || (status.state != SourceState::kAsking && status.state != SourceState::kSharing);
}

class PortalScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = HeadlessGnomeMissing(); !missing.empty()) GTEST_SKIP() << missing;
    desktop_.emplace();
    window_.emplace(*desktop_);
    hand_.emplace(*desktop_);
    desktop_->EnterThisProcess();
  }

  // A source whose chooser the presenter answered with Share, once its first
  // picture is in.
  std::unique_ptr<PortalScreen> Share(PortalRequest request = Request()) {
    auto source = std::make_unique<PortalScreen>(request);
    hand_->AnswerChooser(true);
    WaitForPicture(*source);
    return source;
  }

  void WaitForPicture(PortalScreen& source) {
    EXPECT_TRUE(WaitUntil([&] { return Settled(source.Status()); }, 60s))
        << "chooser shown: " << hand_->ChooserShown() << "\nmutter:\n"
        << desktop_->Log("mutter") << "\nthe bus and what it started:\n"
        << desktop_->Log("session");
    const SourceStatus status = source.Status();
    ASSERT_EQ(status.state, SourceState::kSharing) << status.reason;
    ASSERT_TRUE(status.has_picture);
  }

  std::optional<HeadlessGnome> desktop_;
  std::optional<ColourWindow> window_;
  std::optional<DesktopHand> hand_;
};

TEST_F(PortalScreenTest, KnownColoursInTheirPlaces) {
  const auto source = Share(Request(200));
  const SourceStatus status = source->Status();
  EXPECT_FALSE(status.restore_token.empty());
  EXPECT_EQ(source->pointer_mode(), capture::PortalPointer::kMetadata) << "GNOME offers the pointer as metadata";
  // Twice: the second grab comes with no new picture in between, and still
  // gets the whole picture.
  for (int tick = 0; tick < 2; ++tick) {
    const capture::GrabbedFrame grabbed = source->Grab();
    const capture::FrameView& frame = grabbed.pixels;
    ASSERT_EQ(frame.width, window_->width());
    ASSERT_EQ(frame.height, window_->height());
    const int w = frame.width, h = frame.height;
    const std::pair<int, int> places[] = {{w / 4, h / 4},
                                          {3 * w / 4, h / 4},
                                          {w / 4, 3 * h / 4},
                                          {3 * w / 4, 3 * h / 4},
                                          {w / 2 - 1, h / 2 - 1},
                                          {w / 2, h / 2 - 1},
                                          {w / 2 - 1, h / 2},
                                          {w / 2, h / 2},
                                          {w - 1, 0},
                                          {0, 0},
                                          {w - 1, h - 1},
                                          {100, h - 1}};
    for (const auto& [x, y] : places) {
      const auto seen = PixelAt(frame, x, y);
      const auto expected = window_->At(x, y);
      EXPECT_TRUE(SameColour(seen, expected))
          << "at " << x << "," << y << ": " << int(seen.red) << "," << int(seen.green) << "," << int(seen.blue);
    }
    capture::BlankRightHalf(frame);  // what a tick does to its frame
  }
}

TEST_F(PortalScreenTest, PointerWhereItWasMoved) {
  const auto source = Share();
  const std::pair<int, int> places[] = {{600, 300}, {1500, 900}, {1919, 1079}, {0, 0}};
  for (const auto& [x, y] : places) {
    hand_->MovePointer(x, y);
    std::optional<capture::Pointer> pointer;
    EXPECT_TRUE(WaitUntil([&] {
      pointer = source->ReadPointer();
      return pointer && pointer->position.x == x && pointer->position.y == y;
    })) << "pointer moved to "
        << x << "," << y;
    ASSERT_TRUE(pointer);
    const capture::CursorImage& image = pointer->image;
    ASSERT_GT(image.width, 0);
    ASSERT_GT(image.height, 0);
    EXPECT_GE(image.hot_x, 0);
    EXPECT_LT(image.hot_x, image.width);
    EXPECT_GE(image.hot_y, 0);
    EXPECT_LT(image.hot_y, image.height);

    // Drawn as on X11: the image's pixels land around the hot spot, clipped
    // at the edge, and nothing changes anywhere else.
    capture::Frame plain, drawn;
    const capture::FrameView grabbed = source->Grab().pixels;
    const auto copy = [&](capture::Frame& into) {
      capture::CopyPicture({grabbed.pixels, grabbed.stride * static_cast<std::size_t>(grabbed.height), 0,
                            grabbed.stride, grabbed.width, grabbed.height, capture::StreamPixels::kBGRx},
                           into);
    };
    copy(plain);
    copy(drawn);
    capture::DrawCursor(drawn.View(), image, pointer->position);
    int inside = 0, outside = 0;
    const int left = x - image.hot_x, top = y - image.hot_y;
    for (int py = 0; py < grabbed.height; ++py) {
      for (int px = 0; px < grabbed.width; ++px) {
        if (SameColour(PixelAt(plain.View(), px, py), PixelAt(drawn.View(), px, py))) continue;
        const bool in_image = px >= left && px < left + image.width && py >= top && py < top + image.height;
        ++(in_image ? inside : outside);
      }
    }
    EXPECT_GT(inside, 0) << "the pointer shows at " << x << "," << y;
    EXPECT_EQ(outside, 0);
  }
}

TEST_F(PortalScreenTest, TheRestoreTokenAvoidsTheChooser) {
  std::string token;
  {
    const auto first = Share();
    token = first->Status().restore_token;
  }
  ASSERT_FALSE(token.empty());
  // No one answers this time: only the token can make it start.
  PortalScreen second(Request(500, token));
  WaitForPicture(second);
  EXPECT_FALSE(hand_->ChooserShown());
  EXPECT_FALSE(second.Status().restore_token.empty()) << "each Start gives the token to keep";
}

TEST_F(PortalScreenTest, CancelIsARefusal) {
  PortalScreen source({});
  hand_->AnswerChooser(false);
  EXPECT_TRUE(WaitUntil([&] { return source.Status().state != SourceState::kAsking; }));
  EXPECT_EQ(source.Status().state, SourceState::kRefused);
  EXPECT_TRUE(source.Status().restore_token.empty());
  EXPECT_THROW(source.Grab(), capture::NoPictureYet);
}

// The portal's GNOME backend ends (mutter then ends the stream), or the
// portal itself leaves the bus: each on a desktop of its own.
class DesktopEndsTest : public PortalScreenTest, public testing::WithParamInterface<const char*> {};

TEST_P(DesktopEndsTest, TheEndIsReported) {
  const auto source = Share();
  desktop_->EndProgram(GetParam());
  EXPECT_TRUE(WaitUntil([&] { return source->Status().state != SourceState::kSharing; }));
  const SourceStatus status = source->Status();
  EXPECT_EQ(status.state, SourceState::kEnded);
  EXPECT_FALSE(status.reason.empty());
  EXPECT_NO_THROW(source->Grab()) << "the last picture stays until the owner lets the source go";
}

INSTANTIATE_TEST_SUITE_P(Programs, DesktopEndsTest, testing::Values("xdg-desktop-portal-gnome", "xdg-desktop-portal"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "xdg-desktop-portal" ? "Portal" : "GnomeBackend";
                         });

TEST_F(PortalScreenTest, NoPictureInTimeIsAFailure) {
  // A deadline no desktop can meet: the consent comes, the picture too late.
  PortalScreen source(Request(500, {}, std::chrono::milliseconds(1)));
  hand_->AnswerChooser(true);
  EXPECT_TRUE(WaitUntil([&] { return source.Status().state == SourceState::kFailed; }));
  EXPECT_EQ(source.Status().reason,
            "The desktop sent no picture of the screen within 0.001 s of the sharing starting.");
}

TEST_F(PortalScreenTest, PipeWireNotRunningIsSaidBeforeAsking) {
  desktop_->EndProgram("pipewire");
  PortalScreen source({});
  EXPECT_TRUE(WaitUntil([&] { return source.Status().state != SourceState::kAsking; }, 60s));
  EXPECT_EQ(source.Status().state, SourceState::kFailed);
  EXPECT_NE(source.Status().reason.find("PipeWire is not running"), std::string::npos) << source.Status().reason;
}

// The processes that carry `entry` (NAME=VALUE) in their environment, this
// one left out, as "pid (name)".
std::vector<std::string> ProcessesWithEnvironment(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::string environment;
    try {
      environment = ReadFile(process.path() / "environ");  // empty for a zombie
    } catch (const std::exception&) {
      continue;
    }
    if (("\0" + environment).find("\0" + entry + "\0") == std::string::npos) continue;
    std::error_code error;
    found.push_back(pid + " (" + std::filesystem::read_symlink(process.path() / "exe", error).string() + ")");
  }
  return found;
}

// A desktop whose mutter cannot start, after PipeWire and WirePlumber came
// up: the start fails, and nothing of it is left running.
TEST(HeadlessGnomeStart, AFailedStartLeavesNothingBehind) {
  if (const std::string missing = HeadlessGnomeMissing(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir programs;
  const std::string mutter = programs / "mutter";
  WriteFile(mutter, "#!/bin/sh\necho 'mutter: no GPU, no display: cannot start' >&2\nexit 1\n");
  std::filesystem::permissions(mutter, std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (programs.path() + ":" + old_path).c_str(), 1);
  // Every program of the desktop inherits this mark from the test.
  const std::string mark_value = "failed-start-" + std::to_string(::getpid());
  ::setenv("PELVAR_DESKTOP_MARK", mark_value.c_str(), 1);

  std::string error;
  try {
    HeadlessGnome desktop;
  } catch (const std::runtime_error& failure) {
    error = failure.what();
  }
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("PELVAR_DESKTOP_MARK");

  EXPECT_NE(error.find("the headless GNOME desktop did not start"), std::string::npos) << error;
  EXPECT_NE(error.find("mutter: no GPU, no display: cannot start"), std::string::npos) << "the log says why\n" << error;
  const std::vector<std::string> left = ProcessesWithEnvironment("PELVAR_DESKTOP_MARK=" + mark_value);
  EXPECT_TRUE(left.empty()) << "left running: " << testing::PrintToString(left);
}

// Failures that need no desktop: a bus without a portal, a portal without
// screen sharing, no bus at all, no PipeWire.
TEST(PortalScreenFailure, EachSaysWhatIsMissing) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon (package dbus-daemon)";
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);  // no PipeWire there
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");
  ::unsetenv("PIPEWIRE_REMOTE");
  struct Case {
    const char* what;
    bool bus;
    std::optional<bool> portal_with_screen_cast;
    const char* reason_starts;
  };
  const Case cases[] = {
      {"no session bus", false, std::nullopt, "Cannot connect to the D-Bus session bus: "},
      {"no portal", true, std::nullopt, "There is no desktop portal on the session bus: install xdg-desktop-portal"},
      {"no ScreenCast", true, false,
       "The desktop portal offers no screen sharing (no org.freedesktop.portal.ScreenCast interface): install"},
      {"no PipeWire", true, true, "PipeWire is not running ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<EmptyBus> bus;
    std::optional<FakePortal> portal;
    if (c.bus) {
      bus.emplace();
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
      if (c.portal_with_screen_cast) portal.emplace(bus->address(), *c.portal_with_screen_cast);
    } else {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + runtime / "no-bus").c_str(), 1);
    }
    PortalScreen source({});
    EXPECT_TRUE(WaitUntil([&] { return source.Status().state != SourceState::kAsking; }));
    const SourceStatus status = source.Status();
    EXPECT_EQ(status.state, SourceState::kFailed);
    EXPECT_EQ(status.reason.rfind(c.reason_starts, 0), 0u) << status.reason;
    EXPECT_THROW(source.Grab(), std::runtime_error);
  }
}

}  // namespace
}  // namespace pelvar::test
