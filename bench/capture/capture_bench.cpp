// The cost of one frame capture, on a private Xvfb screen (1920 x 1080, or
// the size given with --size, such as 3840x2160) showing text on a light
// background and a photographic region (--ticks: the ticks of a sharing run
// only):
//   - CaptureScreen as a whole (colour, grey, colour with half blanking);
//   - its stages one by one (grab, pointer, encoding, writing);
//   - in the same run, a bare MIT-SHM grab and a bare libjpeg-turbo encoding
//     of the same pixels, written here without the library, as the floor;
//   - resident memory over 1,000 calls;
//   - the ticks of a sharing run (CaptureTick) on a still screen and on one
//     that changes before every tick, against a tick that writes whatever
//     happened (CaptureScreen, as every tick did before), with DAMAGE and on
//     a second Xvfb without it: the CPU of this process and of the X server
//     per tick, and what that makes of one core at each Speed;
//   - where a headless GNOME can run (its packages installed), the same
//     picture shared through the ScreenCast portal: the CPU of a tick against
//     the X11 call, the time from asking (with a restore token) to the first
//     frame written, and resident memory over 1,000 ticks.
// It prints figures; it asserts nothing. Needs ImageMagick's `convert`.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "app/capture/capture.h"
#ifdef PELVAR_BENCH_PORTAL
#include "app/capture/portal/portal_screen.h"
#include "tests/wayland/gnome_desktop.h"
#endif
#include "app/capture/jpeg_encoder.h"
#include "app/capture/x11/x11_source.h"
#include "app/capture/x11/xcb_display.h"
#include "common/replace_file.h"
#include "tests/capture/x_screen.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using pelvar::capture::FrameView;
using pelvar::test::ResidentKiB;

// The screen's size: 1920 x 1080 unless --size says otherwise.
int kWidth = 1920;
int kHeight = 1080;

