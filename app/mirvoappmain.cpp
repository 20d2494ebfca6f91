#include "app/mirvoappmain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStringList>
#include <QTextBlock>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "app/app_pictures.h"
#include "app/elapsed.h"
#include "app/error_report.h"
#include "app/guide_location.h"
#include "app/joincode/join_code.h"
#include "app/local_ip.h"
#include "app/sharing_session.h"
#include "app/text_file.h"
#include "common/program_names.h"
#include "common/settings.h"
#include "common/settings_keys.h"

namespace pelvar::app {

TForm1::TForm1(std::string app_dir, SourceFactory sources, QWidget* parent)
    : QWidget(parent), app_dir_(std::move(app_dir)) {
  setObjectName(QStringLiteral("Form1"));
  controls_ = BuildMainWindowLayout(*this, app_dir_);
  session_ = std::make_unique<SharingSession>(
      loop_, app_dir_,
      SessionInputs{[this] { return SettingsOfControls(); }, [this] { return CaptureOptionsOfControls(); }},
      std::move(sources), EventsOfSession());
  ConnectHandlers();
  RunHandler([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

void TForm1::ConnectHandlers() {
  // Every handler that Qt calls runs through RunHandler (default error report).
  auto handle = [this](void (TForm1::*handler)()) {
    return [this, handler] { RunHandler([&] { (this->*handler)(); }); };
  };
  const MainWindowControls& c = controls_;
  connect(c.run_button, &QPushButton::clicked, this, handle(&TForm1::Button1Click));
  connect(c.save_button, &QPushButton::clicked, this, handle(&TForm1::Button2Click));
  connect(c.start_button, &QPushButton::clicked, this, handle(&TForm1::Button3Click));
  connect(c.stop_button, &QPushButton::clicked, this, handle(&TForm1::Button4Click));
  connect(c.paste_button, &QPushButton::clicked, this, handle(&TForm1::Button5Click));
  connect(c.copy_button, &QPushButton::clicked, this, handle(&TForm1::Button6Click));
  connect(c.clear_button, &QPushButton::clicked, this, handle(&TForm1::Button7Click));
  connect(c.pause_button, &QPushButton::clicked, this, handle(&TForm1::Button8Click));
  connect(c.exit_entry, &QAction::triggered, this, handle(&TForm1::MenuItem1Click));
  connect(c.start_entry, &QAction::triggered, this, handle(&TForm1::MenuItem2Click));
  connect(c.pause_entry, &QAction::triggered, this, handle(&TForm1::MenuItem3Click));
  connect(c.stop_entry, &QAction::triggered, this, handle(&TForm1::MenuItem4Click));
  connect(c.guide_link, &ClickableLabel::clicked, this, handle(&TForm1::Label7Click));
  connect(c.port_box, &QSpinBox::valueChanged, this, handle(&TForm1::SpinEdit1Change));
  connect(c.address_box, &QComboBox::currentTextChanged, this, handle(&TForm1::ShowJoinCode));
  connect(c.tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) RunHandler([this] { TrayIcon1Click(); });
  });
  // Key preview: the window sees every key press before the focused control.
  qApp->installEventFilter(this);
}

SessionEvents TForm1::EventsOfSession() {
  SessionEvents events;
  events.StateChanged = [this](SharingState state) { RunHandler([&] { State012(state); }); };
  events.TransitionDone = [this](SharingState state) { RunHandler([&] { ShowTransition(state); }); };
  events.SharingFailed = [this](const std::string& message) {
    RunHandler([&] { ShowSharingFailed(QString::fromStdString(message)); });
  };
  events.SharingEnded = [this](const std::string& message) {
    RunHandler([&] {
      std::fprintf(stderr, "%s: %s\n", kCaptureAppName, message.c_str());
      ShowTransition(kStop, QString::fromStdString(message));
    });
  };
  events.Ticked = [this](std::int32_t elapsed) { RunHandler([&] { Timer1Timer(elapsed); }); };
  // The session tells it from a task of its own, so the message box may wait.
  events.PageServerFailed = [this](const std::string& why) {
    RunHandler([&] { ShowPageServerFailure(QString::fromStdString(why)); });
  };
  events.FrameWriteWarning = [this](const std::string& reason) {
    RunHandler([&] { ShowFrameWriteWarning(QString::fromStdString(reason)); });
  };
  return events;
}

void TForm1::FormCreate() {
  setWindowIcon(controls_.tray_icon->icon());
  try {
    session_->WriteStopImage();
    if (!std::filesystem::exists(WebFile("memo.txt"))) WriteTextFile(WebFile("memo.txt"), "Hello World!");
  } catch (...) {
    // A missing or read-only web folder must not keep the window from opening.
  }
  session_->EndPageServers();  // one left by an earlier run

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->geometry().width() - width() - 150, 50);
  }

