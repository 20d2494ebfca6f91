#include "app/mirvoappmain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <filesystem>

#include "app/app_pictures.h"
#include "app/capture/capture.h"
#include "app/capture/source_loader.h"
#include "app/elapsed.h"
#include "app/error_report.h"
#include "app/guide_location.h"
#include "app/joincode/join_code.h"
#include "app/kill_task.h"
#include "app/local_ip.h"
#include "app/startup_checks.h"
#include "app/text_file.h"
#include "common/settings.h"
#include "common/settings_keys.h"

namespace pelvar::app {

using capture::CaptureScreen;
using capture::MakeStopImage;

namespace {

const QString kCaptionStop = QStringLiteral("Pelvar Screen Sharing - [ Stop ]");
const QString kCaptionStart = QStringLiteral("Pelvar Screen Sharing - [ Start ]");
const QString kCaptionPause = QStringLiteral("Pelvar Screen Sharing - [ Pause ]");
const QString kBalloonTitle = QStringLiteral("Server status");

// Makes a child widget with its object name; the parent owns it.
template <class Widget>
Widget* Make(QWidget* parent, const char* name, QRect place) {
  auto* widget = new Widget(parent);
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(place);
  return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, QPoint place) {
  auto* label = Make<QLabel>(parent, name, QRect(place, QSize()));
  label->setText(text);
  label->adjustSize();
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& text, QRect place) {
  auto* button = Make<QPushButton>(parent, name, place);
  button->setText(text);
  button->setAutoDefault(false);
  return button;
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const QString& text, QRect place) {
  auto* box = Make<QCheckBox>(parent, name, place);
  box->setText(text);
  // The places fit the text in the font the window was laid out with; a wider
  // system font widens the box rather than cutting its text.
  box->resize(std::max(place.width(), box->sizeHint().width()), place.height());
  return box;
}

void SetBold(QWidget* widget) {
  QFont font = widget->font();
  font.setBold(true);
  widget->setFont(font);
}

void SetTextColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  widget->setPalette(palette);
}

}  // namespace

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

void BalloonTrayIcon::ShowBalloonHint() { showMessage(BalloonTitle, BalloonHint, BalloonFlags, BalloonTimeout); }

TForm1::TForm1(std::string app_dir, QWidget* parent) : QWidget(parent), app_dir_(std::move(app_dir)) {
  setObjectName(QStringLiteral("Form1"));
  BuildControls();
  ConnectHandlers();
  RunHandler([this] { FormCreate(); });
}

TForm1::~TForm1() = default;

