// The loader's choice of source, and the Null source it falls back to.
#include "app/capture/source_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "app/capture/capture.h"
#include "app/capture/null_source.h"
#include "app/capture/x11_source.h"
#include "tests/support/test_support.h"

namespace pelvar::capture {
namespace {

TEST(DesktopOfEnvironment, NamesTheXDisplayOfDisplay) {
  const char* saved = std::getenv("DISPLAY");
  const std::string kept = saved != nullptr ? saved : "";
  ::setenv("DISPLAY", ":42.0", 1);
  EXPECT_EQ(DesktopOfEnvironment().x11_display, ":42.0");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(DesktopOfEnvironment().x11_display, "");
  if (saved != nullptr) ::setenv("DISPLAY", kept.c_str(), 1);
}

TEST(LoadCaptureSource, TakesTheNamedXDisplayAndConnectsNothingYet) {
  const auto source = LoadCaptureSource({.x11_display = ":4242"});
  const auto* x11 = dynamic_cast<const X11Source*>(source.get());
  ASSERT_NE(x11, nullptr);
  EXPECT_EQ(x11->name(), ":4242");
  EXPECT_FALSE(x11->HoldsConnection());
}

TEST(LoadCaptureSource, WithoutADisplayFallsBackToTheNullSource) {
  const auto source = LoadCaptureSource({});
  const auto* null = dynamic_cast<const NullSource*>(source.get());
  ASSERT_NE(null, nullptr);
  EXPECT_EQ(null->reason(), kNoScreenReason);
}

TEST(NullSource, EveryCaptureFailsWithTheReasonAndWritesNothing) {
  test::TempDir dir;
  NullSource source("No screen here");
  for (const bool show_mouse : {false, true}) {
    try {
      CaptureScreen(source, dir / "desktop.jpg", show_mouse, false, false);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "No screen here");
    }
  }
  EXPECT_FALSE(source.ReadPointer().has_value());
  EXPECT_FALSE(test::IsRegularFile(dir / "desktop.jpg"));
}

}  // namespace
}  // namespace pelvar::capture
