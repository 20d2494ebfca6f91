/*
 * Ties the Qt main window to MainFormLogic: the window builds its controls, implements
 * MainFormView over them, and forwards each Qt signal and event to the handler of the same product
 * name. Every forwarded call goes through RunHandler, so what a handler throws is reported and
 * does not escape into Qt. The logic is created after the controls, because FormCreate, run last
 * in the constructor, already works through the view. Key presses are caught application-wide by
 * an event filter and handed to FormKeyDown once per press; closing asks FormCloseQuery first and
 * runs FormClose at most once.
 */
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
#include <QUrl>

#include "app/app_pictures.h"
#include "app/error_report.h"
#include "app/joincode/join_code.h"

namespace pelvar::app {

TForm1::TForm1(std::string app_dir, SourceFactory sources, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  controls_ = BuildMainWindowLayout(*this, app_dir);
  // MainFormView is a private base, so this conversion works only inside the class.
  MainFormView& view = *this;  // a private base: only the window hands itself out as the view
  form_ = std::make_unique<MainFormLogic>(view, loop_, std::move(app_dir), std::move(sources));
  ConnectHandlers();
  RunHandler([this] { form_->FormCreate(); });
}

TForm1::~TForm1() = default;

void TForm1::ConnectHandlers() {
  // Every handler that Qt calls runs through RunHandler (default error report).
  auto handle = [this](void (MainFormLogic::*handler)()) {
    // The member-function pointer is called on form_ at the time of the signal, so each connection
    // reaches the live logic object.
    return [this, handler] { RunHandler([&] { (form_.get()->*handler)(); }); };
  };
  const MainWindowControls& c = controls_;
  connect(c.run_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button1Click));
  connect(c.save_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button2Click));
  connect(c.start_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button3Click));
  connect(c.stop_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button4Click));
  connect(c.paste_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button5Click));
  connect(c.copy_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button6Click));
  connect(c.clear_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button7Click));
  connect(c.pause_button, &QPushButton::clicked, this, handle(&MainFormLogic::Button8Click));
  connect(c.exit_entry, &QAction::triggered, this, handle(&MainFormLogic::MenuItem1Click));
  connect(c.start_entry, &QAction::triggered, this, handle(&MainFormLogic::MenuItem2Click));
  connect(c.pause_entry, &QAction::triggered, this, handle(&MainFormLogic::MenuItem3Click));
  connect(c.stop_entry, &QAction::triggered, this, handle(&MainFormLogic::MenuItem4Click));
  connect(c.guide_link, &ClickableLabel::clicked, this, handle(&MainFormLogic::Label7Click));
  // Each change of the Port value, typed or set by LoadSettings, runs SpinEdit1Change.
  connect(c.port_box, &QSpinBox::valueChanged, this, handle(&MainFormLogic::SpinEdit1Change));
  // Every change of the address text runs ShowJoinCode, including the changes that SetAddresses
  // causes while it clears and refills the list.
  connect(c.address_box, &QComboBox::currentTextChanged, this, handle(&MainFormLogic::ShowJoinCode));
  connect(c.tray_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click (Trigger) restores the window; a context click opens the tray menu that
    // the layout attached instead.
    if (reason == QSystemTrayIcon::Trigger) RunHandler([this] { form_->TrayIcon1Click(); });
  });
  // Key preview: the window sees every key press before the focused control.
  qApp->installEventFilter(this);
}

// --- The view.

void TForm1::SetCaption(const std::string& text) { setWindowTitle(QString::fromStdString(text)); }

void TForm1::SetTrayTooltip(const std::string& text) { controls_.tray_icon->setToolTip(QString::fromStdString(text)); }

void TForm1::ShowStatePicture(SharingState state) {
  controls_.tray_icon->setIcon(controls_.state_pictures[state]);
  // The window icon is copied from the tray icon just set, so both always show the same state
  // picture.
  setWindowIcon(controls_.tray_icon->icon());
}

QObject* TForm1::ControlOf(FormControl control) const {
  const MainWindowControls& c = controls_;
  switch (control) {
    case FormControl::Button3:
      return c.start_button;
    case FormControl::Button8:
      return c.pause_button;
    case FormControl::Button4:
      return c.stop_button;
    case FormControl::MenuItem2:
      return c.start_entry;
    case FormControl::MenuItem3:
      return c.pause_entry;
    case FormControl::MenuItem4:
      return c.stop_entry;
  }
  // Reached only for a value outside the enum; SetEnabled and Focus then do nothing, since
  // qobject_cast of a null pointer yields null.
  return nullptr;
}