void TForm1::BuildControls() {
  // Fixed single border, minimize but no maximize; the client area is 560 x 500.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(560, 500);
  setWindowTitle(kCaptionStop);

  Image1 = Make<QLabel>(this, "Image1", QRect(9, 8, 192, 192));
  Image1->setPixmap(Logo(192));

  Label1 = MakeLabel(this, "Label1", QStringLiteral("Port:"), QPoint(209, 8));
  SpinEdit1 = Make<QSpinBox>(this, "SpinEdit1", QRect(209, 24, 63, 23));
  SpinEdit1->setRange(1, 65535);
  SpinEdit1->setSingleStep(1);
  SpinEdit1->setValue(AppSettings{}.Port);

  Label2 = MakeLabel(this, "Label2", QStringLiteral("Speed (ms):"), QPoint(297, 8));
  SpinEdit2 = Make<QSpinBox>(this, "SpinEdit2", QRect(297, 24, 63, 23));
  // Below 100 ms becomes 100 (typed, pasted or stored): that rule is the box's
  // minimum. There is no upper bound. Unfinished typing such as the "5" of
  // "500" is held as it stands and only corrected when the entry ends.
  SpinEdit2->setRange(100, INT_MAX);
  SpinEdit2->setSingleStep(100);
  SpinEdit2->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  SpinEdit2->setValue(AppSettings{}.Speed);

  CheckBox1 = MakeCheckBox(this, "CheckBox1", QStringLiteral("Show Mouse Pointer"), QRect(209, 60, 127, 19));
  CheckBox2 = MakeCheckBox(this, "CheckBox2", QStringLiteral("GrayScale"), QRect(209, 84, 69, 19));
  CheckBox3 = MakeCheckBox(this, "CheckBox3", QStringLiteral("Screen 1/2"), QRect(392, 60, 73, 19));
  CheckBox4 = MakeCheckBox(this, "CheckBox4", QStringLiteral("Automatic start"), QRect(392, 84, 100, 19));
  CheckBox1->setChecked(AppSettings{}.ShowMousePointer);

  Label3 = MakeLabel(this, "Label3", QStringLiteral("URL:"), QPoint(209, 112));
  ComboBox1 = Make<QComboBox>(this, "ComboBox1", QRect(209, 129, 175, 23));
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  Button1 = MakeButton(this, "Button1", QStringLiteral("Run"), QRect(392, 129, 75, 25));
  Button6 = MakeButton(this, "Button6", QStringLiteral("Copy"), QRect(473, 129, 75, 25));

  Label6 = MakeLabel(this, "Label6", QStringLiteral("Title:"), QPoint(209, 160));
  Edit1 = Make<QLineEdit>(this, "Edit1", QRect(209, 177, 339, 23));

  Label4 = MakeLabel(this, "Label4", QStringLiteral("Memo:"), QPoint(9, 208));
  Memo1 = Make<QPlainTextEdit>(this, "Memo1", QRect(9, 225, 539, 114));
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setTabChangesFocus(true);
  Button7 = MakeButton(this, "Button7", QStringLiteral("Clear"), QRect(9, 344, 75, 25));
  Button5 = MakeButton(this, "Button5", QStringLiteral("Paste"), QRect(90, 344, 75, 25));
  Button2 = MakeButton(this, "Button2", QStringLiteral("Save"), QRect(473, 344, 75, 25));

  // Raised inner and lowered outer bevel.
  Panel1 = Make<QFrame>(this, "Panel1", QRect(9, 384, 539, 80));
  Panel1->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);
  Button3 = MakeButton(Panel1, "Button3", QStringLiteral("[ Start ] "), QRect(8, 8, 170, 63));
  Button8 = MakeButton(Panel1, "Button8", QStringLiteral("[ Pause ]"), QRect(184, 8, 170, 63));
  Button4 = MakeButton(Panel1, "Button4", QStringLiteral("[ Stop ]"), QRect(360, 8, 170, 63));
  for (QPushButton* button : {Button3, Button8, Button4}) SetBold(button);
  Button8->setEnabled(false);
  Button4->setEnabled(false);

  Label5 = Make<QLabel>(this, "Label5", QRect(9, 475, 290, 15));
  Label5->setText(QStringLiteral("Pelvar Screen Sharing 1.1"));
  SetBold(Label5);
  SetTextColour(Label5, QColor(0, 128, 0));
  Label7 = Make<ClickableLabel>(this, "Label7", QRect(440, 475, 103, 15));
  Label7->setText(QString::fromLatin1(kGuideLinkText));
  Label7->setToolTip(GuideUrl(app_dir_).toLocalFile());
  QFont link = Label7->font();
  link.setBold(true);
  link.setUnderline(true);
  Label7->setFont(link);
  SetTextColour(Label7, QColor(0, 0, 255));
  Label7->setCursor(Qt::PointingHandCursor);

  setTabOrder(SpinEdit1, SpinEdit2);
  setTabOrder(SpinEdit2, CheckBox1);
  setTabOrder(CheckBox1, CheckBox3);
  setTabOrder(CheckBox3, CheckBox2);
  setTabOrder(CheckBox2, CheckBox4);
  setTabOrder(CheckBox4, ComboBox1);
  setTabOrder(ComboBox1, Button1);
  setTabOrder(Button1, Button6);
  setTabOrder(Button6, Edit1);
  setTabOrder(Edit1, Memo1);
  setTabOrder(Memo1, Button7);
  setTabOrder(Button7, Button5);
  setTabOrder(Button5, Button2);
  setTabOrder(Button2, Button3);
  setTabOrder(Button3, Button8);
  setTabOrder(Button8, Button4);
  Button3->setFocus();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));

  ImageList1 = StatePictures();

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  MenuItem2 = PopupMenu1->addAction(ImageList1[kStart], QStringLiteral("Start"));
  MenuItem3 = PopupMenu1->addAction(ImageList1[kPause], QStringLiteral("Pause"));
  MenuItem4 = PopupMenu1->addAction(ImageList1[kStop], QStringLiteral("Stop"));
  Separator1 = PopupMenu1->addSeparator();
  MenuItem1 = PopupMenu1->addAction(QStringLiteral("Exit"));
  MenuItem2->setObjectName(QStringLiteral("MenuItem2"));
  MenuItem3->setObjectName(QStringLiteral("MenuItem3"));
  MenuItem4->setObjectName(QStringLiteral("MenuItem4"));
  Separator1->setObjectName(QStringLiteral("Separator1"));
  MenuItem1->setObjectName(QStringLiteral("MenuItem1"));
  MenuItem3->setEnabled(false);
  MenuItem4->setEnabled(false);

  TrayIcon1 = new BalloonTrayIcon(this);
  TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
  TrayIcon1->setIcon(ImageList1[kStop]);
  TrayIcon1->setToolTip(kCaptionStop);
  TrayIcon1->setContextMenu(PopupMenu1);
  TrayIcon1->show();
}

