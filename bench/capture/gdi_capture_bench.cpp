// The cost of a frame capture through GDI (Windows build). It shows a picture
// of an office screen (a title bar, lines of dark strokes like small text on a
// light background, a noisy photograph-like region, a task bar) in a window
// over the whole primary display and prints per call, wall clock and this
// thread's CPU time:
//   - the grab (GdiSource::Grab), the pointer, the colour encoding of a grab;
//   - the ticks of a sharing run (pointer shown, colour): CaptureScreen, as a
//     tick that writes whatever happened; CaptureTick on a screen changed (a
//     16 x 16 square) before every tick; CaptureTick on a still screen.
// Under wine the figures are wine's on its X server, not Windows'. It prints
// figures; it asserts nothing. Usage: gdi_capture_bench [ticks]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/capture/capture.h"
#include "app/capture/gdi/gdi_handles.h"
#include "app/capture/gdi/gdi_source.h"
#include "app/capture/jpeg_encoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelvar::capture::gdi::DibCanvas;
using pelvar::capture::gdi::GdiSource;

double ThreadCpuMs() {
  FILETIME created{}, ended{}, kernel{}, user{};
  ::GetThreadTimes(::GetCurrentThread(), &created, &ended, &kernel, &user);
  const auto ticks = [](const FILETIME& time) {
    return static_cast<double>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
  };
  return (ticks(kernel) + ticks(user)) / 1e4;
}

struct Samples {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;

  void Time(const std::function<void()>& step) {
    const double cpu_start = ThreadCpuMs();
    const auto start = Clock::now();
    step();
    wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_ms.push_back(ThreadCpuMs() - cpu_start);
  }
  static double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  double wall() const { return Median(wall_ms); }
  // The mean: the thread times count in steps as coarse as 10 ms (wine's
  // come from the kernel's clock ticks), which only a sum over many calls
  // turns into a figure per call.
  double cpu() const {
    double sum = 0;
    for (const double value : cpu_ms) sum += value;
    return cpu_ms.empty() ? 0 : sum / static_cast<double>(cpu_ms.size());
  }
};

// Handles the window's messages until none is waiting (wine also hands what
// the window drew over to the X server here).
void Pump() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

// The picture, drawn into a canvas of the screen's size.
void DrawContent(const DibCanvas& canvas) {
  const int width = canvas.width(), height = canvas.height();
  unsigned seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = canvas.pixels() + static_cast<std::size_t>(y) * canvas.stride();
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 4;
      std::uint8_t r = 0xF4, g = 0xF4, b = 0xF2;  // the page
      if (y < 32) {
        r = 0x2D, g = 0x3E, b = 0x50;  // title bar
      } else if (y >= height - 40) {
        r = g = b = 0xE8;  // task bar
      } else if (x >= width * 1140 / 1920 && x < width * 1900 / 1920 && y >= height * 240 / 1080 &&
                 y < height * 800 / 1080) {
        // Smooth colour with noise, as a photograph.
        const int noise = static_cast<int>(next() >> 27) - 16;
        r = static_cast<std::uint8_t>(std::clamp(x / 4 % 256 + noise, 0, 255));
        g = static_cast<std::uint8_t>(std::clamp(y / 3 % 256 + noise, 0, 255));
        b = static_cast<std::uint8_t>(std::clamp((x + y) / 6 % 256 + noise, 0, 255));
      }
      pixel[0] = b, pixel[1] = g, pixel[2] = r, pixel[3] = 0;
    }
  }
  // Lines of "words": short dark strokes, 13 pixels high every 16 rows.
  for (int line = 60; line + 13 < height - 60; line += 16) {
    int x = 24;
    while (x < width * 1100 / 1920) {
      const int word = 20 + static_cast<int>(next() >> 26);
      for (int y = line; y < line + 10; ++y) {
        for (int dx = 0; dx < word && x + dx < width; ++dx) {
          if ((next() >> 29) < 3) {
            std::uint8_t* pixel =
                canvas.pixels() + static_cast<std::size_t>(y) * canvas.stride() + static_cast<std::size_t>(x + dx) * 4;
            pixel[0] = pixel[1] = pixel[2] = 0x22;
          }
        }
      }
      x += word + 6;
    }
  }
}

const DibCanvas* g_content = nullptr;

LRESULT CALLBACK ContentWindow(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    const HDC dc = ::BeginPaint(window, &paint);
    ::BitBlt(dc, 0, 0, g_content->width(), g_content->height(), g_content->dc(), 0, 0, SRCCOPY);
    ::EndPaint(window, &paint);
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The window that shows the picture over the whole primary display.
class ContentShown {
 public:
  explicit ContentShown(const DibCanvas& content) {
    g_content = &content;
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ContentWindow;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"PelvarBenchContent";
    ::RegisterClassW(&window_class);
    window_ = ::CreateWindowExW(WS_EX_TOPMOST, L"PelvarBenchContent", L"content", WS_POPUP | WS_VISIBLE, 0, 0,
                                content.width(), content.height(), nullptr, nullptr, window_class.hInstance, nullptr);
    if (window_ == nullptr) throw std::runtime_error("cannot show the content window");
    ::UpdateWindow(window_);
    Pump();
  }
  ~ContentShown() {
    ::DestroyWindow(window_);
    g_content = nullptr;
  }
  ContentShown(const ContentShown&) = delete;
  ContentShown& operator=(const ContentShown&) = delete;

  // Paints a square of the content anew and waits until a grab shows it.
  void Change(const DibCanvas& content, int x, int y, std::uint8_t red, std::uint8_t green) {
    for (int row = y; row < y + 16; ++row) {
      for (int column = x; column < x + 16; ++column) {
        std::uint8_t* pixel =
            content.pixels() + static_cast<std::size_t>(row) * content.stride() + static_cast<std::size_t>(column) * 4;
        pixel[0] = 0, pixel[1] = green, pixel[2] = red;
      }
    }
    RECT square{x, y, x + 16, y + 16};
    ::InvalidateRect(window_, &square, FALSE);
    ::UpdateWindow(window_);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      Pump();
      const std::uint8_t* seen = checker_.Grab().pixels.Row(y + 8) + static_cast<std::size_t>(x + 8) * 4;
      if (seen[1] == green && seen[2] == red) return;
      ::Sleep(1);
    }
    throw std::runtime_error("the change does not reach the screen");
  }

 private:
  HWND window_ = nullptr;
  GdiSource checker_;  // a source of its own: the measured ones keep their state
};

