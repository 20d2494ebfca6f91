// mirvoapp: the capture app. Refuses a second copy, checks that the web folder
// and the page server stand beside it, then runs the main window. Ends with
// exit code 0 on every path.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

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

int Run(int argc, char** argv) {
  using namespace pelvar;
  using namespace pelvar::app;

  // Until the checks pass, the title is the executable's name without extension.
  const std::string title = TitleOfExecutable(ExecutablePath());
  std::optional<SingleInstanceLock> lock;
  try {
    lock = SingleInstanceLock::TryAcquire(title);
  } catch (const std::exception& error) {
    // The lock itself failed (not another copy): say why rather than end silently.
    std::fprintf(stderr, "%s: %s\n", title.c_str(), error.what());
    ReportingApplication application(argc, argv);
    ShowErrorBox(QString::fromStdString(title), QString::fromStdString(error.what()));
    return 0;
  }
  if (!lock) return 0;  // another copy runs

  ReportingApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);  // hidden in the tray is still running
  const std::string app_dir = AppDir();
  if (const auto problem = StartUpProblem(app_dir)) {
    ShowErrorBox(QString::fromStdString(title), QString::fromStdString(*problem));
    return 0;
  }
  RemoveLeftoversOfWrites(app_dir);
  // Qt 6 always scales windows to the screen's resolution (laid out for 96 dpi).
  QApplication::setApplicationName(QString::fromLatin1(kProductTitle));

  TForm1 Form1(app_dir);
  SetEndProgramAction([&Form1] { Form1.MenuItem1Click(); });
  const SessionEnd session_end([&Form1] { Form1.MenuItem1Click(); });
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