void TForm1::ConnectHandlers() {
  // Every handler that Qt calls runs through RunHandler (default error report).
  auto handle = [this](void (TForm1::*handler)()) {
    return [this, handler] { RunHandler([&] { (this->*handler)(); }); };
  };
  connect(Button1, &QPushButton::clicked, this, handle(&TForm1::Button1Click));
  connect(Button2, &QPushButton::clicked, this, handle(&TForm1::Button2Click));
  connect(Button3, &QPushButton::clicked, this, handle(&TForm1::Button3Click));
  connect(Button4, &QPushButton::clicked, this, handle(&TForm1::Button4Click));
  connect(Button5, &QPushButton::clicked, this, handle(&TForm1::Button5Click));
  connect(Button6, &QPushButton::clicked, this, handle(&TForm1::Button6Click));
  connect(Button7, &QPushButton::clicked, this, handle(&TForm1::Button7Click));
  connect(Button8, &QPushButton::clicked, this, handle(&TForm1::Button8Click));
  connect(MenuItem1, &QAction::triggered, this, handle(&TForm1::MenuItem1Click));
  connect(MenuItem2, &QAction::triggered, this, handle(&TForm1::MenuItem2Click));
  connect(MenuItem3, &QAction::triggered, this, handle(&TForm1::MenuItem3Click));
  connect(MenuItem4, &QAction::triggered, this, handle(&TForm1::MenuItem4Click));
  connect(Label7, &ClickableLabel::clicked, this, handle(&TForm1::Label7Click));
  connect(Timer1, &QTimer::timeout, this, handle(&TForm1::Timer1Timer));
  connect(SpinEdit1, &QSpinBox::valueChanged, this, handle(&TForm1::SpinEdit1Change));
  connect(ComboBox1, &QComboBox::currentTextChanged, this, handle(&TForm1::ShowJoinCode));
  connect(TrayIcon1, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) RunHandler([this] { TrayIcon1Click(); });
  });
  // Key preview: the window sees every key press before the focused control.
  qApp->installEventFilter(this);
}

