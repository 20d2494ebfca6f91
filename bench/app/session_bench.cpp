// What sharing a Wayland screen costs the app itself, on a headless GNOME
// desktop (1920 x 1080) through the app's sharing session, its desktop source
// factory and the ScreenCast portal, as the running program does it:
//   - the time from Start to the first frame written, with the consent given
//     through the restore token that the first Start kept (the chooser is
//     answered once, by the test fixture's hand), at Speed 100;
//   - within it, the time from Start to the consent (the session in Start);
//   - resident memory over 1,000 ticks of the session.
// It prints figures; it asserts nothing.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/linux/desktop_sources.h"
#include "app/qt/qt_event_loop.h"
#include "app/restore_token.h"
#include "app/sharing_session.h"
#include "tests/support/test_support.h"
#include "tests/wayland/gnome_desktop.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pelvar::test::ResidentKiB;

ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Runs Qt's events until `condition` holds; throws after `deadline`.
void RunUntil(const std::function<bool()>& condition, const char* what, std::chrono::seconds deadline = 60s) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > end) throw std::runtime_error(std::string("timed out waiting for ") + what);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

double Ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

void Print(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %-44s median %6.0f ms, %.0f to %.0f ms over %zu starts\n", what, values[values.size() / 2],
              values.front(), values.back(), values.size());
}

void Bench() {
  pelvar::test::HeadlessGnome desktop(1920, 1080);
  desktop.EnterThisProcess();
  pelvar::test::ColourWindow window(desktop);
  pelvar::test::DesktopHand hand(desktop);

  pelvar::test::AppFolder folder({"mirvoconsole"});
  const std::string frame_file = folder.web("desktop.jpg");
  pelvar::AppSettings settings;
  settings.Port = folder.port();
  settings.Speed = 100;
  int ticks = 0;
  QObject context;
  pelvar::app::QtEventLoop loop(&context);
  pelvar::app::SessionEvents events;
  events.Ticked = [&](std::int32_t) { ++ticks; };
  pelvar::app::SharingSession session(
      loop, folder.dir() + "/",
      {[&] { return settings; }, [] { return pelvar::app::CaptureOptions{}; }},
      pelvar::app::DesktopSourceFactory(), std::move(events));

  // The first Start asks; the hand agrees once, the session keeps the token.
  session.Start();
  hand.AnswerChooser(true);
  RunUntil([&] { return session.state() == pelvar::app::kStart; }, "the consent");
  const pelvar::app::RestoreTokenFile tokens(pelvar::app::StateFolder());
  RunUntil([&] { return !tokens.Read().empty(); }, "the restore token");
  session.Stop();

  std::vector<double> to_consent, to_frame;
  for (int round = 0; round < 5; ++round) {
    const ino_t before = InodeOf(frame_file);
    const auto start = Clock::now();
    session.Start();
    RunUntil([&] { return session.state() == pelvar::app::kStart; }, "the consent through the token");
    to_consent.push_back(Ms(Clock::now() - start));
    RunUntil([&] { return InodeOf(frame_file) != before; }, "the first frame");
    to_frame.push_back(Ms(Clock::now() - start));
    session.Stop();
  }
  std::printf("The app's sharing session on a headless GNOME (1920 x 1080), Speed 100, the restore token kept\n");
  Print("Start to the consent (the session in Start)", to_consent);
  Print("Start to the first frame written (target <= 500)", to_frame);

  std::printf("\nResident memory over 1000 ticks of the session (colour, pointer)\n");
  session.Start();
  RunUntil([&] { return session.state() == pelvar::app::kStart; }, "the consent through the token");
  long after_10 = 0, highest = 0;
  int printed = 0;
  RunUntil(
      [&] {
        if (ticks >= 10 && after_10 == 0) after_10 = ResidentKiB();
        if (ticks >= 10) highest = std::max(highest, ResidentKiB());
        if (ticks >= (printed + 1) * 250) {
          ++printed;
          std::printf("  after %4d ticks: %ld KiB\n", ticks, ResidentKiB());
        }
        return ticks >= 1000;
      },
      "1000 ticks", 600s);
  std::printf("  after 10 ticks: %ld KiB; growth from tick 10 to the highest after it: %ld KiB\n", after_10,
              highest - after_10);
  session.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string missing = pelvar::test::HeadlessGnomeMissing(); !missing.empty()) {
    std::printf("Skipped: %s\n", missing.c_str());
    return 0;
  }
  QCoreApplication application(argc, argv);
  try {
    Bench();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "session_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
