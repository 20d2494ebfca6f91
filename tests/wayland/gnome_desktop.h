#pragma once

// A headless GNOME desktop for tests (mutter with a virtual monitor, PipeWire,
// WirePlumber, the ScreenCast portal), and the hand and eye of a test in it:
// mutter's RemoteDesktop moves and clicks the pointer like a person would,
// mutter's own ScreenCast shows what is on the screen without asking anyone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/frame.h"
#include "app/capture/newest_picture.h"
#include "tests/support/test_support.h"

namespace pelvar::test {

// Why this machine cannot start a headless GNOME (the programs missing and
// the packages that bring them), or empty when it can.
std::string HeadlessGnomeMissing();

class HeadlessGnome {
 public:
  // Starts the desktop with one virtual monitor of the given size and waits
  // until it is ready. Throws std::runtime_error with its logs when it does
  // not come up, having ended everything the start left running.
  explicit HeadlessGnome(int width = 1920, int height = 1080);
  ~HeadlessGnome();  // ends every program of the desktop
  HeadlessGnome(const HeadlessGnome&) = delete;
  HeadlessGnome& operator=(const HeadlessGnome&) = delete;

  // The environment of the desktop's clients: session bus, Wayland display,
  // runtime and XDG folders.
  const std::map<std::string, std::string>& Env() const { return env_; }
  // Puts that environment into this process (for sources made here).
  void EnterThisProcess() const;
  // What a program of the desktop wrote: "mutter", "pipewire",
  // "wireplumber", or "session" (the bus and the portals it started).
  std::string Log(const std::string& name) const;
  const std::string& folder() const { return folder_.path(); }
  // Ends one program of the desktop by its name (as pgrep -x knows it).
  void EndProgram(const std::string& name) const;

 private:
  void EndSession();  // the whole process group, and waits until it is gone

  TempDir folder_;
  std::optional<ChildProcess> session_;
  std::map<std::string, std::string> env_;
};

// A Wayland window over the whole screen in known colours (see
// colour_window.c): the four quarters in kQuarterColours, with a small
// square in the bottom-left corner that changes every few milliseconds so
// that the screen keeps changing.
class ColourWindow {
 public:
  struct Colour {
    std::uint8_t red, green, blue;
  };
  // Top left, top right, bottom left, bottom right.
  static constexpr Colour kQuarterColours[4] = {{220, 40, 40}, {40, 180, 60}, {40, 80, 220}, {230, 210, 40}};
  static constexpr int kTickerSide = 32;

  // Shows the window (its picture from `ppm_file` when given) and waits until
  // it covers the screen.
  explicit ColourWindow(const HeadlessGnome& desktop, const std::string& ppm_file = {}, int tick_ms = 100);
  int width() const { return width_; }
  int height() const { return height_; }
  // The colour expected at x, y (outside the ticker square).
  Colour At(int x, int y) const;

 private:
  std::optional<ChildProcess> window_;
  int width_ = 0;
  int height_ = 0;
};

// Where GNOME's chooser dialog lies in a picture of the colour window: the
// box of its light grey pixels; nothing when there is none.
struct Box {
  int left, top, right, bottom;  // inclusive
};
std::optional<Box> FindChooser(const capture::FrameView& frame);

// Mutter's RemoteDesktop and ScreenCast sessions of a test: input like a
// person's, and a view of the screen that needs nobody's consent.
class DesktopHand {
 public:
  explicit DesktopHand(const HeadlessGnome& desktop);
  ~DesktopHand();
  DesktopHand(const DesktopHand&) = delete;
  DesktopHand& operator=(const DesktopHand&) = delete;

  void MovePointer(double x, double y);
  void Click(double x, double y);
  void PressKey(std::uint32_t keysym);

  // Answers the screen-sharing chooser of GNOME's portal the way a person
  // does: waits for it to show, then picks the monitor and presses Share, or
  // presses Cancel. Waits until the chooser is gone.
  void AnswerChooser(bool share);
  // True when the chooser shows on the screen now.
  bool ChooserShown();

  // The screen as it is now (the pointer left out): waits up to `deadline`
  // for a picture that passes `wanted`, and returns the last one seen.
  capture::Frame Look(const std::function<bool(const capture::FrameView&)>& wanted,
                      std::chrono::milliseconds deadline = kDeadline);

 private:
  // The chooser's box once it stays the same in two looks a moment apart;
  // nothing when it does not show within a minute.
  std::optional<Box> SettledChooser();
  bool ChooserGone(const Box& chooser, std::chrono::milliseconds deadline);

  struct Sessions;
  std::unique_ptr<Sessions> sessions_;
};

// A session bus of its own with nothing on it and nothing to start.
class EmptyBus {
 public:
  EmptyBus();
  ~EmptyBus();
  EmptyBus(const EmptyBus&) = delete;
  EmptyBus& operator=(const EmptyBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  TempDir folder_;
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

// A stand-in for the desktop portal on a bus: owns its name and serves its
// object, with the ScreenCast interface's properties (version 4, monitors,
// every cursor mode) or without that interface at all.
class FakePortal {
 public:
  FakePortal(const std::string& bus_address, bool with_screen_cast);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

 private:
  struct Service;
  std::unique_ptr<Service> service_;
};

// The colour of one pixel of a frame.
ColourWindow::Colour PixelAt(const capture::FrameView& frame, int x, int y);
bool SameColour(ColourWindow::Colour a, ColourWindow::Colour b, int tolerance = 0);

}  // namespace pelvar::test