void TForm1::FormCreate() {
  setWindowIcon(TrayIcon1->icon());
  try {
    MakeStopImage(WebFile("desktop.jpg"));
    if (!std::filesystem::exists(WebFile("memo.txt"))) WriteTextFile(WebFile("memo.txt"), "Hello World!");
  } catch (...) {
    // A missing or read-only web folder must not keep the window from opening.
  }
  KillTask(kServerExeName);

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->geometry().width() - width() - 150, 50);
  }

  const IniFile ini(app_dir_ + kSettingsFileName);
  const AppSettings settings = ReadAppSettings(ini);
  SpinEdit1->setValue(settings.Port);
  SpinEdit2->setValue(settings.Speed);
  CheckBox1->setChecked(settings.ShowMousePointer);
  CheckBox2->setChecked(settings.GrayScale);
  CheckBox3->setChecked(settings.Screen12);
  CheckBox4->setChecked(settings.Automaticstart);
  AutoStartPending = CheckBox4->isChecked();
  Edit1->setText(QString::fromStdString(settings.Title));

  IP_List();

  try {
    QStringList lines;
    for (const auto& line : ReadTextLines(WebFile("memo.txt"))) lines << QString::fromStdString(line);
    Memo1->setPlainText(lines.join(QLatin1Char('\n')));
  } catch (...) {
    // Without a readable memo file the memo starts empty.
  }
}

void TForm1::State012(std::uint8_t State) {
  const QString* captions[] = {&kCaptionStop, &kCaptionStart, &kCaptionPause};
  if (State <= kPause) {
    setWindowTitle(*captions[State]);
    TrayIcon1->setToolTip(windowTitle());
    TrayIcon1->setIcon(ImageList1[State]);
  }
  setWindowIcon(TrayIcon1->icon());
}

// The enabled flags, the focus and the "Server status" balloon that every
// transition leaves behind; the Start button's flag is what tells the state.
void TForm1::ShowSharingState(std::uint8_t State) {
  const bool running = State == kStart;
  Button3->setEnabled(!running);
  Button8->setEnabled(running);
  Button4->setEnabled(State != kStop);
  MenuItem2->setEnabled(!running);
  MenuItem3->setEnabled(running);
  MenuItem4->setEnabled(State != kStop);
  (running ? Button8 : Button3)->setFocus();
  static const QString kBalloonTexts[] = {QStringLiteral("Stop"), QStringLiteral("Start"), QStringLiteral("Pause")};
  TrayIcon1->BalloonTitle = kBalloonTitle;
  TrayIcon1->BalloonFlags = QSystemTrayIcon::Information;
  TrayIcon1->BalloonHint = kBalloonTexts[State];
  TrayIcon1->ShowBalloonHint();
}

void TForm1::Button3Click() {
  SaveIni();
  if (!source_) source_ = capture::LoadCaptureSource(capture::DesktopOfEnvironment());
  Timer1->setInterval(SpinEdit2->value());
  Timer1->start();
  StartTime = std::chrono::steady_clock::now();
  State012(kStart);
  // Started detached, without waiting; a failed start is not reported (the
  // window shows Start, and no page server answers).
  QProcess::startDetached(QString::fromStdString(app_dir_ + kServerExeName), {});
  ShowSharingState(kStart);
}

void TForm1::Button8Click() {
  Timer1->stop();
  if (source_) source_->ReleaseUntilNextGrab();  // the grab's connection and shared memory wait for the next Start
  State012(kPause);
  ShowSharingState(kPause);
}

void TForm1::Button4Click() {
  Timer1->stop();
  source_.reset();
  State012(kStop);
  KillTask(kServerExeName);
  ShowSharingState(kStop);
}

void TForm1::Timer1Timer() {
  try {
    const bool Half = CheckBox3->isChecked();
    const bool GrayScale = CheckBox2->isChecked();
    const bool ShowMouse = CheckBox1->isChecked();
    CaptureScreen(*source_, WebFile("desktop.jpg"), ShowMouse, GrayScale, Half);
  } catch (...) {
    // A lost frame leaves no trace; the next tick tries again.
  }
  const std::int32_t Elapsed = ElapsedSeconds(std::chrono::steady_clock::now() - StartTime);
  setWindowTitle(kCaptionStart + QStringLiteral(" - ") + QString::fromStdString(FormatElapsed(Elapsed, true)));
  TrayIcon1->setToolTip(windowTitle());
}