double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The CPU time of another process (the X server), read through its CPU
// clock; nothing to read when there is none.
class ProcessClock {
 public:
  ProcessClock() = default;
  explicit ProcessClock(pid_t pid) {
    if (::clock_getcpuclockid(pid, &clock_) == 0) valid_ = true;
  }
  double Ms() const {
    timespec now{};
    if (!valid_ || clock_gettime(clock_, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  }

 private:
  clockid_t clock_{};
  bool valid_ = false;
};

// The Xvfb this process started whose command line holds `mark` (or none).
pid_t ChildXvfb(bool with_mark, const std::string& mark) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(Xvfb)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream command(entry.path() / "cmdline");
    const std::string arguments((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
    if ((arguments.find(mark) != std::string::npos) == with_mark) return static_cast<pid_t>(std::stol(name));
  }
  throw std::runtime_error("the benchmark's Xvfb was not found in /proc");
}

// Times of one kind of step: wall clock, and this thread's CPU time (which
// leaves out waiting, for the X server or for other programs on the machine);
// with a server clock, the X server's CPU time during the step too.
struct Samples {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  std::vector<double> process_cpu_ms;  // every thread of the process
  std::vector<double> server_cpu_ms;
  const ProcessClock* server = nullptr;

  void Time(const std::function<void()>& step) {
    const double cpu_start = ThreadCpuMs();
    const double process_start = ProcessCpuMs();
    const double server_start = server != nullptr ? server->Ms() : 0;
    const auto start = Clock::now();
    step();
    wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_ms.push_back(ThreadCpuMs() - cpu_start);
    process_cpu_ms.push_back(ProcessCpuMs() - process_start);
    if (server != nullptr) server_cpu_ms.push_back(server->Ms() - server_start);
  }
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
  static double Mean(const std::vector<double>& values) {
    double sum = 0;
    for (double value : values) sum += value;
    return sum / static_cast<double>(values.size());
  }
  double wall() const { return Median(wall_ms); }
  double cpu() const { return Median(cpu_ms); }
  double process_cpu() const { return Mean(process_cpu_ms); }
  double server_cpu() const { return server_cpu_ms.empty() ? 0 : Mean(server_cpu_ms); }
};

// Runs `step` twice to warm up, then `count` times.
Samples Measure(int count, const std::function<void()>& step) {
  step();
  step();
  Samples samples;
  for (int i = 0; i < count; ++i) samples.Time(step);
  return samples;
}

void Print(const char* what, const Samples& samples) {
  std::printf("  %-42s %8.2f ms median %8.2f ms mean %8.2f ms CPU\n", what, samples.wall(),
              Samples::Mean(samples.wall_ms), samples.cpu());
}

std::string Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return {};
}

// Screen content as an office screen shows it: a title bar, lines of small
// dark text on a light background, a photograph-like region, a task bar; the
// text and the photograph fill the same share of a larger screen.
std::vector<std::uint8_t> MakeContent(const std::string& folder) {
  // Lines of words, each drawn on its own (ImageMagick's policy refuses text from files).
  const char* words[] = {"capture", "frame",   "viewer", "network", "browser",  "lesson",  "screen", "display",
                         "pointer", "sharing", "memo",   "server",  "interval", "quality", "page",   "folder"};
  std::string text;
  unsigned seed = 12345;
  const int lines = (kHeight - 120) / 16;
  const std::size_t line_length = static_cast<std::size_t>(kWidth) * 150 / 1920;
  for (int line = 0; line < lines; ++line) {
    std::string row;
    while (row.size() < line_length) {
      seed = seed * 1103515245u + 12345u;
      row += words[(seed >> 16) % 16];
      row += (seed >> 8) % 7 == 0 ? ". " : " ";
    }
    text += " -annotate +24+" + std::to_string(60 + line * 16) + " '" + row + "'";
  }
  // Positions and sizes of the 1920 x 1080 layout, scaled to this screen.
  const auto across = [](int x) { return std::to_string(x * kWidth / 1920); };
  const auto down = [](int y) { return std::to_string(y * kHeight / 1080); };
  const std::string right = std::to_string(kWidth - 1), bottom = std::to_string(kHeight - 1);
  const std::string ppm = folder + "/content.ppm";
  Run("convert -size " + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
      " xc:'#f4f4f2'"
      " -fill '#2d3e50' -draw 'rectangle 0,0 " +
      right +
      ",31'"
      " -fill '#e8e8e8' -draw 'rectangle 0," +
      std::to_string(kHeight - 40) + " " + right + "," + bottom +
      "'"
      " -fill '#3b7dd8' -draw 'rectangle 8," +
      std::to_string(kHeight - 34) + " 120," + std::to_string(kHeight - 7) +
      "'"
      " -font DejaVu-Sans -pointsize 13 -fill '#222222'" +
      text + " \\( -size " + across(760) + "x" + down(560) +
      " -seed 7 plasma:fractal -blur 0x1.2 -attenuate 0.4 +noise Gaussian \\)"
      " -geometry +" +
      across(1140) + "+" + down(240) + " -composite -depth 8 ppm:" + ppm);
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  if (magic != "P6" || width != kWidth || height != kHeight || max != 255) throw std::runtime_error("bad PPM");
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return rgb;
}

// The floor for the grab: one MIT-SHM GetImage of the whole root window into
// a segment attached once, nothing else.
class BareGrab {
 public:
  explicit BareGrab(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    id_ = shmget(IPC_PRIVATE, static_cast<std::size_t>(kWidth) * kHeight * 4, IPC_CREAT | 0600);
    address_ = shmat(id_, nullptr, 0);
    segment_ = xcb_generate_id(connection_);
    xcb_generic_error_t* error = xcb_request_check(connection_, xcb_shm_attach_checked(connection_, segment_, id_, 0));
    shmctl(id_, IPC_RMID, nullptr);
    if (error != nullptr || address_ == reinterpret_cast<void*>(-1)) throw std::runtime_error("no shared memory");
  }
  ~BareGrab() {
    shmdt(address_);
    xcb_disconnect(connection_);
  }
  const std::uint8_t* Grab() {
    auto* reply = xcb_shm_get_image_reply(
        connection_,
        xcb_shm_get_image(connection_, root_, 0, 0, kWidth, kHeight, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
        nullptr);
    if (reply == nullptr) throw std::runtime_error("GetImage failed");
    std::free(reply);
    return static_cast<const std::uint8_t*>(address_);
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  int id_ = -1;
  void* address_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
};

// The floor for the encoding: libjpeg-turbo with its defaults at quality 90,
// fed the grabbed pixels in their own byte order (colour), into libjpeg's
// memory destination.
std::size_t BareEncode(const std::uint8_t* pixels) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = kWidth;
  info.image_height = kHeight;
  info.input_components = 4;
  info.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(info.next_scanline) * kWidth * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::free(out);
  return size;
}

// The ticks of a sharing run, pointer shown, colour: on a still screen and
// on one changed before every tick, against a tick that writes whatever
// happened (CaptureScreen, as every tick did before); on `display` (with
// DAMAGE) and on a second server without DAMAGE showing the same picture.
// The kinds take turns in blocks of ten ticks; a still block starts with a
// tick that is not counted, which takes in the changes of the block before.
void TickBench(int count, const std::vector<std::uint8_t>& content, const std::string& display,
               pelvar::test::XScreen& screen, const pelvar::test::TempDir& folder) {
  using pelvar::capture::TickResult;
  pelvar::test::Xvfb plain(kWidth, kHeight, 24, {"-extension", "DAMAGE"});
  pelvar::test::XScreen plain_screen(plain.display());
  plain_screen.PutRgb(0, 0, kWidth, kHeight, content);
  plain_screen.WarpPointer(700, 500);
  plain_screen.Sync();
  const ProcessClock damage_server(ChildXvfb(false, "DAMAGE"));
  const ProcessClock plain_server(ChildXvfb(true, "DAMAGE"));
  const pelvar::capture::FrameSettings settings{true, false, false};

  struct Kind {
    Kind(const char* what_text, pelvar::test::XScreen* drawn_on, bool capture_tick)
        : what(what_text), screen(drawn_on), tick(capture_tick) {}
    const char* what;
    pelvar::test::XScreen* screen;  // drawn on before each tick; none for a still screen
    bool tick;                      // CaptureTick, else CaptureScreen
    std::unique_ptr<pelvar::capture::X11Source> source;
    pelvar::capture::StillFrameRule rule;
    std::string file;
    Samples samples;
    int written = 0;
  };
  Kind kinds[] = {
      {"every tick writes (CaptureScreen, before)", nullptr, false},
      {"CaptureTick, changed since the last tick", &screen, true},
      {"CaptureTick, still screen", nullptr, true},
      {"without DAMAGE: changed", &plain_screen, true},
      {"without DAMAGE: still (grab and compare)", nullptr, true},
  };
  for (int i = 0; i < 5; ++i) {
    Kind& kind = kinds[i];
    const bool on_plain = i >= 3;
    kind.source = std::make_unique<pelvar::capture::X11Source>(on_plain ? plain.display() : display);
    kind.file = folder / ("tick-" + std::to_string(i) + ".jpg");
    kind.samples.server = on_plain ? &plain_server : &damage_server;
  }
  unsigned colour = 0;
  const auto tick = [&](Kind& kind) {
    if (!kind.tick) {
      pelvar::capture::CaptureScreen(*kind.source, kind.file, true, false, false);
      return TickResult::kWritten;
    }
    return pelvar::capture::CaptureTick(*kind.source, kind.rule, kind.file, settings);
  };
  constexpr int kBlock = 10;
  for (int block = -1; block < (count + kBlock - 1) / kBlock; ++block) {
    for (Kind& kind : kinds) {
      if (kind.screen == nullptr && kind.tick) tick(kind);  // the changes of the other blocks
      for (int i = 0; i < kBlock; ++i) {
        if (kind.screen != nullptr) {
          colour = colour * 1103515245u + 12345u;
          kind.screen->Fill(kWidth / 3, kHeight / 2, 16, 16,
                            {static_cast<std::uint8_t>(colour >> 24), static_cast<std::uint8_t>(colour >> 16), 0});
          kind.screen->Sync();
        }
        if (block < 0) {
          tick(kind);
          continue;
        }
        TickResult result = TickResult::kKept;
        kind.samples.Time([&] { result = tick(kind); });
        if (result == TickResult::kWritten) ++kind.written;
      }
    }
  }

  const int ticks = static_cast<int>(kinds[0].samples.wall_ms.size());
  std::printf("\nTicks of a sharing run at %dx%d (pointer shown, colour), %d each, in blocks of %d taking turns\n",
              kWidth, kHeight, ticks, kBlock);
  std::printf("  %-42s %9s %11s %12s %12s  %s\n", "", "wall", "CPU thread", "CPU process", "X server CPU",
              "frames written");
  for (const Kind& kind : kinds) {
    std::printf("  %-42s %6.2f ms %8.3f ms %9.3f ms %9.3f ms  %d of %d\n", kind.what, kind.samples.wall(),
                kind.samples.cpu(), kind.samples.process_cpu(), kind.samples.server_cpu(), kind.written, ticks);
  }
  const auto all = [](const Kind& kind) { return kind.samples.process_cpu() + kind.samples.server_cpu(); };
  std::printf("  still / changed, with DAMAGE: %.3f CPU thread, %.3f process and X server (target <= 0.1)\n",
              kinds[2].samples.cpu() / kinds[1].samples.cpu(), all(kinds[2]) / all(kinds[1]));
  std::printf("  still / changed, without DAMAGE: %.3f CPU thread, %.3f process and X server\n",
              kinds[4].samples.cpu() / kinds[3].samples.cpu(), all(kinds[4]) / all(kinds[3]));
  std::printf("  changed / before: %.3f wall, %.3f CPU thread, %.3f process and X server (target <= 1)\n",
              kinds[1].samples.wall() / kinds[0].samples.wall(), kinds[1].samples.cpu() / kinds[0].samples.cpu(),
              all(kinds[1]) / all(kinds[0]));
  std::printf("  one core's share at each Speed (this process and the X server, mean CPU per tick / interval)\n");
  std::printf("  %-42s", "Speed (ms)");
  const int speeds[] = {100, 200, 500, 1000, 2000};
  for (int speed : speeds) std::printf(" %7d", speed);
  std::printf("\n");
  for (const int i : {0, 1, 2, 4}) {
    std::printf("  %-42s", kinds[i].what);
    for (int speed : speeds) std::printf(" %6.1f%%", 100 * all(kinds[i]) / speed);
    std::printf("\n");
  }
}

#ifdef PELVAR_BENCH_PORTAL
// The picture of the X11 part on a headless GNOME desktop, shared through the
// ScreenCast portal; the X11 call on Xvfb takes turns with it.
void PortalBench(int count, const std::string& content_ppm, const std::string& frame_file) {
  if (const std::string missing = pelvar::test::HeadlessGnomeMissing(); !missing.empty()) {
    std::printf("\nPortal part skipped: %s\n", missing.c_str());
    return;
  }
  using pelvar::capture::PortalScreen;
  // The desktop's bus and runtime folder for the portal; the X11 call keeps
  // its Xvfb.
  const std::string x_display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  pelvar::test::HeadlessGnome desktop(kWidth, kHeight);
  desktop.EnterThisProcess();
  std::string token;
  {
    // The presenter's consent, once, on the known-colour window (where the
    // chooser is found), kept as a restore token.
    pelvar::test::ColourWindow quarters(desktop);
    pelvar::test::DesktopHand hand(desktop);
    pelvar::capture::PortalRequest request;
    PortalScreen first(request);
    hand.AnswerChooser(true);
    pelvar::test::WaitUntil([&] { return !first.Status().restore_token.empty(); });
    token = first.Status().restore_token;
    if (token.empty()) throw std::runtime_error("no restore token: " + first.Status().reason);
  }
  pelvar::test::ColourWindow picture(desktop, content_ppm);
  ::setenv("DISPLAY", x_display.c_str(), 1);

  // Start with the token to the first frame written, five times.
  std::vector<double> first_frame_ms;
  for (int round = 0; round < 5; ++round) {
    pelvar::capture::PortalRequest request;
    request.restore_token = token;
    const auto start = Clock::now();
    PortalScreen source(request);
    while (true) {
      try {
        pelvar::capture::CaptureScreen(source, source, frame_file, true, false, false);
        break;
      } catch (const pelvar::capture::NoPictureYet&) {
        if (Clock::now() - start > std::chrono::seconds(30)) throw std::runtime_error("no first frame");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    first_frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    token = source.Status().restore_token;
  }

  pelvar::capture::PortalRequest request;
  request.restore_token = token;
  PortalScreen source(request);
  pelvar::test::WaitUntil([&] { return source.Status().has_picture; });
  std::printf("\nThe same picture on a headless GNOME (mutter %dx%d), shared through the ScreenCast portal\n", kWidth,
              kHeight);
  Samples x11, portal;
  pelvar::capture::X11Source x11_source(x_display);
  for (int round = -2; round < count; ++round) {
    Samples warm_up[2];
    Samples& x11_kept = round < 0 ? warm_up[0] : x11;
    Samples& portal_kept = round < 0 ? warm_up[1] : portal;
    x11_kept.Time([&] { pelvar::capture::CaptureScreen(x11_source, frame_file, true, false, false); });
    portal_kept.Time([&] { pelvar::capture::CaptureScreen(source, source, frame_file, true, false, false); });
  }
  const auto print = [](const char* what, const Samples& samples) {
    std::printf("  %-42s %8.2f ms median %8.2f ms CPU (thread) %8.2f ms CPU (process, mean)\n", what, samples.wall(),
                samples.cpu(), samples.process_cpu());
  };
  print("X11 tick (Xvfb, colour, pointer)", x11);
  print("portal tick (GNOME, colour, pointer)", portal);
  std::printf("  portal / X11 CPU per tick: %.3f thread, %.3f process (target <= 1.1)\n", portal.cpu() / x11.cpu(),
              portal.process_cpu() / x11.process_cpu());
  std::sort(first_frame_ms.begin(), first_frame_ms.end());
  std::printf(
      "  asking with a restore token to the first frame written: median %.0f ms, %.0f to %.0f ms over %zu "
      "starts (target <= 500)\n",
      first_frame_ms[first_frame_ms.size() / 2], first_frame_ms.front(), first_frame_ms.back(), first_frame_ms.size());

  std::printf("\nResident memory over 1000 portal ticks (colour, grey and half in turn)\n");
  long after_10 = 0, highest = 0;
  for (int call = 1; call <= 1000; ++call) {
    pelvar::capture::CaptureScreen(source, source, frame_file, true, call % 3 == 1, call % 3 == 2);
    const long resident = ResidentKiB();
    if (call == 10) after_10 = resident;
    if (call >= 10) highest = std::max(highest, resident);
    if (call == 10 || call % 250 == 0) std::printf("  after %4d ticks: %ld KiB\n", call, resident);
  }
  std::printf("  growth from tick 10 to the highest after it: %ld KiB\n", highest - after_10);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  int count = 100;
  bool only_ticks = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--ticks") {
      only_ticks = true;
    } else if (argument == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &kWidth, &kHeight) != 2 || kWidth < 64 || kHeight < 64) {
        std::fprintf(stderr, "capture_bench: --size wants WIDTHxHEIGHT, such as 3840x2160\n");
        return 2;
      }
    } else {
      count = std::max(5, std::atoi(argument.c_str()));
    }
  }
  try {
    pelvar::test::TempDir folder;
    const std::vector<std::uint8_t> content = MakeContent(folder.path());
    pelvar::test::Xvfb xvfb(kWidth, kHeight, 24);
    pelvar::test::XScreen screen(xvfb.display());
    screen.PutRgb(0, 0, kWidth, kHeight, content);
    screen.WarpPointer(700, 500);
    screen.Sync();
    // The source that the app's sharing session would get for this display.
    pelvar::capture::X11Source source(xvfb.display());
    const std::string frame_file = folder / "desktop.jpg";
    if (only_ticks) {
      TickBench(count, content, xvfb.display(), screen, folder);
      return 0;
    }

    std::printf("Frame capture on a %dx%d Xvfb screen (text and a photographic region), %d calls each\n", kWidth,
                kHeight, count);
    pelvar::capture::CaptureScreen(source, frame_file, true, false, false);
    const auto colour_bytes = pelvar::test::ReadFile(frame_file).size();
    pelvar::capture::CaptureScreen(source, frame_file, true, true, false);
    const auto grey_bytes = pelvar::test::ReadFile(frame_file).size();
    std::printf("  frame file: %zu bytes colour, %zu bytes grey\n\n", colour_bytes, grey_bytes);

    // The whole calls and the floor take turns, round by round, so that the
    // load of a shared machine falls on all of them alike.
    // The bare encoding reads the bare grab's segment right after the grab,
    // as a capture must: pixels just written by the X server, not ones left
    // warm in the cache by the previous round.
    BareGrab bare(xvfb.display());
    const std::uint8_t* grabbed = nullptr;
    pelvar::capture::XcbDisplay display(xvfb.display());
    // The library's steps of a colour call without the file: what the call
    // costs apart from the file system.
    const auto capture_in_memory = [&display] {
      display.RequestPointer();
      const pelvar::capture::GrabbedFrame frame = display.Grab();
      if (const auto pointer = display.ReadPointer()) {
        pelvar::capture::DrawCursor(frame.pixels, pointer->image, pointer->position);
      }
      return pelvar::capture::EncodeJpeg(frame.pixels, pelvar::capture::JpegColour::kColour).size();
    };
    constexpr int kKinds = 6;
    Samples colour, grey, half, in_memory, bare_grab, bare_encode;
    for (int round = -2; round < count; ++round) {
      Samples* keep[kKinds] = {&colour, &grey, &half, &in_memory, &bare_grab, &bare_encode};
      Samples warm_up[kKinds];
      if (round < 0) {
        for (int i = 0; i < kKinds; ++i) keep[i] = &warm_up[i];
      }
      keep[0]->Time([&] { pelvar::capture::CaptureScreen(source, frame_file, true, false, false); });
      keep[1]->Time([&] { pelvar::capture::CaptureScreen(source, frame_file, true, true, false); });
      keep[2]->Time([&] { pelvar::capture::CaptureScreen(source, frame_file, true, false, true); });
      keep[3]->Time([&] { capture_in_memory(); });
      keep[4]->Time([&] { grabbed = bare.Grab(); });
      keep[5]->Time([&] { BareEncode(grabbed); });
    }
    std::printf("Whole calls (pointer drawn), and the floor: the same pixels without the library\n");
    Print("CaptureScreen colour", colour);
    Print("CaptureScreen grey", grey);
    Print("CaptureScreen colour, half", half);
    Print("the colour call's steps without the file", in_memory);
    Print("bare MIT-SHM grab", bare_grab);
    Print("bare libjpeg-turbo encoding of that grab", bare_encode);

    std::printf("\nStages of a call, one by one\n");
    FrameView frame;
    Print("grab (RandR area + MIT-SHM GetImage)", Measure(count, [&] { frame = display.Grab().pixels; }));
    std::optional<pelvar::capture::Pointer> pointer;
    Print("pointer (XFixes image + blend)", Measure(count, [&] {
            pointer = display.ReadPointer();
            if (pointer) pelvar::capture::DrawCursor(frame, pointer->image, pointer->position);
          }));
    Print("half blanking", Measure(count, [&] { pelvar::capture::BlankRightHalf(frame); }));
    frame = display.Grab().pixels;
    std::vector<unsigned char> jpeg;
    Print("encoding colour",
          Measure(count, [&] { jpeg = pelvar::capture::EncodeJpeg(frame, pelvar::capture::JpegColour::kColour); }));
    Print("writing (whole-file replacement)", Measure(count, [&] {
            pelvar::ReplaceFile(frame_file, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()),
                                pelvar::Durability::kWritten);
          }));
    Print("encoding grey (grey samples included)",
          Measure(count, [&] { jpeg = pelvar::capture::EncodeJpeg(frame, pelvar::capture::JpegColour::kGrey); }));
    Print("MakeStopImage", Measure(count, [&] { pelvar::capture::MakeStopImage(folder / "stop.jpg"); }));
    Print("connecting afresh + first grab", Measure(std::max(5, count / 10), [&] {
            pelvar::capture::XcbDisplay fresh(xvfb.display());
            fresh.Grab();
          }));