void Print(const char* what, const Samples& samples, const char* extra = "") {
  std::printf("  %-46s %8.2f ms wall (median) %8.2f ms CPU (mean)  %s\n", what, samples.wall(), samples.cpu(), extra);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    char folder_name[MAX_PATH];
    ::GetTempPathA(MAX_PATH, folder_name);
    // "/" between the names, as the app's paths have them.
    std::string folder = folder_name;
    std::replace(folder.begin(), folder.end(), '\\', '/');

    GdiSource source;
    const pelvar::capture::GrabbedFrame first = source.Grab();
    const int width = first.pixels.width, height = first.pixels.height;
    const DibCanvas content(width, height);
    DrawContent(content);
    ContentShown shown(content);
    shown.Change(content, 8, 40, 1, 1);  // the window is on the screen

    std::printf("Frame capture through GDI on a %dx%d screen, %d calls each\n", width, height, count);
    std::printf("(wine's figures on its X server: they say nothing of Windows' speed)\n");
    Samples grab, pointer, encode;
    for (int i = 0; i < count; ++i) {
      grab.Time([&] { source.Grab(); });
      pointer.Time([&] { source.ReadPointer(); });
      const pelvar::capture::GrabbedFrame grabbed = source.Grab();
      encode.Time([&] { pelvar::capture::EncodeJpeg(grabbed.pixels, pelvar::capture::JpegColour::kColour); });
    }
    Print("grab (GdiSource::Grab)", grab);
    Print("pointer (GdiSource::ReadPointer)", pointer);
    Print("encoding, colour", encode);

    // Ticks, each kind in blocks of ten taking turns, so that the load of a
    // shared machine falls on all of them alike.
    struct Kind {
      const char* what;
      bool changed;  // the screen changes before each tick
      bool tick;     // CaptureTick, else CaptureScreen
      pelvar::capture::StillFrameRule rule;
      GdiSource source;
      std::string file;
      Samples samples;
      int written = 0;
    };
    Kind kinds[3] = {{"every tick writes (CaptureScreen)", true, false, {}, {}, {}, {}, 0},
                     {"CaptureTick, changed since the last tick", true, true, {}, {}, {}, {}, 0},
                     {"CaptureTick, still screen (grab and compare)", false, true, {}, {}, {}, {}, 0}};
    for (int i = 0; i < 3; ++i) kinds[i].file = folder + "gdi-bench-" + std::to_string(i) + ".jpg";
    const pelvar::capture::FrameSettings settings{true, false, false};
    unsigned colour = 0;
    const auto tick = [&](Kind& kind) {
      if (!kind.tick) {
        pelvar::capture::CaptureScreen(kind.source, kind.file, true, false, false);
        return pelvar::capture::TickResult::kWritten;
      }
      return pelvar::capture::CaptureTick(kind.source, kind.rule, kind.file, settings);
    };
    constexpr int kBlock = 10;
    for (int block = -1; block < (count + kBlock - 1) / kBlock; ++block) {
      for (Kind& kind : kinds) {
        if (!kind.changed) tick(kind);  // takes in the changes of the other blocks
        for (int i = 0; i < kBlock; ++i) {
          if (kind.changed) {
            colour = colour * 1103515245u + 12345u;
            shown.Change(content, width / 3, height / 2, static_cast<std::uint8_t>(colour >> 24) | 1,
                         static_cast<std::uint8_t>(colour >> 16));
          }
          if (block < 0) {
            tick(kind);
            continue;
          }
          pelvar::capture::TickResult result = pelvar::capture::TickResult::kKept;
          kind.samples.Time([&] { result = tick(kind); });
          if (result == pelvar::capture::TickResult::kWritten) ++kind.written;
        }
      }
    }
    const int ticks = static_cast<int>(kinds[0].samples.wall_ms.size());
    std::printf("\nTicks of a sharing run (pointer shown, colour), %d each\n", ticks);
    for (const Kind& kind : kinds) {
      const std::string written = "written " + std::to_string(kind.written) + " of " + std::to_string(ticks);
      Print(kind.what, kind.samples, written.c_str());
    }
    std::printf("  still / changed: %.3f wall, %.3f CPU\n", kinds[2].samples.wall() / kinds[1].samples.wall(),
                kinds[2].samples.cpu() / kinds[1].samples.cpu());
    for (const Kind& kind : kinds) ::DeleteFileA(kind.file.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gdi_capture_bench: %s\n", error.what());
    return 1;
  }
}