void TForm1::SetEnabled(FormControl control, bool enabled) {
  QObject* object = ControlOf(control);
  if (auto* widget = qobject_cast<QWidget*>(object)) widget->setEnabled(enabled);
  // Buttons are widgets and menu entries are actions; exactly one of the two casts matches.
  if (auto* action = qobject_cast<QAction*>(object)) action->setEnabled(enabled);
}

void TForm1::Focus(FormControl control) {
  // Menu entries are not widgets and cannot take focus, so focusing one does nothing.
  if (auto* widget = qobject_cast<QWidget*>(ControlOf(control))) widget->setFocus();
}

void TForm1::ShowBalloon(const std::string& title, const std::string& text, BalloonKind kind) {
  BalloonTrayIcon& tray = *controls_.tray_icon;
  tray.BalloonTitle = QString::fromStdString(title);
  tray.BalloonFlags = kind == BalloonKind::kWarning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information;
  tray.BalloonHint = QString::fromStdString(text);
  // The timeout is not set here, so each balloon asks for the layout's default of
  // kBalloonTimeoutMilliseconds.
  tray.ShowBalloonHint();
}

void TForm1::ReportError(const std::string& message) { app::ReportError(QString::fromStdString(message)); }

void TForm1::ShowWarningBox(const std::string& message) {
  // Without a parent: the window may be minimized or in the tray, and a box
  // that belongs to it would be hidden with it.
  QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), QString::fromStdString(message),
                  QMessageBox::Ok);
  box.setObjectName(QStringLiteral("SharingFailed"));
  // exec runs a nested event loop, so the caller waits here until the box is closed, while other
  // events, timers included, keep running.
  box.exec();
}

void TForm1::LoadSettings(const AppSettings& settings) {
  const MainWindowControls& c = controls_;
  c.port_box->setValue(settings.Port);
  c.speed_box->setValue(settings.Speed);
  c.show_mouse_box->setChecked(settings.ShowMousePointer);
  c.gray_scale_box->setChecked(settings.GrayScale);
  c.half_box->setChecked(settings.Screen12);
  c.automatic_start_box->setChecked(settings.Automaticstart);
  c.title_edit->setText(QString::fromStdString(settings.Title));
}

AppSettings TForm1::SettingsOfControls() {
  const MainWindowControls& c = controls_;
  // What is typed in the spin boxes is taken first (clamped), so an
  // unfinished entry is not lost to a Start or Save.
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

int TForm1::PortValue() const { return controls_.port_box->value(); }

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

void TForm1::SetMemoLines(const std::vector<std::string>& lines) {
  QStringList text;
  for (const auto& line : lines) text << QString::fromStdString(line);
  // Lines are joined with line breaks, so {"a", ""} becomes "a\n", which MemoLines reads back as
  // the two lines "a" and ""; an empty list leaves the memo empty, and MemoLines then gives no
  // line.
  controls_.memo->setPlainText(text.join(QLatin1Char('\n')));
}

void TForm1::ClearMemo() { controls_.memo->clear(); }

void TForm1::PasteIntoMemo() { controls_.memo->paste(); }

void TForm1::CopyAddress() {
  // The whole text is selected first because copy() takes only the selection; the selection stays
  // visible afterwards.
  controls_.address_box->lineEdit()->selectAll();
  controls_.address_box->lineEdit()->copy();
}

void TForm1::SetAddresses(const std::vector<std::string>& entries, int selected) {
  QComboBox* addresses = controls_.address_box;
  addresses->clear();
  for (const auto& entry : entries) addresses->addItem(QString::fromStdString(entry));
  // An index of -1 leaves no entry selected and the field empty.
  addresses->setCurrentIndex(selected);
}

std::string TForm1::Address() const { return controls_.address_box->currentText().toStdString(); }

void TForm1::ShowJoinCode(const std::string& text) {
  const QImage code = joincode::RenderJoinCode(QString::fromStdString(text));
  // A null image means the text makes no join code; the logo is then drawn at the join code's side
  // length.
  controls_.join_code->setPixmap(code.isNull() ? Logo(joincode::kJoinCodeSide) : QPixmap::fromImage(code));
}

void TForm1::OpenAddress(const std::string& text) {
  // fromUserInput makes a URL out of loose text, adding a scheme when the text has none.
  QDesktopServices::openUrl(QUrl::fromUserInput(QString::fromStdString(text)));
}

void TForm1::OpenFile(const std::string& path) {
  QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void TForm1::MoveToStartPosition() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Example: on a 1920-pixel-wide screen, a 560-pixel window goes to x = 1920 - 560 - 150 =
    // 1210, y = 50. With no primary screen the window stays where it is.
    move(screen->geometry().width() - width() - 150, 50);
  }
}

