/*
 * Sets up one shared Qt test environment for the whole test process: a private Xvfb server, a
 * temporary runtime folder and one ReportingApplication. All three are created lazily by the first
 * TestDisplay call and freed together in TearDown when googletest finishes. QtWaitUntil runs Qt's
 * events while polling a condition. DialogAnswerer polls every 20 ms for the active modal message
 * box, records what it showed and answers it.
 */
#include "tests/app/qt_screen.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "app/error_report.h"
#include "tests/support/test_support.h"

namespace pelvar::test {

namespace {

class QtScreen : public ::testing::Environment {
 public:
  void Start() {
    // Start runs its setup once; later TestDisplay calls find application_ set and reuse the same
    // server and application.
    if (application_) return;
    xvfb_ = std::make_unique<Xvfb>();
    runtime_ = std::make_unique<TempDir>();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");  // an X11 session: the X source, never the portal
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("PELVAR_SCREEN_SOURCE");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // the X11 tray, never a desktop's D-Bus one
    // The application is built only after the environment is set, because Qt reads the platform
    // and display variables when the application object is constructed.
    application_ = std::make_unique<app::ReportingApplication>(argc_, argv_);
    application_->setQuitOnLastWindowClosed(false);
  }
  const std::string& display() const { return xvfb_->display(); }
  void TearDown() override {
    // The application goes first, while its X server still runs; the runtime folder is removed
    // last.
    application_.reset();
    xvfb_.reset();
    runtime_.reset();
  }

 private:
  int argc_ = 1;
  // argc_ and argv_ point into this object and must live as long as application_, since
  // QApplication keeps references to them.
  char name_[16] = "app_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<TempDir> runtime_;
  std::unique_ptr<app::ReportingApplication> application_;
};

// googletest owns the environment object; the raw pointer only lets TestDisplay reach it.
QtScreen* const screen = static_cast<QtScreen*>(::testing::AddGlobalTestEnvironment(new QtScreen));

}  // namespace

const std::string& TestDisplay() {
  screen->Start();
  return screen->display();
}

bool QtWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  return QTest::qWaitFor(condition, static_cast<int>(deadline.count()));
}

DialogAnswerer::DialogAnswerer(QMessageBox::ButtonRole role) {
  timer_.setInterval(20);
  QObject::connect(&timer_, &QTimer::timeout, [this, role] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    // The dialog is recorded before it is answered, so seen() also lists boxes that offered no
    // button of the wanted role.
    seen_.push_back({box->windowTitle(), box->text(), box->icon(), static_cast<int>(box->buttons().size())});
    for (QAbstractButton* button : box->buttons()) {
      if (box->buttonRole(button) == role) {
        button->click();
        return;
      }
    }
    // With no button of the role, the box is closed instead, so a test never hangs on an
    // unexpected dialog.
    box->close();
  });
  timer_.start();
}

}  // namespace pelvar::test
