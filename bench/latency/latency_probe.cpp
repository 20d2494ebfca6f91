// The X side of the screen-to-viewer benchmark (bench/latency/latency_bench.mjs).
// It connects to the X server named by $DISPLAY, paints an office-like screen,
// changes a marker square on command and says when, watches the web folder
// for each new frame file and reads the marker's colour from it, and times
// the capture steps the app runs at every tick. One command per line on
// standard input, one answer per line on standard output:
//
//   scene          -> "ok"                     paints the whole screen
//   mark R G B     -> "marked SENT DONE"       fills the marker; CLOCK_REALTIME
//                                              in microseconds when the request
//                                              left and when the server had done it
//   cost N         -> "cost GRAB ENCODE WRITE WHOLE"   medians in ms of N calls
//   motion on|off  -> "ok"                     moves the pointer round a small
//                                              circle every 20 ms, or stops it
//   quit
//
// and, unasked, "frame TIME R G B" whenever desktop.jpg in the web folder is
// replaced (TIME in microseconds as above, R G B the marker's centre in it).
//
//   latency_probe WEB_FOLDER MARKER_X MARKER_Y MARKER_SIZE
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "app/capture/frame.h"
#include "app/capture/jpeg_encoder.h"
#include "app/capture/x11/xcb_display.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"

namespace {

using pelvar::UniqueFd;

std::mutex output_mutex;

void Say(const std::string& line) {
  const std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

long long RealtimeMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

struct Marker {
  int x = 0;
  int y = 0;
  int size = 0;
};

// A plain xcb client that paints the root window.
class Painter {
 public:
  Painter() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to $DISPLAY");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    if (screen->root_depth != 24) throw std::runtime_error("the screen must have depth 24");
    root_ = screen->root;
    width_ = screen->width_in_pixels;
    height_ = screen->height_in_pixels;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, root_, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(connection_); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Puts 32-bit BGRX pixels (whole rows) on the screen, in pieces that fit
  // one request.
  void Put(const std::vector<std::uint32_t>& pixels) {
    const std::size_t row_bytes = static_cast<std::size_t>(width_) * 4;
    const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4 - 64;
    const int rows_per_request = static_cast<int>(std::max<std::size_t>(1, limit / row_bytes));
    for (int y = 0; y < height_; y += rows_per_request) {
      const int rows = std::min(rows_per_request, height_ - y);
      xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, static_cast<std::uint16_t>(width_),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, 24,
                    static_cast<std::uint32_t>(row_bytes * static_cast<std::size_t>(rows)),
                    reinterpret_cast<const std::uint8_t*>(pixels.data() + static_cast<std::size_t>(y) * width_));
    }
    Sync();
  }

  void Fill(const Marker& marker, std::uint32_t pixel) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rectangle{static_cast<std::int16_t>(marker.x), static_cast<std::int16_t>(marker.y),
                                    static_cast<std::uint16_t>(marker.size), static_cast<std::uint16_t>(marker.size)};
    xcb_poly_fill_rectangle(connection_, root_, gc_, 1, &rectangle);
    xcb_flush(connection_);
  }

  // Returns once the server has handled everything sent before.
  void Sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("the X connection broke");
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  int width_ = 0;
  int height_ = 0;
};

// Moves the pointer round a circle of 40 pixels about the screen's middle,
// one step every 20 ms, on a connection of its own, until stopped: a
// presenter's hand on the mouse, so that every capture tick sees a change.
class PointerMotion {
 public:
  PointerMotion() = default;
  ~PointerMotion() { Stop(); }
  PointerMotion(const PointerMotion&) = delete;
  PointerMotion& operator=(const PointerMotion&) = delete;

