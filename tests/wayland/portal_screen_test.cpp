#include "app/capture/portal_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/wayland/gnome_desktop.h"

namespace pelvar::test {
namespace {

using capture::PortalScreen;
using capture::PortalState;

void WritePpm(const capture::FrameView& frame, const std::string& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << frame.width << " " << frame.height << "\n255\n";
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const auto c = PixelAt(frame, x, y);
      out.put(static_cast<char>(c.red)).put(static_cast<char>(c.green)).put(static_cast<char>(c.blue));
    }
  }
}

TEST(PortalExplore, Chooser) {
  HeadlessGnome desktop;
  ColourWindow window(desktop);
  DesktopHand hand(desktop);
  desktop.EnterThisProcess();
  PortalScreen source({}, [](const capture::PortalStatus& s) {
    std::printf("listener: state %d reason %s\n", (int)s.state, s.reason.c_str());
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  WritePpm(hand.Look([](const capture::FrameView&) { return true; }).View(), "/tmp/x/a.ppm");
  hand.Click(800, 566);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  WritePpm(hand.Look([](const capture::FrameView&) { return true; }).View(), "/tmp/x/b.ppm");
  hand.Click(1172, 412);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  WritePpm(hand.Look([](const capture::FrameView&) { return true; }).View(), "/tmp/x/c.ppm");
  const bool sharing = WaitUntil([&] {
    return source.Status().has_picture ||
           (source.Status().state != PortalState::kAsking && source.Status().state != PortalState::kSharing);
  });
  const auto status = source.Status();
  std::printf("sharing %d state %d reason %s token %s pointer %d\n", sharing, static_cast<int>(status.state),
              status.reason.c_str(), status.restore_token.c_str(), (int)status.pointer);
  auto grabbed = source.Grab();
  WritePpm(grabbed.pixels, "/tmp/x/shared.ppm");
  hand.MovePointer(600, 300);
  WaitUntil(
      [&] {
        auto p = source.ReadPointer();
        return p && p->position.x == 600;
      },
      5s);
  auto p = source.ReadPointer();
  if (p)
    std::printf("pointer %d,%d image %dx%d hot %d,%d\n", p->position.x, p->position.y, p->image.width, p->image.height,
                p->image.hot_x, p->image.hot_y);
  desktop.EndProgram("xdg-desktop-portal-gnome");
  WaitUntil([&] { return source.Status().state == PortalState::kEnded; }, 10s);
  std::printf("after end: state %d reason %s\n", static_cast<int>(source.Status().state),
              source.Status().reason.c_str());
}

}  // namespace
}  // namespace pelvar::test
