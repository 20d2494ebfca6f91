// mirvoapp: the capture app. Refuses a second copy, checks that the web folder
// and the page server stand beside it, then runs the main window. Ends with
// exit code 0 on every path, a signal at any moment included.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/capture/source_loader.h"
#include "app/error_report.h"
#include "app/mirvoappmain.h"
#include "app/session_end.h"
#include "app/startup_checks.h"
#include "common/app_dir.h"
#include "common/instance_lock.h"

namespace {

std::string ExecutablePath() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// Before the window exists, a signal ends every event loop that runs (a
// start-up box waiting for the user included), and the program ends with 0.
void LeaveEveryEventLoop() { QCoreApplication::exit(0); }

// In a Wayland session the window is a native Wayland client: Qt is asked
// for its Wayland platform first, with XWayland's xcb behind it for a machine
// without Qt's Wayland plugin. A platform the user chose stays.
void PreferWaylandPlatform() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen != nullptr && *chosen != '\0') return;
  if (pelvar::capture::DesktopOfEnvironment().wayland) ::setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
}

// Qt ends the process with abort() when no platform can start: no display to
// connect to (DISPLAY names a server that is not there, or nothing names
// one). Every other path ends with 0 and says why, so this one does too: while
// the application object is made, Qt's fatal message becomes the program's
// own on stderr, and the program ends with 0. Nothing has been started yet
// then (no page server, no file written); the kernel frees the lock.
class NoDisplayEndsQuietly {
 public:
  explicit NoDisplayEndsQuietly(std::string title) {
    Title() = std::move(title);
    Previous() = qInstallMessageHandler(&Handle);
  }
  ~NoDisplayEndsQuietly() { qInstallMessageHandler(Previous()); }
  NoDisplayEndsQuietly(const NoDisplayEndsQuietly&) = delete;
  NoDisplayEndsQuietly& operator=(const NoDisplayEndsQuietly&) = delete;

 private:
  static std::string& Title() {
    static std::string title;
    return title;
  }
  static QtMessageHandler& Previous() {
    static QtMessageHandler previous = nullptr;
    return previous;
  }
  static std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(name) + "=\"" + value + "\"" : std::string(name) + " unset";
  }
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
      if (Previous() != nullptr) Previous()(type, context, message);
      return;
    }
    // Qt's own text goes on to advise a reinstall; its first line is enough.
    const std::string first_line = message.section(QLatin1Char('\n'), 0, 0).toStdString();
    std::fprintf(stderr, "%s: The window cannot be shown: no display can be reached (%s, %s). Qt: %s\n",
                 Title().c_str(), Variable("DISPLAY").c_str(), Variable("WAYLAND_DISPLAY").c_str(),
                 first_line.c_str());
    std::fflush(stderr);
    std::_Exit(0);
  }
};

int Run(int argc, char** argv) {
  using namespace pelvar;
  using namespace pelvar::app;

  // First of all: from here on SIGTERM, SIGINT and SIGHUP end the program in
  // order, never with the signal's exit code.
  SessionEnd session_end;

  PreferWaylandPlatform();
  // Until the checks pass, the title is the executable's name without extension.
  const std::string title = TitleOfExecutable(ExecutablePath());
  std::optional<SingleInstanceLock> lock;
  try {
    lock = SingleInstanceLock::TryAcquire(title);
  } catch (const std::exception& error) {
    // The lock itself failed (not another copy): say why rather than end silently.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), error.what());
    std::optional<NoDisplayEndsQuietly> no_display(std::in_place, title);
    ReportingApplication application(argc, argv);
    no_display.reset();
    session_end.Watch(LeaveEveryEventLoop);
    ShowErrorBox(QString::fromStdString(title), QString::fromStdString(error.what()));
    return 0;
  }
  if (!lock) return 0;  // another copy runs

  std::optional<NoDisplayEndsQuietly> no_display(std::in_place, title);
  ReportingApplication application(argc, argv);
  no_display.reset();
  session_end.Watch(LeaveEveryEventLoop);
  application.setQuitOnLastWindowClosed(false);  // hidden in the tray is still running
  const std::string app_dir = AppDir();
  if (const auto problem = StartUpProblem(app_dir)) {
    ShowErrorBox(QString::fromStdString(title), QString::fromStdString(*problem));
    return 0;
  }
  RemoveLeftoversOfWrites(app_dir);
  // Qt 6 always scales windows to the screen's resolution (laid out for 96 dpi).
  QApplication::setApplicationName(QString::fromLatin1(kProductTitle));
  // The desktop entry of the package: on Wayland the desktop finds the
  // window's name and icon through it.
  QGuiApplication::setDesktopFileName(QStringLiteral("pelvar-screen-sharing"));

  // Creation may show the error report; a signal then closes it, and the
  // window's Exit runs once it is made.
  TForm1 Form1(app_dir);
  session_end.Watch([&Form1] { Form1.MenuItem1Click(); });
  if (session_end.requested()) {
    Form1.MenuItem1Click();
    return 0;
  }
  SetEndProgramAction([&Form1] { Form1.MenuItem1Click(); });
  QObject::connect(&Form1, &TForm1::Closed, &application, &QCoreApplication::quit, Qt::QueuedConnection);
  Form1.show();
  application.exec();
  SetEndProgramAction({});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    return 0;
  }
}