  // Settings that cannot be read are reported once the rest is done: above
  // all the memo is loaded, so that a Save cannot wipe what the user had.
  std::exception_ptr settings_error;
  try {
    LoadSettings(ReadAppSettings(IniFile(app_dir_ + kSettingsFileName)));
  } catch (...) {
    settings_error = std::current_exception();
  }

  IP_List();

  try {
    QStringList lines;
    for (const auto& line : ReadTextLines(WebFile("memo.txt"))) lines << QString::fromStdString(line);
    controls_.memo->setPlainText(lines.join(QLatin1Char('\n')));
  } catch (...) {
    // Without a readable memo file the memo starts empty.
  }

  if (settings_error) std::rethrow_exception(settings_error);
}

void TForm1::LoadSettings(const AppSettings& settings) {
  const MainWindowControls& c = controls_;
  c.port_box->setValue(settings.Port);
  c.speed_box->setValue(settings.Speed);
  c.show_mouse_box->setChecked(settings.ShowMousePointer);
  c.gray_scale_box->setChecked(settings.GrayScale);
  c.half_box->setChecked(settings.Screen12);
  c.automatic_start_box->setChecked(settings.Automaticstart);
  auto_start_pending_ = c.automatic_start_box->isChecked();
  c.title_edit->setText(QString::fromStdString(settings.Title));
}

AppSettings TForm1::SettingsOfControls() {
  const MainWindowControls& c = controls_;
  c.port_box->interpretText();
  c.speed_box->interpretText();
  AppSettings settings;
  settings.Port = c.port_box->value();
  settings.Speed = c.speed_box->value();
  settings.ShowMousePointer = c.show_mouse_box->isChecked();
  settings.GrayScale = c.gray_scale_box->isChecked();
  settings.Screen12 = c.half_box->isChecked();
  settings.Automaticstart = c.automatic_start_box->isChecked();
  settings.Title = c.title_edit->text().toStdString();
  return settings;
}

CaptureOptions TForm1::CaptureOptionsOfControls() const {
  return {.show_mouse = controls_.show_mouse_box->isChecked(),
          .gray_scale = controls_.gray_scale_box->isChecked(),
          .half = controls_.half_box->isChecked()};
}

void TForm1::State012(std::uint8_t State) {
  if (State <= kWaiting) {
    setWindowTitle(StateCaption(static_cast<SharingState>(State)));
    controls_.tray_icon->setToolTip(windowTitle());
    controls_.tray_icon->setIcon(controls_.state_pictures[State == kWaiting ? std::uint8_t{kPause} : State]);
  }
  setWindowIcon(controls_.tray_icon->icon());
}