void TForm1::MenuItem2Click() { Button3Click(); }
void TForm1::MenuItem3Click() { Button8Click(); }
void TForm1::MenuItem4Click() { Button4Click(); }

void TForm1::IP_List() {
  const QString port = QString::number(SpinEdit1->value());
  ComboBox1->clear();
  ComboBox1->addItem(QStringLiteral("http://127.0.0.1:") + port);
  ComboBox1->addItem(QStringLiteral("http://") + QString::fromStdString(GetLocalIP()) + QLatin1Char(':') + port);
  ComboBox1->setCurrentIndex(1);
}

void TForm1::CommitTypedValues() {
  SpinEdit1->interpretText();
  SpinEdit2->interpretText();
}

void TForm1::SaveIni() {
  CommitTypedValues();
  AppSettings settings;
  settings.Port = SpinEdit1->value();
  settings.Speed = SpinEdit2->value();
  settings.ShowMousePointer = CheckBox1->isChecked();
  settings.GrayScale = CheckBox2->isChecked();
  settings.Screen12 = CheckBox3->isChecked();
  settings.Automaticstart = CheckBox4->isChecked();
  settings.Title = Edit1->text().toStdString();
  IniFile ini(app_dir_ + kSettingsFileName);
  WriteAppSettings(ini, settings);
}

void TForm1::Button2Click() {
  std::vector<std::string> lines;
  const QString text = Memo1->toPlainText();
  if (!text.isEmpty()) {
    for (const QString& line : text.split(QLatin1Char('\n'))) lines.push_back(line.toStdString());
  }
  WriteTextLines(WebFile("memo.txt"), lines);
  SaveIni();
}

void TForm1::Button7Click() { Memo1->clear(); }

void TForm1::Button5Click() { Memo1->paste(); }

void TForm1::Button6Click() {
  ComboBox1->lineEdit()->selectAll();
  ComboBox1->lineEdit()->copy();
}

void TForm1::Button1Click() { QDesktopServices::openUrl(QUrl::fromUserInput(ComboBox1->currentText())); }

void TForm1::Label7Click() { QDesktopServices::openUrl(GuideUrl(app_dir_)); }

void TForm1::ShowJoinCode() {
  const QImage code = joincode::RenderJoinCode(ComboBox1->currentText());
  Image1->setPixmap(code.isNull() ? Logo(joincode::kJoinCodeSide) : QPixmap::fromImage(code));
}

void TForm1::SpinEdit1Change() { IP_List(); }

void TForm1::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
  if ((Key == Qt::Key_S && (Shift & Qt::ControlModifier)) || Key == Qt::Key_F5) {
    Button2Click();
  } else if (Key == Qt::Key_F9) {
    if (Button3->isEnabled()) {
      Button3Click();
    } else {
      Button8Click();
    }
  }
}

void TForm1::FormShow() {
  if (!AutoStartPending) return;
  AutoStartPending = false;
  Button3Click();
  // Minimized once the showing is through: changing the state inside the
  // show itself would race the window's mapping.
  QTimer::singleShot(0, this, [this] { RunHandler([this] { MinimizeApp(); }); });
}

bool TForm1::TrayAvailable() const { return TrayIcon1->isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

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
  Timer1->stop();
  exit_requested_ = true;
  close();
}

void TForm1::FormClose() {
  KillTask(kServerExeName);
  MakeStopImage(WebFile("desktop.jpg"));
}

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
  Timer1->stop();
  RunHandler([this] { FormClose(); });
  TrayIcon1->hide();
  event->accept();
  emit Closed();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
    // A key press travels from the focused widget up to its parents; act on
    // its first delivery only, and only in this window.
    QWidget* first = QApplication::focusWidget() ? QApplication::focusWidget() : this;
    if (watched == first && first->window() == this) {
      const auto* key = static_cast<QKeyEvent*>(event);
      RunHandler([&] { FormKeyDown(key->key(), key->modifiers()); });
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace pelvar::app
