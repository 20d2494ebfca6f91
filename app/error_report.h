#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

namespace pelvar::app {

// The default error report: a modal error dialog with the message. OK goes on
// with the event loop; "Exit" runs the end-program action (see below).
void ReportError(const QString& message);

// What "Exit" in the error report does. Until set, it quits the event loop;
// the program sets it to the main window's Exit, so the page server is ended.
void SetEndProgramAction(std::function<void()> action);

// Runs an event handler and shows what it throws in the default error report.
// Qt's widget layers are built without exceptions, so no exception may travel
// back into Qt: every handler that Qt calls goes through here.
template <class Handler>
void RunHandler(Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& error) {
    ReportError(QString::fromStdString(error.what()));
  } catch (...) {
    ReportError(QStringLiteral("Unknown error"));
  }
}

// A modal error box of the start-up checks: error icon, one OK button.
void ShowErrorBox(const QString& caption, const QString& text);

// The application object: an exception that still reaches the event dispatch
// is reported the same way, and the event loop goes on.
class ReportingApplication : public QApplication {
 public:
  ReportingApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace pelvar::app