void TForm1::ShowTransition(SharingState state, const QString& balloon) {
  const MainWindowControls& c = controls_;
  const bool running = state == kStart;
  // While the desktop asks, Start and Pause have nothing to do; Stop takes
  // the question back.
  const bool may_start = state == kStop || state == kPause;
  c.start_button->setEnabled(may_start);
  c.pause_button->setEnabled(running);
  c.stop_button->setEnabled(state != kStop);
  c.start_entry->setEnabled(may_start);
  c.pause_entry->setEnabled(running);
  c.stop_entry->setEnabled(state != kStop);
  (running ? c.pause_button : state == kWaiting ? c.stop_button : c.start_button)->setFocus();
  static const QString kBalloonTexts[] = {QStringLiteral("Stop"), QStringLiteral("Start"), QStringLiteral("Pause"),
                                          kWaitingText};
  ShowBalloon(balloon.isEmpty() ? kBalloonTexts[state] : balloon, QSystemTrayIcon::Information);
}

void TForm1::ShowBalloon(const QString& text, QSystemTrayIcon::MessageIcon icon) {
  BalloonTrayIcon& tray = *controls_.tray_icon;
  tray.BalloonTitle = QStringLiteral("Server status");
  tray.BalloonFlags = icon;
  tray.BalloonHint = text;
  tray.ShowBalloonHint();
}

void TForm1::ShowPageServerFailure(const QString& why) {
  ShowBalloon(why, QSystemTrayIcon::Warning);
  ReportError(why);
}

void TForm1::ShowFrameWriteWarning(const QString& reason) {
  frame_warning_ = !reason.isEmpty();
  if (frame_warning_)
    ShowBalloon(QLatin1String(kFramesNotWritten) + QStringLiteral(": ") + reason, QSystemTrayIcon::Warning);
}

void TForm1::ShowSharingFailed(const QString& message) {
  ShowTransition(kStop);
  std::fprintf(stderr, "%s: %s\n", kCaptureAppName, message.toLocal8Bit().constData());
  // Without a parent: the window may be minimized or in the tray, and a box
  // that belongs to it would be hidden with it.
  QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), message, QMessageBox::Ok);
  box.setObjectName(QStringLiteral("SharingFailed"));
  box.exec();
}

void TForm1::Button3Click() { session_->Start(); }
void TForm1::Button8Click() { session_->Pause(); }
void TForm1::Button4Click() { session_->Stop(); }
void TForm1::MenuItem2Click() { Button3Click(); }
void TForm1::MenuItem3Click() { Button8Click(); }
void TForm1::MenuItem4Click() { Button4Click(); }

void TForm1::Timer1Timer(std::int32_t Elapsed) {
  QString caption = StateCaption(kStart) + QStringLiteral(" - ") + QString::fromStdString(FormatElapsed(Elapsed, true));
  if (frame_warning_) caption += QStringLiteral(" - ") + QLatin1String(kFramesNotWritten);
  setWindowTitle(caption);
  controls_.tray_icon->setToolTip(windowTitle());
}

void TForm1::SaveIni() { session_->SaveSettings(); }

void TForm1::IP_List() {
  const QString port = QString::number(controls_.port_box->value());
  QComboBox* addresses = controls_.address_box;
  addresses->clear();
  addresses->addItem(QStringLiteral("http://127.0.0.1:") + port);
  addresses->addItem(QStringLiteral("http://") + QString::fromStdString(GetLocalIP()) + QLatin1Char(':') + port);
  addresses->setCurrentIndex(1);
}

std::vector<std::string> TForm1::MemoLines() const {
  // Block by block, not toPlainText(), which turns a no-break space into a
  // space and a line separator into a line break. An empty memo has no line.
  std::vector<std::string> lines;
  const QTextDocument& memo = *controls_.memo->document();
  if (memo.isEmpty()) return lines;
  for (QTextBlock block = memo.begin(); block.isValid(); block = block.next()) {
    lines.push_back(block.text().toStdString());
  }
  return lines;
}

void TForm1::Button2Click() {
  WriteTextLines(WebFile("memo.txt"), MemoLines());
  SaveIni();
}

void TForm1::Button7Click() { controls_.memo->clear(); }

void TForm1::Button5Click() { controls_.memo->paste(); }

