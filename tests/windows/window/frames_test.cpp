// The frames the real mirvoapp.exe shares under wine, as a viewer gets them
// over HTTP from its page server: grey with the right half black, and the
// pointer drawn or left out, the check boxes set before Start and switched
// while sharing runs.
#include "tests/windows/window/window_driver.h"

namespace pelvar::test {
namespace {

// The cover's colour as the app's grey frames give it: the luma weights on
// 16-bit channels, the top 8 bits kept.
int CoverGrey() {
  const double y16 = 257.0 * (0.299 * GetRValue(kScreenColour) + 0.587 * GetGValue(kScreenColour) +
                              0.114 * GetBValue(kScreenColour));
  return static_cast<int>(y16 + 0.5) >> 8;
}

// How far a pixel is from the cover's colour: the largest channel difference.
int FromCover(const DecodedImage& frame, int x, int y) {
  return std::max({std::abs(frame.At(x, y, 0) - GetRValue(kScreenColour)),
                   std::abs(frame.At(x, y, 1) - GetGValue(kScreenColour)),
                   std::abs(frame.At(x, y, 2) - GetBValue(kScreenColour))});
}

struct Box {
  int x, y, width, height;
};

// The largest difference from the cover's colour within `box` (colour frames).
int MostFromCover(const DecodedImage& frame, const Box& box) {
  int most = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) most = std::max(most, FromCover(frame, x, y));
  }
  return most;
}

// Pixels within `box` plainly not the cover's colour (colour frames).
int NotCover(const DecodedImage& frame, const Box& box) {
  int count = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) count += FromCover(frame, x, y) > 60 ? 1 : 0;
  }
  return count;
}

// The brightest sample of the first component within `box`.
int Brightest(const DecodedImage& frame, const Box& box) {
  int brightest = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    for (int x = box.x; x < box.x + box.width; ++x) brightest = std::max<int>(brightest, frame.At(x, y, 0));
  }
  return brightest;
}

// Whether the pointer is at `place`; puts it there again when not. Wine at
// times loses a SetCursorPos: the pointer, as every program reads it, stays
// at its former place.
bool PointerHeldAt(POINT place) {
  POINT now{};
  if (::GetCursorPos(&now) && now.x == place.x && now.y == place.y) return true;
  ::SetCursorPos(place.x, place.y);
  return false;
}

// Waits for a frame over HTTP of the screen's size, taken while the pointer
// is at `pointer`, for which `mismatch` finds nothing to say; returns what
// it said of the last frame otherwise.
std::string WaitForFrame(int port, POINT pointer, const std::function<std::string(const DecodedImage&)>& mismatch) {
  std::string said = "no frame of the screen's size over HTTP";
  const bool found = WaitPumping([&] {
    if (!PointerHeldAt(pointer)) {
      said = "the pointer is not where the test put it";
      return false;
    }
    const auto body = HttpGet(port, "/desktop.jpg");
    const auto frame = body ? Decoded(*body) : std::nullopt;
    if (!frame || frame->width != ScreenCover::Width() || frame->height != ScreenCover::Height()) return false;
    said = mismatch(*frame);
    return said.empty();
  });
  return found ? std::string() : said;
}

// One run of the app: the first step's boxes are set before Start, the
// others while sharing runs; after each, a frame as described comes. Each
// step's frame is one the step before cannot give (grey after the stop
// image, colour after grey, no pointer after the pointer), so a frame still
// served from before the switch never passes.
TEST_F(Win32WindowTest, FramesFollowGreyHalfAndThePointer) {
  folder_.WriteSettings();
  ScreenCover cover;
  const int w = ScreenCover::Width();
  const int h = ScreenCover::Height();
  // Away from the app's window, which opens at the top right, and from the
  // pointer's places.
  const Box top_left{16, 16, w / 4, h / 4};
  // Over the cover, left of the app's window: the arrow reaches right and
  // down from its hot spot.
  const POINT over_cover{w / 8, h / 2};
  const Box at_pointer{over_cover.x, over_cover.y, 12, 20};
  const Box around_pointer{over_cover.x - 8, over_cover.y - 8, 32, 40};
  // A few pixels off the edge between the halves, which the JPEG blurs.
  const Box right_half{w / 2 + 16, 0, w / 2 - 16, h};

  using Check = std::function<std::string(const DecodedImage&)>;
  struct Step {
    const char* what;
    bool show_pointer, grey, half;
    POINT pointer;
    Check mismatch;
  };
  const Step steps[] = {
      {"grey, the right half black, the pointer in it", true, true, true, POINT{3 * w / 4, h / 2},
       [&](const DecodedImage& f) -> std::string {
         if (f.components != 1) return "a colour frame";
         const int grey = f.Mean(top_left.x, top_left.y, top_left.width, top_left.height)[0];
         if (std::abs(grey - CoverGrey()) > 4) return "the left shows grey " + std::to_string(grey);
         if (const int brightest = Brightest(f, right_half); brightest > 8) {
           return "the right half has a sample of " + std::to_string(brightest);
         }
         return {};
       }},
      {"colour, the whole screen, the pointer over the cover", true, false, false, over_cover,
       [&](const DecodedImage& f) -> std::string {
         if (f.components != 3) return "a grey frame";
         if (const int off = MostFromCover(f, top_left); off > 12) {
           return "the cover is off by " + std::to_string(off) + " away from the pointer";
         }
         if (const int drawn = NotCover(f, at_pointer); drawn < 20) {
           return "only " + std::to_string(drawn) + " pixels of a pointer at its hot spot";
         }
         return {};
       }},
      {"the pointer left out", false, false, false, over_cover,
       [&](const DecodedImage& f) -> std::string {
         if (f.components != 3) return "a grey frame";
         if (const int off = MostFromCover(f, around_pointer); off > 12) {
           return "off the cover by " + std::to_string(off) + " where the pointer is";
         }
         return {};
       }},
  };

  GuiChild app(Exe());
  const HWND form = WaitForWindow(app, kMainWindowClass);
  ASSERT_TRUE(WaitPumping([&] { return ItemText(form, kMemo1) == "Hello World!"; }));
  bool started = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    PointerHeldAt(step.pointer);
    SetCheck(form, kCheckBox1, step.show_pointer);
    SetCheck(form, kCheckBox2, step.grey);
    SetCheck(form, kCheckBox3, step.half);
    if (!started) {
      Click(form, kButton3);  // Start
      started = true;
    }
    EXPECT_EQ(WaitForFrame(folder_.port(), step.pointer, step.mismatch), "");
  }

  ChooseEntry(form, kMenuItem1);
  EXPECT_EQ(app.WaitForExit(), std::optional<DWORD>(0));
  EXPECT_FALSE(PageServerRuns());
}

}  // namespace
}  // namespace pelvar::test
