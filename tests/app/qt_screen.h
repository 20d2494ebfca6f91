#pragma once

// What the in-process tests of the capture app's window share: a private X
// server and the application object for this test process, a way to answer
// modal dialogs, and waiting while Qt's events run.

#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pelvar::test {

// The display of this process's X server (":N"). The first call starts Xvfb
// and the application object (QT_QPA_PLATFORM=xcb, DISPLAY set, no session
// bus, so the tray is the X11 one); both live until the tests end.
const std::string& TestDisplay();

// Runs Qt's events until `condition` holds or the deadline passes.
bool QtWaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// What a modal message box showed.
struct SeenDialog {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;  // how many buttons it offered
};

// Watches for modal message boxes while alive and closes each with the button
// of `role` (the first button of that role), remembering what it showed.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(QMessageBox::ButtonRole role = QMessageBox::AcceptRole);
  const std::vector<SeenDialog>& seen() const { return seen_; }

 private:
  QTimer timer_;
  std::vector<SeenDialog> seen_;
};

}  // namespace pelvar::test