void TForm1::Button6Click() {
  controls_.address_box->lineEdit()->selectAll();
  controls_.address_box->lineEdit()->copy();
}

void TForm1::Button1Click() { QDesktopServices::openUrl(QUrl::fromUserInput(controls_.address_box->currentText())); }

void TForm1::Label7Click() { QDesktopServices::openUrl(GuideUrl(app_dir_)); }

void TForm1::ShowJoinCode() {
  const QImage code = joincode::RenderJoinCode(controls_.address_box->currentText());
  controls_.join_code->setPixmap(code.isNull() ? Logo(joincode::kJoinCodeSide) : QPixmap::fromImage(code));
}

void TForm1::SpinEdit1Change() { IP_List(); }

void TForm1::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
  if ((Key == Qt::Key_S && (Shift & Qt::ControlModifier)) || Key == Qt::Key_F5) {
    Button2Click();
  } else if (Key == Qt::Key_F9) {
    // As the Start button's flag says: nothing while the desktop asks.
    if (session_->state() == kStart) {
      Button8Click();
    } else if (session_->state() != kWaiting) {
      Button3Click();
    }
  }
}

void TForm1::FormShow() {
  if (!auto_start_pending_) return;
  auto_start_pending_ = false;
  Button3Click();
  // Minimized once the showing is through: changing the state inside the
  // show itself would race the window's mapping.
  QTimer::singleShot(0, this, [this] { RunHandler([this] { MinimizeApp(); }); });
}

bool TForm1::TrayAvailable() const {
  return controls_.tray_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TForm1::MinimizeApp() { showMinimized(); }

void TForm1::FormWindowStateChange() {
  // Without a system tray the window stays minimized in the task bar: hidden,
  // the user would have no way back to it.
  if (!isMinimized() || !TrayAvailable()) return;
  QTimer::singleShot(0, this, [this] {
    if (isMinimized()) hide();
  });
}

void TForm1::TrayIcon1Click() {
  if (isMinimized() || !isVisible()) {
    showNormal();
    raise();
    activateWindow();
  } else {
    MinimizeApp();
  }
}

bool TForm1::FormCloseQuery() {
  // Exit from the tray menu always ends the program. Any other close request
  // on the active window (title-bar button, Alt+F4) sends it to the tray.
  if (exit_requested_) return true;
  if (isActiveWindow()) {
    MinimizeApp();
    return false;
  }
  return true;
}

void TForm1::MenuItem1Click() {
  // The close turns the capture timer off first (FormClose), before anything
  // that could fail.
  exit_requested_ = true;
  close();
}

void TForm1::FormClose() { session_->Exit(); }

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) RunHandler([this] { FormShow(); });
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) RunHandler([this] { FormWindowStateChange(); });
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (closed_) {
    event->accept();
    return;
  }
  bool may_close = true;
  RunHandler([&] { may_close = FormCloseQuery(); });
  if (!may_close) {
    event->ignore();
    return;
  }
  // The window closes even when FormClose fails (its error is reported), so
  // a lost web folder can never keep the user from ending the program.
  closed_ = true;
  RunHandler([this] { FormClose(); });
  controls_.tray_icon->hide();
  event->accept();
  emit Closed();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    auto* key = static_cast<QKeyEvent*>(event);
    // A key press travels from the focused widget up to its parents; act on
    // its first delivery only, and only in this window.
    QWidget* first = QApplication::focusWidget() ? QApplication::focusWidget() : this;
    if (watched == first && first->window() == this) {
      RunHandler([&] { FormKeyDown(key->key(), key->modifiers()); });
    }
    // Shift+Enter in the memo starts a new line, as Enter does. The text
    // field would insert a line separator (U+2028), which the memo keeps as
    // a character of the line and would save as one.
    if (watched == controls_.memo && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      key->setModifiers(key->modifiers() & ~Qt::ShiftModifier);
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pelvar::app
