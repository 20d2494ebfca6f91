// What the X source tells about changes of the screen between grabs, against
// real Xvfb servers: with DAMAGE, and without it.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/x11/xcb_display.h"
#include "tests/capture/x_screen.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

using namespace std::chrono_literals;

// A plain client with one mapped window of its own on the screen.
class WindowClient {
 public:
  // The window lives on a connection of its own, apart from the source under test, so what it
  // draws reaches the screen as another client's drawing would.
  explicit WindowClient(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to " + display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    // The values follow the order of the mask bits, back pixel first and then override-redirect.
    // The override-redirect flag set to 1 keeps the window from being handled by any window
    // manager.
    const std::uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 50, 60, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    xcb_map_window(connection_, window_);
    // The window is mapped and on screen before the constructor returns.
    Sync();
  }
  ~WindowClient() { xcb_disconnect(connection_); }
  WindowClient(const WindowClient&) = delete;
  WindowClient& operator=(const WindowClient&) = delete;

  // Fills a small rectangle inside the window.
  void Draw(std::uint32_t pixel) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rectangle{10, 10, 20, 20};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &rectangle);
    Sync();
  }
  // GetInputFocus serves as a round trip: its reply comes only after the server has handled every
  // earlier request on this connection. The reply itself is unused and freed at once.
  void Sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
};

class ScreenChangeTest : public ::testing::Test {
 protected:
  // The server starts first, because both the drawing helper and the source under test connect to
  // its display name. Passing {"-extension", "DAMAGE"} starts a server without DAMAGE.
  void StartDisplay(const std::vector<std::string>& extra_args = {}) {
    xvfb_.emplace(320, 240, 24, extra_args);
    screen_.emplace(xvfb_->display());
    display_.emplace(xvfb_->display());
  }
  // A moment for anything in flight to reach the server and come back.
  void Settle() { std::this_thread::sleep_for(50ms); }

  // These are optionals so each test can choose server arguments before anything is built.
  // Destruction runs display_, then screen_, then xvfb_, so both clients go before their server
  // does.
  std::optional<test::Xvfb> xvfb_;
  std::optional<test::XScreen> screen_;
  std::optional<XcbDisplay> display_;
};

TEST_F(ScreenChangeTest, WithDamageAGrabIsNeededOnlyAfterSomethingWasDrawn) {
  StartDisplay();
  ASSERT_TRUE(display_->TellsChanges());
  // Before any grab there is nothing to compare against, so the answer is kChanged.
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kChanged) << "before the first grab";
  display_->Grab();
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnchanged);
  // Anything the grab itself set off on the server must not come back as a change.
  Settle();
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnchanged) << "still nothing drawn";

  screen_->Fill(10, 10, 5, 5, {200, 0, 0});
  screen_->Sync();
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kChanged) << "drawn on the root window";
  // Asking does not reset the answer; only a Grab does.
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kChanged) << "until the next grab";
  display_->Grab();
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnchanged);

  // Drawn after the question and before a grab: the grab holds it.
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnchanged);
  screen_->Fill(20, 20, 5, 5, {0, 200, 0});
  screen_->Sync();
  // The grab holds the fill drawn after the last question. Pixel (22,22) lies inside the 5×5
  // square at (20,20).
  const GrabbedFrame grabbed = display_->Grab();
  const std::uint8_t* pixel = grabbed.pixels.Row(22) + 22 * kBytesPerPixel;
  EXPECT_EQ(pixel[kGreen], 200);
  EXPECT_EQ(pixel[kRed], 0);
}

TEST_F(ScreenChangeTest, WithDamageWhatWindowsDrawCounts) {
  StartDisplay();
  WindowClient client(xvfb_->display());
  display_->Grab();
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnchanged);
  // 0x00ff00 is a raw pixel value on the 24-bit server, drawn into the window's rectangle at
  // (10,10).
  client.Draw(0x00ff00);
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kChanged) << "drawn in a window on the screen";
  display_->Grab();
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnchanged);
}

TEST_F(ScreenChangeTest, WithDamageTheGrabItselfAndThePointerChangeNothing) {
  StartDisplay();
  // A pointer query stays in flight across the Grab and across each question. Neither the query
  // nor its reply may be counted as a screen change.
  display_->RequestPointer();
  display_->Grab();
  display_->ReadPointer();
  for (int tick = 0; tick < 3; ++tick) {
    Settle();
    display_->RequestPointer();
    EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnchanged) << "tick " << tick;
    display_->ReadPointer();
  }
}

TEST_F(ScreenChangeTest, WithoutDamageTheSourceCannotTell) {
  // The server's "-extension DAMAGE" arguments switch the extension off, leaving the source no way
  // to learn of changes.
  StartDisplay({"-extension", "DAMAGE"});
  EXPECT_FALSE(display_->TellsChanges());
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnknown);
  display_->Grab();
  EXPECT_EQ(display_->ChangeSinceLastGrab(), ScreenChange::kUnknown);
}

}  // namespace
}  // namespace pelvar::capture