bool TForm1::Minimized() const { return isMinimized(); }
bool TForm1::Visible() const { return isVisible(); }
bool TForm1::Active() const { return isActiveWindow(); }

bool TForm1::TrayAvailable() const {
  // Both must hold: the icon is shown (it is hidden once the window has closed) and the desktop
  // has a tray to show it in.
  return controls_.tray_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void TForm1::Minimize() { showMinimized(); }
void TForm1::Hide() { hide(); }

void TForm1::Restore() {
  showNormal();
  raise();
  activateWindow();
}

void TForm1::Close() { close(); }

// --- Qt's events.

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, such as a restore from minimized;
  // FormShow runs only for shows the program itself makes.
  if (!event->spontaneous()) RunHandler([this] { form_->FormShow(); });
}

void TForm1::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A minimize also arrives here, so FormWindowStateChange can hide the window into the tray.
  if (event->type() == QEvent::WindowStateChange) RunHandler([this] { form_->FormWindowStateChange(); });
}

void TForm1::closeEvent(QCloseEvent* event) {
  // A later close request, after the window has closed once, is accepted at once without running
  // the query or FormClose again.
  if (closed_) {
    event->accept();
    return;
  }
  bool may_close = true;
  // may_close changes only if the query returns, so a query that throws leaves it true and the
  // window closes.
  RunHandler([&] { may_close = form_->FormCloseQuery(); });
  if (!may_close) {
    event->ignore();
    return;
  }
  // The window closes even when FormClose fails (its error is reported), so
  // a lost web folder can never keep the user from ending the program.
  closed_ = true;
  RunHandler([this] { form_->FormClose(); });
  // The tray icon is removed now, since it would otherwise stay in the tray after the window has
  // gone.
  controls_.tray_icon->hide();
  event->accept();
  emit Closed();
}

namespace {

// Any key other than S, F5 and F9 maps to kOther, which is still passed to FormKeyDown.
FormKey KeyOf(int key) {
  switch (key) {
    case Qt::Key_S:
      return FormKey::kS;
    case Qt::Key_F5:
      return FormKey::kF5;
    case Qt::Key_F9:
      return FormKey::kF9;
    default:
      return FormKey::kOther;
  }
}

}  // namespace

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // Key events also reach non-widget objects such as the QWindow before its widgets; the widget
  // check leaves those out, so each press counts only once.
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    auto* key = static_cast<QKeyEvent*>(event);
    // A key press travels from the focused widget up to its parents; act on
    // its first delivery only, and only in this window.
    QWidget* first = QApplication::focusWidget() ? QApplication::focusWidget() : this;
    // When no widget has focus, the press goes to the window itself. A press that the focused
    // control ignores travels on to its parents, whose deliveries fail this test.
    if (watched == first && first->window() == this) {
      RunHandler([&] { form_->FormKeyDown(KeyOf(key->key()), (key->modifiers() & Qt::ControlModifier) != 0); });
    }
    // Shift+Enter in the memo starts a new line, as Enter does. The text
    // field would insert a line separator (U+2028), which the memo keeps as
    // a character of the line and would save as one.
    if (watched == controls_.memo && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      // The filter runs before the memo receives the press, so the memo sees a plain Enter.
      key->setModifiers(key->modifiers() & ~Qt::ShiftModifier);
    }
  }
  // The base filter returns false, so every event, changed or not, still goes on to its target.
  return QWidget::eventFilter(watched, event);
}

}  // namespace pelvar::app
