// The real mirvoapp on a headless GNOME desktop (Wayland): it asks the
// desktop's ScreenCast portal for the screen, the chooser is answered by a
// hand as a person answers it, and what viewers get is fetched from the real
// page server. The desktop's tray and notifications are played on its bus
// where a test needs them (desktop_tray.h): through them the test reads what
// the tray icon says and picks its menu's entries, as a panel does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "app/kill_task.h"
#include "tests/capture/jpeg_probe.h"
#include "tests/support/test_support.h"
#include "tests/wayland/desktop_tray.h"
#include "tests/wayland/gnome_desktop.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

const std::string kWaitingCaption = "Pelvar Screen Sharing - Waiting for permission to share the screen\u2026";
const std::string kStopCaption = "Pelvar Screen Sharing - [ Stop ]";
const std::regex kSharingCaption(R"(Pelvar Screen Sharing - \[ Start \]( - \d\d:\d\d)?)");

// Room for JPEG's rounding in colours compared after encoding.
constexpr int kJpegTolerance = 12;

class AppOnGnomeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = HeadlessGnomeMissing(); !missing.empty()) GTEST_SKIP() << missing;
    desktop_.emplace();
    window_.emplace(*desktop_);
    hand_.emplace(*desktop_);
  }

  void TearDown() override {
    app_.reset();
    app::KillTask(folder_ / "mirvoapp");
    app::KillTask(folder_ / "mirvoconsole");
  }

  // The environment of an app started in the desktop: its bus, Wayland
  // display and XDG folders; no X display unless given, and Qt's platform
  // left to the app.
  std::map<std::string, std::string> Env(const std::string& x_display = {}) const {
    auto env = desktop_->Env();
    env["DISPLAY"] = x_display;
    env["QT_QPA_PLATFORM"] = "";
    env["PELVAR_SCREEN_SOURCE"] = "";
    // In a sanitizer build, no leak report at the app's end: Qt's Wayland
    // client, its D-Bus module and a library unloaded before the report
    // leave objects of their own there. The app's own leaks are judged in
    // the X11 runs.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
  }

  // Starts this folder's mirvoapp with the settings `lines` (automatic start).
  void Launch(const std::string& lines, const std::string& x_display = {}) {
    folder_.WriteSettings("Speed=200\r\nAutomaticstart=1\r\n" + lines);
    app_.emplace(std::vector<std::string>{folder_ / "mirvoapp"}, Env(x_display));
  }

  // Ends the app as the session's end does; it must end with 0.
  void EndApp() {
    app_->Signal(SIGTERM);
    EXPECT_EQ(app_->WaitForExit(), 0) << app_->Stderr();
  }

  bool ServerAnswers() const {
    return WaitUntil([&] { return PortAnswers(folder_.port()); });
  }
  bool ServerGone() const {
    return WaitUntil([&] { return !PortAnswers(folder_.port()); });
  }

  // The frame as a viewer gets it from the page server; nothing when none
  // is served.
  std::optional<DecodedImage> ViewersFrame() const {
    const std::string response =
        HttpExchange(folder_.port(), "GET /desktop.jpg HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n");
    const auto body = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.1 200") || body == std::string::npos) return std::nullopt;
    try {
      return DecodeJpeg(response.substr(body + 4));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Waits for a frame of the whole screen that passes `wanted`; returns the
  // last frame served.
  std::optional<DecodedImage> ScreenFrame(const std::function<bool(const DecodedImage&)>& wanted,
                                          std::chrono::milliseconds deadline = 60s) const {
    std::optional<DecodedImage> frame;
    WaitUntil(
        [&] {
          frame = ViewersFrame();
          return frame && frame->width == window_->width() && frame->height == window_->height() && wanted(*frame);
        },
        deadline);
    return frame;
  }

  // Whether the quarters of the colour window are in their places (colour
  // frames), sampled away from the edges and the ticker square.
  bool ShowsTheQuarters(const DecodedImage& frame) const {
    if (frame.components != 3) return false;
    const int w = frame.width, h = frame.height;
    for (const auto& [x, y] : {std::pair{w / 4, h / 4},
                               {3 * w / 4, h / 4},
                               {w / 4, 3 * h / 4},
                               {3 * w / 4, 3 * h / 4},
                               {w / 2 - 40, h / 2 - 40},
                               {w / 2 + 20, h / 2 + 20}}) {
      const auto mean = frame.Mean(x, y, 20, 20);
      const ColourWindow::Colour expected = window_->At(x, y);
      if (!SameColour({static_cast<std::uint8_t>(mean[0]), static_cast<std::uint8_t>(mean[1]),
                       static_cast<std::uint8_t>(mean[2])},
                      expected, kJpegTolerance)) {
        return false;
      }
    }
    return true;
  }

  // The ToolTip of the app's tray icon (the caption) once it is `caption`.
  bool TrayShows(const DesktopTray& tray, const std::string& caption) const {
    // Right after a balloon the tooltip shows the balloon's title for its
    // 3 s; then the caption again.
    return WaitUntil([&] { return tray.ToolTip() == caption; });
  }
  bool TrayShowsSharing(const DesktopTray& tray) const {
    return WaitUntil([&] { return std::regex_match(tray.ToolTip(), kSharingCaption); });
  }

  // The desktop's chooser stays away for a while (a tenth of a second apart).
  bool NoChooserFor(std::chrono::milliseconds time) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      if (hand_->ChooserShown()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  std::string TokenFolder() const { return desktop_->folder() + "/state/pelvar-screen-sharing"; }

  std::optional<HeadlessGnome> desktop_;
  std::optional<ColourWindow> window_;
  std::optional<DesktopHand> hand_;
  AppFolder folder_{{"mirvoapp", "mirvoconsole"}, /*runtime_files=*/false};
  std::optional<ChildProcess> app_;
};

TEST_F(AppOnGnomeTest, SharesTheScreenOnceThePresenterAgrees) {
  DesktopTray tray(desktop_->Env().at("DBUS_SESSION_BUS_ADDRESS"));
  // An X display in the session, as XWayland gives one: its grab would show
  // black, so it must never be what is shared.
  Xvfb x_display(640, 480);
  Launch("ShowMousePointer=1\r\n", x_display.display());

  ASSERT_TRUE(WaitUntil([&] { return !tray.Items().empty(); })) << "the tray icon is put up\n" << app_->Stderr();
  EXPECT_TRUE(TrayShows(tray, kWaitingCaption)) << tray.ToolTip();
  ASSERT_TRUE(ServerAnswers()) << "the page server runs while the desktop asks";
  const auto waiting_frame = ViewersFrame();
  ASSERT_TRUE(waiting_frame);
  EXPECT_EQ(waiting_frame->width, 320) << "viewers keep the stop image";

  hand_->AnswerChooser(true);
  EXPECT_TRUE(TrayShowsSharing(tray)) << tray.ToolTip();
  const auto frame = ScreenFrame([&](const DecodedImage& f) { return ShowsTheQuarters(f); });
  ASSERT_TRUE(frame && ShowsTheQuarters(*frame)) << "the known colours in their places";

  // The pointer where the hand moved it, drawn into the frame (metadata).
  hand_->MovePointer(480, 270);
  const auto differs = [](const std::vector<int>& mean, ColourWindow::Colour colour) {
    return std::abs(mean[0] - colour.red) + std::abs(mean[1] - colour.green) + std::abs(mean[2] - colour.blue) > 60;
  };
  const auto pointed = ScreenFrame([&](const DecodedImage& f) {
    return differs(f.Mean(480, 270, 12, 12), window_->At(480, 270)) &&
           !differs(f.Mean(700, 400, 12, 12), window_->At(700, 400));
  });
  ASSERT_TRUE(pointed);
  EXPECT_TRUE(differs(pointed->Mean(480, 270, 12, 12), window_->At(480, 270))) << "the pointer shows at 480,270";
  EXPECT_FALSE(differs(pointed->Mean(700, 400, 12, 12), window_->At(700, 400))) << "and not elsewhere";

  // A native Wayland client, and the X display untouched.
  EXPECT_NE(ReadFile("/proc/" + std::to_string(app_->pid()) + "/maps").find("libqwayland"), std::string::npos);
  ChildProcess x_windows({"/usr/bin/xdotool", "search", "--name", "Pelvar"}, {{"DISPLAY", x_display.display()}});
  x_windows.WaitForExit();
  EXPECT_EQ(x_windows.Stdout(), "") << "no window on the X display";

  EndApp();
  EXPECT_TRUE(ServerGone());
}

TEST_F(AppOnGnomeTest, TheKeptPermissionSkipsTheChooserAtTheNextStartAndAfterARestart) {
  DesktopTray tray(desktop_->Env().at("DBUS_SESSION_BUS_ADDRESS"));
  Launch("ShowMousePointer=1\r\n");
  ASSERT_TRUE(TrayShows(tray, kWaitingCaption)) << tray.ToolTip() << "\n" << app_->Stderr();
  hand_->AnswerChooser(true);
  ASSERT_TRUE(TrayShowsSharing(tray)) << tray.ToolTip();

  // The token is kept in the user's state folder, private.
  const std::string token_file = TokenFolder() + "/restore-token";
  ASSERT_TRUE(WaitUntil([&] { return IsRegularFile(token_file); }));
  EXPECT_EQ(StatOf(TokenFolder()).st_mode & 07777, 0700u);
  EXPECT_EQ(StatOf(token_file).st_mode & 07777, 0600u);
  const std::string first_token = ReadFile(token_file);
  const ino_t first_file = StatOf(token_file).st_ino;
  EXPECT_EQ(ReadFile(folder_ / "mirvo.ini").find(first_token.substr(0, first_token.size() - 1)), std::string::npos)
      << "mirvo.ini stays as it is";

  // Stop, then Start from the tray's menu: no chooser this time.
  tray.PickMenuEntry("Stop");
  ASSERT_TRUE(TrayShows(tray, kStopCaption)) << tray.ToolTip();
  EXPECT_TRUE(ServerGone());
  tray.PickMenuEntry("Start");
  EXPECT_TRUE(TrayShowsSharing(tray)) << tray.ToolTip() << "\n" << app_->Stderr();
  EXPECT_TRUE(NoChooserFor(2s));
  EXPECT_TRUE(ScreenFrame([&](const DecodedImage& f) { return ShowsTheQuarters(f); }));
  // GNOME gives the same token again; it is stored all the same, the file
  // replaced whole.
  EXPECT_TRUE(WaitUntil([&] { return StatOf(token_file).st_ino != first_file; }))
      << "the token of the latest Start is stored";
  EXPECT_EQ(StatOf(token_file).st_mode & 07777, 0600u);

  // Exit from the tray's menu, then a new run: grey and the right half black,
  // still without a chooser.
  tray.PickMenuEntry("Exit");
  EXPECT_EQ(app_->WaitForExit(), 0);
  Launch("ShowMousePointer=0\r\nGrayScale=1\r\nScreen12=1\r\n");
  const auto grey = ScreenFrame([](const DecodedImage& f) { return f.components == 1; });
  ASSERT_TRUE(grey && grey->components == 1) << app_->Stderr();
  EXPECT_TRUE(NoChooserFor(2s));
  // The left quarters in grey, the right half black.
  const auto grey_of = [](ColourWindow::Colour c) { return (299 * c.red + 587 * c.green + 114 * c.blue) / 1000; };
  const int w = grey->width, h = grey->height;
  EXPECT_NEAR(grey->Mean(w / 4, h / 4, 20, 20)[0], grey_of(window_->At(w / 4, h / 4)), kJpegTolerance);
  EXPECT_NEAR(grey->Mean(w / 4, 3 * h / 4, 20, 20)[0], grey_of(window_->At(w / 4, 3 * h / 4)), kJpegTolerance);
  EXPECT_LE(grey->Mean(3 * w / 4, h / 4, 20, 20)[0], 4);
  EXPECT_LE(grey->Mean(w / 2 + 2, 3 * h / 4, 20, 20)[0], 4);
  EndApp();
}

TEST_F(AppOnGnomeTest, DecliningShowsAMessageStopsAndLeavesNothingRunning) {
  // No tray on this desktop, and no X display at all.
  Launch("");
  ASSERT_TRUE(ServerAnswers()) << app_->Stderr();
  hand_->AnswerChooser(false);
  EXPECT_TRUE(WaitUntil([&] { return app_->Stderr().find("The screen is not shared") != std::string::npos; }))
      << app_->Stderr();
  EXPECT_TRUE(ServerGone()) << "no page server keeps running";
  // The message box is on the screen (the window itself waits minimized,
  // there being no tray), and its OK button closes it.
  const auto box_shown = [&] {
    return FindChooser(hand_->Look([](const capture::FrameView&) { return true; }).View());
  };
  std::optional<Box> box;
  EXPECT_TRUE(WaitUntil([&] { return (box = box_shown()).has_value(); })) << "the message box shows";
  ASSERT_TRUE(box);
  hand_->Click(box->right - 54, box->bottom - 26);  // OK, at the bottom right (Qt's Fusion style)
  EXPECT_TRUE(WaitUntil([&] { return !box_shown(); })) << "OK closes it";
  EXPECT_TRUE(app_->Running()) << "the app waits at Stop";
  EXPECT_FALSE(fs::exists(TokenFolder() + "/restore-token"));
  EndApp();
}

TEST_F(AppOnGnomeTest, TheDesktopEndingTheStreamBringsTheAppToStop) {
  DesktopTray tray(desktop_->Env().at("DBUS_SESSION_BUS_ADDRESS"));
  Launch("");
  ASSERT_TRUE(TrayShows(tray, kWaitingCaption)) << tray.ToolTip() << "\n" << app_->Stderr();
  hand_->AnswerChooser(true);
  ASSERT_TRUE(ScreenFrame([&](const DecodedImage& f) { return ShowsTheQuarters(f); }));
  desktop_->EndProgram("xdg-desktop-portal-gnome");  // the desktop's side of the sharing ends
  EXPECT_TRUE(TrayShows(tray, kStopCaption)) << tray.ToolTip();
  EXPECT_TRUE(ServerGone()) << "as if the presenter had pressed Stop";
  EXPECT_TRUE(WaitUntil([&] {
    const auto shown = tray.Notifications();
    return !shown.empty() && shown.back().summary == "Server status" && shown.back().body.starts_with("Stop. The ");
  })) << "the balloon says why";
  EXPECT_TRUE(app_->Running());
  EndApp();
}

TEST_F(AppOnGnomeTest, PipeWireNotRunningIsExplainedAndSharingStops) {
  desktop_->EndProgram("pipewire");
  Launch("");
  EXPECT_TRUE(WaitUntil([&] {
    return app_->Stderr().find("The screen cannot be shared. PipeWire is not running") != std::string::npos;
  })) << app_->Stderr();
  EXPECT_TRUE(ServerGone());
  EXPECT_TRUE(app_->Running());
  EndApp();
}

}  // namespace
}  // namespace pelvar::test