    std::printf("\nTargets (medians)\n");
    const double floor_wall = bare_grab.wall() + bare_encode.wall();
    const double floor_cpu = bare_grab.cpu() + bare_encode.cpu();
    std::printf("  CaptureScreen colour / (bare grab + bare encode): %.3f wall, %.3f CPU (target <= 1.15)\n",
                colour.wall() / floor_wall, colour.cpu() / floor_cpu);
    std::printf("  the same without the file: %.3f wall, %.3f CPU\n", in_memory.wall() / floor_wall,
                in_memory.cpu() / floor_cpu);
    std::printf("  CaptureScreen grey / colour: %.3f wall, %.3f CPU (target <= 1)\n", grey.wall() / colour.wall(),
                grey.cpu() / colour.cpu());

    std::printf("\nResident memory over 1000 CaptureScreen calls (colour, grey and half in turn)\n");
    long after_10 = 0, highest = 0;
    for (int call = 1; call <= 1000; ++call) {
      pelvar::capture::CaptureScreen(source, frame_file, true, call % 3 == 1, call % 3 == 2);
      const long resident = ResidentKiB();
      if (call == 10) after_10 = resident;
      if (call >= 10) highest = std::max(highest, resident);
      if (call == 10 || call % 250 == 0) std::printf("  after %4d calls: %ld KiB\n", call, resident);
    }
    std::printf("  growth from call 10 to the highest after it: %ld KiB\n", highest - after_10);
    TickBench(count, content, xvfb.display(), screen, folder);
#ifdef PELVAR_BENCH_PORTAL
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);  // the X11 call beside the portal's
    PortalBench(count, folder / "content.ppm", frame_file);
#endif
  } catch (const std::exception& error) {
    std::fprintf(stderr, "capture_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
