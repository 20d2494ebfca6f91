#pragma once

// A client of a test X server that puts known content on its screen and moves
// the pointer, so that a capture can be compared with what was put there.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelvar::test {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

// The pointer as XFixes reports it.
struct CursorReport {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int hot_x = 0;
  int hot_y = 0;
};

class XScreen {
 public:
  // Connects to `display` (":N"); throws std::runtime_error when it cannot.
  explicit XScreen(const std::string& display);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  int width() const;
  int height() const;
  int depth() const;

  // Fills a rectangle of the root window with a raw pixel value of the
  // screen's format.
  void FillPixel(int x, int y, int width, int height, std::uint32_t pixel);
  // Fills a rectangle with a colour, mapped through the root visual's masks
  // (exact on 24- and 30-bit screens).
  void Fill(int x, int y, int width, int height, Rgb colour);
  // Puts `rgb` (three bytes per pixel, rows top to bottom) at (x, y); for
  // screens of 24 bits in 32-bit pixels.
  void PutRgb(int x, int y, int width, int height, const std::vector<std::uint8_t>& rgb);
  void WarpPointer(int x, int y);
  // Gives the root window a two-colour cursor drawn by `rows` (all of one
  // length): 'F' foreground, 'B' background, anything else transparent.
  void SetRootCursor(const std::vector<std::string>& rows, int hot_x, int hot_y, Rgb foreground, Rgb background);
  CursorReport ReadCursor();
  // Makes the screen's first RandR output the primary one; returns its area
  // as {x, y, width, height}.
  std::vector<int> MakeFirstOutputPrimary();
  // Returns once the server has handled everything sent before.
  void Sync();
  // The screen as the server shows it (GetImage of the root window, other
  // clients' windows included): width() x height() pixels, rows top to
  // bottom, each 0x00RRGGBB; for 24-bit screens.
  std::vector<std::uint32_t> ReadScreen();
  // Maps a window of this client at (x, y), filled with `colour`, above the
  // others; override-redirect, so no window manager moves it.
  void ShowWindow(int x, int y, int width, int height, Rgb colour);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelvar::test
