// The loader's choice of source, and the Null source it falls back to.
#include "app/capture/source_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/null_source.h"
#include "app/capture/portal/portal_screen.h"
#include "app/capture/x11/x11_source.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

// Sets environment variables for the life of the object (an empty value
// removes one), then puts back what was there.
class ScopedEnvironment {
 public:
  // For each name, what was there (or nullopt if unset) is saved before it is changed. Names in a
  // std::map are unique, so each one is saved once, with its value from before this object.
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
  }
  // Names that had a value get it back; names that were unset are removed again.
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Builds the Desktop the loader is given, with no environment involved.
Desktop MakeDesktop(std::string x11_display, bool wayland = false, std::string forced_source = {}) {
  Desktop desktop;
  desktop.x11_display = std::move(x11_display);
  desktop.wayland = wayland;
  desktop.forced_source = std::move(forced_source);
  return desktop;
}

// Shared by the tests that build portal sources. The session bus points at a path that does not
// exist.
const std::map<std::string, std::string> kNoBus = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};

TEST(DesktopOfEnvironment, ReadsTheDisplayTheSessionTypeAndTheForcedSource) {
  struct Case {
    std::map<std::string, std::string> env;
    Desktop desktop;
  };
  // Worked example: with DISPLAY ":0" and WAYLAND_DISPLAY "wayland-1", the display is kept and
  // wayland is still true. PELVAR_SCREEN_SOURCE is copied into forced_source as it stands.
  const Case cases[] = {
      {{{"DISPLAY", ":42.0"}}, MakeDesktop(":42.0", false, "")},
      {{}, MakeDesktop("")},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, MakeDesktop("", true, "")},
      {{{"XDG_SESSION_TYPE", "wayland"}}, MakeDesktop("", true, "")},
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, MakeDesktop(":0", false, "")},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-1"}}, MakeDesktop(":0", true, "")},
      {{{"PELVAR_SCREEN_SOURCE", "x11"}, {"WAYLAND_DISPLAY", "w"}}, MakeDesktop("", true, "x11")},
  };
  for (const Case& c : cases) {
    // Every variable read starts unset (empty means unset to ScopedEnvironment), so the host's own
    // session cannot leak into a case. The case's own values then override.
    std::map<std::string, std::string> env = {
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", ""}, {"PELVAR_SCREEN_SOURCE", ""}};
    for (const auto& [name, value] : c.env) env[name] = value;
    const ScopedEnvironment scoped(env);
    const Desktop desktop = DesktopOfEnvironment();
    // On a failure, prints the case's environment, so the failing row can be found.
    SCOPED_TRACE(testing::PrintToString(c.env));
    EXPECT_EQ(desktop.x11_display, c.desktop.x11_display);
    EXPECT_EQ(desktop.wayland, c.desktop.wayland);
    EXPECT_EQ(desktop.forced_source, c.desktop.forced_source);
  }
}

TEST(LoadCaptureSource, TakesTheNamedXDisplayAndConnectsNothingYet) {
  // Nothing listens at :4242. The test passes only because building the source opens no
  // connection.
  const auto source = LoadCaptureSource(MakeDesktop(":4242", false, ""));
  const auto* x11 = dynamic_cast<const X11Source*>(source.get());
  ASSERT_NE(x11, nullptr);
  EXPECT_EQ(x11->name(), ":4242");
  EXPECT_FALSE(x11->HoldsConnection());
  // An X source is sharing at once, without waiting on any answer.
  EXPECT_EQ(source->Status().state, SourceState::kSharing) << "the X display asks nobody";
}

TEST(LoadCaptureSource, WithoutADisplayFallsBackToTheNullSource) {
  const auto source = LoadCaptureSource(MakeDesktop(""));
  const auto* null = dynamic_cast<const NullSource*>(source.get());
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(null->reason(), kNoScreenReason);
}

// The kind of source for each desktop: a Wayland session never gets the X
// display (XWayland's grab is black), even where one is named; the variable
// forces either.
TEST(LoadCaptureSource, ChoosesThePortalInAWaylandSessionAndWhenForced) {
  // No session bus: a portal source made here fails at once, asking nobody.
  const ScopedEnvironment no_bus(kNoBus);
  enum Kind { kX11, kNull, kPortal };
  struct Case {
    Desktop desktop;
    Kind kind;
  };
  // Traces: {":7", wayland, "x11"} gives X11, because forcing wins over the session type. {"",
  // wayland, "x11"} gives Null, since even a forced X source needs a display. {":7", not wayland,
  // "portal"} gives the portal.
  const Case cases[] = {
      {MakeDesktop(":7", false, ""), kX11},        {MakeDesktop(":7", true, ""), kPortal},
      {MakeDesktop("", true, ""), kPortal},        {MakeDesktop(":7", true, "x11"), kX11},
      {MakeDesktop("", true, "x11"), kNull},       {MakeDesktop(":7", false, "portal"), kPortal},
      {MakeDesktop("", false, "portal"), kPortal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("display \"" + c.desktop.x11_display + "\", wayland " + std::to_string(c.desktop.wayland) +
                 ", forced \"" + c.desktop.forced_source + "\"");
    const auto source = LoadCaptureSource(c.desktop);
    // The portal is checked first, then X11. Anything else counts as the Null source.
    const Kind kind = dynamic_cast<const PortalScreen*>(source.get()) != nullptr ? kPortal
                      : dynamic_cast<const X11Source*>(source.get()) != nullptr  ? kX11
                                                                                 : kNull;
    EXPECT_EQ(kind, c.kind);
  }
}

TEST(LoadCaptureSource, APortalSourceTellsItsListenerAndStartsAsking) {
  const ScopedEnvironment no_bus(kNoBus);
  // The listener may report from elsewhere while WaitUntil polls heard, so every access goes
  // through the mutex.
  std::mutex mutex;
  std::vector<SourceState> heard;
  PortalRequest request;
  request.restore_token = "kept";
  const auto source = LoadCaptureSource(MakeDesktop("", true, ""), request, [&](const SourceStatus& status) {
    const std::lock_guard lock(mutex);
    heard.push_back(status.state);
  });
  EXPECT_TRUE(test::WaitUntil([&] {
    const std::lock_guard lock(mutex);
    return !heard.empty();
  }));
  const std::lock_guard lock(mutex);
  // Exactly one state is reported, kFailed, with nothing before it. Status() agrees with what the
  // listener heard.
  EXPECT_EQ(heard, std::vector<SourceState>{SourceState::kFailed}) << "without a bus it fails, and says so";
  EXPECT_EQ(source->Status().state, SourceState::kFailed);
}

TEST(LoadCaptureSource, AnUnknownForcedSourceIsRefusedByName) {
  try {
    // The message names both the variable and its value, and lists the accepted ones.
    LoadCaptureSource(MakeDesktop(":0", false, "wayland"));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()),
              "PELVAR_SCREEN_SOURCE=wayland names no screen source: use x11 or portal, or leave it unset");
  }
}

TEST(NullSource, EveryCaptureFailsWithTheReasonAndWritesNothing) {
  test::TempDir dir;
  NullSource source("No screen here");
  // The pointer setting does not matter: each capture throws the source's reason.
  for (const bool show_mouse : {false, true}) {
    try {
      CaptureScreen(source, dir / "desktop.jpg", show_mouse, false, false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "No screen here");
    }
  }
  // The Null source has no pointer to report, and no file may appear after a failed capture.
  EXPECT_FALSE(source.ReadPointer().has_value());
  EXPECT_FALSE(test::IsRegularFile(dir / "desktop.jpg"));
}

}  // namespace
}  // namespace pelvar::capture
