/*
 * Reports errors in a modal dialog whose Exit button runs the action stored by
 * SetEndProgramAction, or quits the event loop when none is stored; ReportingApplication catches
 * exceptions at Qt's event dispatch and sends them to the same dialog.
 */
#include "app/error_report.h"

#include <QMessageBox>
#include <QPushButton>

namespace pelvar::app {

namespace {

std::function<void()>& EndProgramAction() {
  static std::function<void()> action;
  return action;
}

}  // namespace

void SetEndProgramAction(std::function<void()> action) { EndProgramAction() = std::move(action); }

void ReportError(const QString& message) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), message);
  box.setObjectName(QStringLiteral("ErrorReport"));
  box.addButton(QMessageBox::Ok);
  QPushButton* exit = box.addButton(QStringLiteral("Exit"), QMessageBox::DestructiveRole);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();
  // OK, Escape or closing the box all leave the program running; only Exit goes on.
  if (box.clickedButton() != exit) return;
  if (EndProgramAction()) {
    // Through RunHandler, so an exception thrown by the action is shown in another report instead
    // of leaving this function.
    RunHandler(EndProgramAction());
  } else {
    QCoreApplication::quit();
  }
}

void ShowErrorBox(const QString& caption, const QString& text) {
  QMessageBox::critical(nullptr, caption, text, QMessageBox::Ok);
}

ReportingApplication::ReportingApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool ReportingApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ReportError(QString::fromStdString(error.what()));
  } catch (...) {
    ReportError(QStringLiteral("Unknown error"));
  }
  // After a report the event counts as not handled.
  return false;
}

}  // namespace pelvar::app