  void Start() {
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) == 0) {
      const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
      for (int step = 0; !stop_; ++step) {
        const double angle = step * 0.3;
        const auto x = static_cast<std::int16_t>(screen->width_in_pixels / 2 + 40 * std::cos(angle));
        const auto y = static_cast<std::int16_t>(screen->height_in_pixels / 2 + 40 * std::sin(angle));
        xcb_warp_pointer(connection, XCB_NONE, screen->root, 0, 0, 0, 0, x, y);
        xcb_flush(connection);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    xcb_disconnect(connection);
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint32_t Pixel(int red, int green, int blue) {
  return static_cast<std::uint32_t>(red) << 16 | static_cast<std::uint32_t>(green) << 8 |
         static_cast<std::uint32_t>(blue);
}

// An office screen: a title bar, lines of small dark glyphs on a light
// background, a photograph-like region of smooth shades and noise, a task bar.
std::vector<std::uint32_t> OfficeScreen(int width, int height) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height, Pixel(0xf4, 0xf4, 0xf2));
  const auto at = [&](int x, int y) -> std::uint32_t& { return pixels[static_cast<std::size_t>(y) * width + x]; };
  unsigned seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < width; ++x) at(x, y) = Pixel(0x2d, 0x3e, 0x50);
  for (int y = height - 40; y < height; ++y)
    for (int x = 0; x < width; ++x) at(x, y) = Pixel(0xe8, 0xe8, 0xe8);
  // Text: glyphs of 7 x 10 random strokes, words of 3 to 9 glyphs.
  for (int line = 0; line * 16 + 60 < height - 60; ++line) {
    const int top = 48 + line * 16;
    int x = 24;
    while (x < width * 55 / 100) {
      const int glyphs = 3 + static_cast<int>(next() % 7);
      for (int g = 0; g < glyphs; ++g, x += 8) {
        const unsigned bits = next() | next() << 16;
        for (int gy = 0; gy < 10; ++gy)
          for (int gx = 0; gx < 7; ++gx)
            if ((bits >> ((gy * 7 + gx) % 31)) & 1 && (gy + gx) % 3 != 0)
              at(x + gx, top + gy) = Pixel(0x22, 0x22, 0x22);
      }
      x += 8;
    }
  }
  // A photograph: smooth shades with noise, right of the text.
  const int left = width * 6 / 10, top = height / 5, right = width - 40, bottom = height * 4 / 5;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      const int noise = static_cast<int>(next() % 24) - 12;
      const auto clamp = [](int v) { return std::clamp(v, 0, 255); };
      at(x, y) = Pixel(clamp(90 + (x - left) * 120 / (right - left) + noise),
                       clamp(140 + (y - top) * 80 / (bottom - top) + noise),
                       clamp(200 - (x - left + y - top) * 100 / (right - left + bottom - top) + noise));
    }
  }
  return pixels;
}

// libjpeg reports a fatal error through error_exit, which must not return:
// ours jumps back to DecodeMarkerRow, whose frame holds no C++ object.
struct DecodeErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf back{};
};

// Decodes, at 1/8 scale, the rows of `jpeg` down to `row` into `line` (three
// bytes a pixel, sized for the whole width by the caller). False when the
// file does not decode or has no such row.
bool DecodeMarkerRow(jpeg_decompress_struct& info, DecodeErrors& errors, const std::vector<unsigned char>& jpeg,
                     unsigned row, std::vector<unsigned char>& line) {
  if (setjmp(errors.back) != 0) return false;
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  if (row >= info.output_height || line.size() < static_cast<std::size_t>(info.output_width) * 3) return false;
  jpeg_skip_scanlines(&info, row);
  JSAMPROW rows[1] = {line.data()};
  jpeg_read_scanlines(&info, rows, 1);
  return true;
}

// The marker's centre in a JPEG frame of the screen, decoded at 1/8 scale:
// only the rows down to the marker are decoded, and at that scale a pixel is
// the mean of an 8 x 8 block inside the marker. {-1, -1, -1} when unreadable.
std::array<int, 3> MarkerColour(const std::vector<unsigned char>& jpeg, const Marker& marker, int screen_width) {
  DecodeErrors errors;
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<DecodeErrors*>(common->err)->back, 1);
  };
  std::array<int, 3> rgb{-1, -1, -1};
  if (setjmp(errors.back) != 0) return rgb;  // jpeg_create_decompress failed
  jpeg_create_decompress(&info);
  std::vector<unsigned char> line(static_cast<std::size_t>(screen_width / 8 + 1) * 3);
  const unsigned row = static_cast<unsigned>((marker.y + marker.size / 2) / 8);
  const std::size_t column = static_cast<std::size_t>((marker.x + marker.size / 2) / 8);
  if (DecodeMarkerRow(info, errors, jpeg, row, line)) {
    for (std::size_t c = 0; c < 3; ++c) rgb[c] = line[column * 3 + c];
  }
  jpeg_destroy_decompress(&info);
  return rgb;
}

std::vector<unsigned char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reports every replacement of desktop.jpg: the capture app renames a
// finished temporary file over it.
void WatchFrames(const std::string& folder, Marker marker, int screen_width) {
  UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  if (!watch || ::inotify_add_watch(watch.get(), folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    Say("error cannot watch " + folder);
    return;
  }
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(watch.get(), buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno != EINTR) return;
      continue;
    }
    const long long when = RealtimeMicroseconds();
    bool frame = false;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && std::strcmp(event->name, "desktop.jpg") == 0) frame = true;
      at += sizeof(inotify_event) + event->len;
    }
    if (!frame) continue;
    const std::array<int, 3> rgb = MarkerColour(ReadBytes(folder + "/desktop.jpg"), marker, screen_width);
    Say("frame " + std::to_string(when) + " " + std::to_string(rgb[0]) + " " + std::to_string(rgb[1]) + " " +
        std::to_string(rgb[2]));
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The steps the app runs at every tick, timed one by one: grab (area, pixels
// and pointer), drawing the pointer, encoding, replacing the file (here a
// file outside the web folder).
std::string Cost(int count, const std::string& scratch_file) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const char* display_name = std::getenv("DISPLAY");
  pelvar::capture::XcbDisplay display(display_name != nullptr ? display_name : "");
  std::vector<double> grab, encode, write, whole;
  for (int i = -2; i < count; ++i) {
    const auto start = Clock::now();
    display.RequestPointer();
    const pelvar::capture::GrabbedFrame frame = display.Grab();
    if (const auto pointer = display.ReadPointer()) {
      pelvar::capture::DrawCursor(frame.pixels, pointer->image,
                                  {pointer->position.x - frame.origin.x, pointer->position.y - frame.origin.y});
    }
    const auto grabbed = Clock::now();
    const std::vector<unsigned char> jpeg = EncodeJpeg(frame.pixels, pelvar::capture::JpegColour::kColour);
    const auto encoded = Clock::now();
    pelvar::ReplaceFile(scratch_file, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()),
                        pelvar::Durability::kWritten);
    const auto written = Clock::now();
    if (i < 0) continue;  // warming up
    grab.push_back(ms(grabbed - start));
    encode.push_back(ms(encoded - grabbed));
    write.push_back(ms(written - encoded));
    whole.push_back(ms(written - start));
  }
  std::ostringstream out;
  out << "cost " << Median(grab) << " " << Median(encode) << " " << Median(write) << " " << Median(whole);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: latency_probe WEB_FOLDER MARKER_X MARKER_Y MARKER_SIZE\n";
    return 2;
  }
  const std::string folder = argv[1];
  const Marker marker{std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4])};
  try {
    Painter painter;
    std::thread watcher(WatchFrames, folder, marker, painter.width());
    watcher.detach();  // it waits in read() until the process ends
    PointerMotion motion;
    const std::string scratch = "/tmp/latency-probe-" + std::to_string(::getpid()) + ".jpg";
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "scene") {
        painter.Put(OfficeScreen(painter.width(), painter.height()));
        Say("ok");
      } else if (command == "mark") {
        int red = 0, green = 0, blue = 0;
        words >> red >> green >> blue;
        const long long sent = RealtimeMicroseconds();
        painter.Fill(marker, Pixel(red, green, blue));
        painter.Sync();
        Say("marked " + std::to_string(sent) + " " + std::to_string(RealtimeMicroseconds()));
      } else if (command == "cost") {
        int count = 20;
        words >> count;
        Say(Cost(count, scratch));
        ::unlink(scratch.c_str());
      } else if (command == "motion") {
        std::string how;
        words >> how;
        if (how == "on") {
          motion.Start();
        } else {
          motion.Stop();
        }
        Say("ok");
      } else if (command == "quit") {
        break;
      } else {
        Say("error unknown command " + command);
      }
    }
  } catch (const std::exception& error) {
    Say(std::string("error ") + error.what());
    return 1;
  }
  return 0;
}
