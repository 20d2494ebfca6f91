// The real main window, driven in-process under a private X server, in a
// temporary app folder with the real page server beside it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <filesystem>

#include "app/app_pictures.h"
#include "app/capture/capture.h"
#include "app/error_report.h"
#include "app/guide_location.h"
#include "app/joincode/join_code.h"
#include "app/kill_task.h"
#include "app/local_ip.h"
#include "app/mirvoappmain.h"
#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/app/fake_tray.h"
#include "tests/app/qt_screen.h"
#include "tests/joincode/qr_decode.h"
#include "tests/support/test_support.h"

namespace pelvar::app {

// Receives the addresses that the window hands to the desktop to open.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  // QDesktopServices calls the named slot "Open" for each of these schemes, so addresses the
  // window opens are collected here instead of being opened.
  OpenedUrls() {
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "Open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "Open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "Open");
  }
  // The handlers are removed, so later openUrl calls no longer reach an object that is destroyed.
  ~OpenedUrls() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  }
  // Each opened address, in the order the window asked for it.
  QList<QUrl> urls;
 public slots:
  // It must stay a slot, because setUrlHandler calls it by its name.
  void Open(const QUrl& url) { urls << url; }
};

namespace {

namespace fs = std::filesystem;
using test::QtWaitUntil;

// Makes the stop image in a temporary folder and returns its bytes, so frame files can be compared
// with what the window writes at Stop.
std::string StopImage() {
  test::TempDir dir;
  capture::MakeStopImage(dir / "stop.jpg");
  return test::ReadFile(dir / "stop.jpg");
}

// Returns 0 when the path cannot be stat'ed, for example while the frame file is being replaced.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Both pictures are drawn at 16 by 16 and turned into RGB32 before the compare. Only their pixels
// count, not their formats.
bool SamePicture(const QIcon& icon, int state) {
  return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_RGB32) ==
         StatePicture(state).toImage().convertToFormat(QImage::Format_RGB32);
}

// The enabled flags of the sharing controls, in the order of the state table:
// Button3, Button8, Button4, MenuItem2, MenuItem3, MenuItem4, Timer1.
std::vector<bool> Flags(const TForm1& form) {
  // Timer1 counts by whether it is running, not by whether it is enabled.
  return {form.Button3->isEnabled(),   form.Button8->isEnabled(),   form.Button4->isEnabled(),
          form.MenuItem2->isEnabled(), form.MenuItem3->isEnabled(), form.MenuItem4->isEnabled(),
          form.Timer1->isActive()};
}
// Stop: only the Start button and the Start entry are enabled, and no ticks run.
const std::vector<bool> kStopFlags = {true, false, false, true, false, false, false};
// Start: Pause and Stop, in both the buttons and the menu, are enabled, and the timer runs.
const std::vector<bool> kStartFlags = {false, true, true, false, true, true, true};
// Pause: Start and Stop are enabled and the timer is stopped.
const std::vector<bool> kPauseFlags = {true, false, true, true, false, true, false};

// These are the whole captions in Stop and Pause. In Start the caption gains an elapsed time after
// the first tick.
const QString kStopCaption = QStringLiteral("Pelvar Screen Sharing - [ Stop ]");
const QString kPauseCaption = QStringLiteral("Pelvar Screen Sharing - [ Pause ]");

// Each test gets a fresh app folder holding the page server executable. The window is made in that
// folder, and the window is destroyed before any server of that folder is killed.
class FormTest : public ::testing::Test {
 protected:
  // TestDisplay brings up the private X server that the window is drawn on.
  void SetUp() override { test::TestDisplay(); }
  void TearDown() override {
    form_.reset();
    // This keeps a server left by one test from answering PortAnswers in the next test.
    KillTask(folder_ / "mirvoconsole");  // this folder's page server only
  }

  // TForm1 takes the folder with a trailing slash.
  std::string Dir() const { return folder_.dir() + "/"; }
  // Makes the window (FormCreate runs) without showing it.
  TForm1& Create() {
    // Replacing form_ destroys any earlier window before the new one is kept.
    form_ = std::make_unique<TForm1>(Dir());
    return *form_;
  }
  TForm1& Open() {
    Create().show();
    // The wait lasts until the window is on screen, so geometry, focus and grabs see it as drawn.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    return *form_;
  }
  // Focus and Tab keys only work in the active window. The check waits until the window manager
  // has made it active.
  void Activate(QWidget& window) {
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  // Where a key press goes first: the focused widget, else the window.
  QWidget* KeyTarget() { return QApplication::focusWidget() ? QApplication::focusWidget() : form_.get(); }

  // The page server starts as a separate process, so the check polls its port until it answers or
  // the wait ends.
  bool ServerAnswers() const {
    return QtWaitUntil([&] { return test::PortAnswers(folder_.port()); });
  }
  bool ServerGone() const {
    return QtWaitUntil([&] { return !test::PortAnswers(folder_.port()); });
  }
  // Waits until `count` new frames have replaced the frame file.
  bool FramesArrive(int count) {
    ino_t last = InodeOf(folder_.web("desktop.jpg"));
    int seen = 0;
    return QtWaitUntil([&] {
      const ino_t now = InodeOf(folder_.web("desktop.jpg"));
      if (now != 0 && now != last) {
        last = now;
        ++seen;
      }
      return seen >= count;
    });
  }
  // Every state balloon has the same title, the Information flag and a 3000 ms timeout. Only the
  // hint text changes.
  void ExpectBalloon(const char* hint) {
    EXPECT_EQ(form_->TrayIcon1->BalloonTitle, "Server status");
    EXPECT_EQ(form_->TrayIcon1->BalloonHint, hint);
    EXPECT_EQ(form_->TrayIcon1->BalloonFlags, QSystemTrayIcon::Information);
    EXPECT_EQ(form_->TrayIcon1->BalloonTimeout, 3000);
  }
  // One call checks everything a state changes at once: the enabled flags, the tray and window
  // pictures, and the tooltip matching the caption.
  void ExpectState(int state) {
    // The state value indexes this array and StatePicture. So Stop, Start and Pause must be 0, 1
    // and 2, in that order, for the right row to be checked.
    const std::vector<bool>* flags[] = {&kStopFlags, &kStartFlags, &kPauseFlags};
    EXPECT_EQ(Flags(*form_), *flags[state]) << "state " << state;
    EXPECT_TRUE(SamePicture(form_->TrayIcon1->icon(), state));
    EXPECT_TRUE(SamePicture(form_->windowIcon(), state)) << "the window's icon follows the tray picture";
    EXPECT_EQ(form_->TrayIcon1->toolTip(), form_->windowTitle());
  }

  // It holds only the page server executable (runtime_files=false), so each test starts with no
  // settings file and no memo.
  test::AppFolder folder_{{"mirvoconsole"}, /*runtime_files=*/false};
  std::unique_ptr<TForm1> form_;
};

// Creation writes the stop image and a default memo into the web folder. It loads defaults into
// the controls without making the settings file, and it places the window 150 px from the screen's
// right edge and 50 px from the top.
TEST_F(FormTest, CreationPreparesTheWebFolder) {
  TForm1& form = Open();
  EXPECT_EQ(test::ReadFile(folder_.web("desktop.jpg")), StopImage());
  EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), "Hello World!\r\n");
  EXPECT_EQ(form.Memo1->toPlainText(), "Hello World!");
  // Only Start and Save write the settings file.
  EXPECT_FALSE(fs::exists(folder_ / "mirvo.ini")) << "reading never creates the settings file";

  EXPECT_EQ(form.SpinEdit1->value(), 8080);
  EXPECT_EQ(form.SpinEdit2->value(), 1000);
  EXPECT_TRUE(form.CheckBox1->isChecked());
  EXPECT_FALSE(form.CheckBox2->isChecked());
  EXPECT_FALSE(form.CheckBox3->isChecked());
  EXPECT_FALSE(form.CheckBox4->isChecked());
  EXPECT_EQ(form.Edit1->text(), "Class[1]");
  ASSERT_EQ(form.ComboBox1->count(), 2);
  EXPECT_EQ(form.ComboBox1->itemText(0), "http://127.0.0.1:8080");
  EXPECT_EQ(form.ComboBox1->itemText(1), QString::fromStdString("http://" + GetLocalIP() + ":8080"));
  // Index 1, the local network address, is chosen. Index 0 is the loopback address.
  EXPECT_EQ(form.ComboBox1->currentIndex(), 1);

  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
  EXPECT_EQ(form.focusWidget(), form.Button3);
  EXPECT_TRUE(form.TrayIcon1->isVisible());
  EXPECT_EQ(form.size(), QSize(560, 500));
  // On a 1920 px wide screen this gives x = 1920 - 560 - 150 = 1210.
  EXPECT_EQ(form.pos(), QPoint(QGuiApplication::primaryScreen()->geometry().width() - 560 - 150, 50));
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(FormTest, ExistingMemoIsLoadedAndKept) {
  test::WriteFile(folder_.web("memo.txt"), "first\r\n\r\nthird\r\n");
  TForm1& form = Create();
  EXPECT_EQ(form.Memo1->toPlainText(), "first\n\nthird");
  EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), "first\r\n\r\nthird\r\n");
}

// With the web folder gone, the stop image and the memo cannot be written. No box is shown, the
// memo stays empty and the address list is still built.
TEST_F(FormTest, MissingWebFolderStillOpensTheWindow) {
  fs::remove_all(folder_ / "web");
  test::DialogAnswerer answerer;
  TForm1& form = Open();
  EXPECT_TRUE(answerer.seen().empty()) << "stop image and memo file are written under a guard";
  EXPECT_EQ(form.Memo1->toPlainText(), "");
  EXPECT_EQ(form.ComboBox1->count(), 2);
}

// A directory in place of the settings file makes the read fail. The report comes in one box, and
// creation stops at that step, so the memo is never loaded.
TEST_F(FormTest, UnreadableSettingsAreReportedAndTheWindowStillOpens) {
  fs::create_directory(folder_ / "mirvo.ini");  // exists, but cannot be read as a file
  test::DialogAnswerer answerer;
  TForm1& form = Open();
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_TRUE(
      answerer.seen()[0].text.startsWith("Unable to open file \"" + QString::fromStdString(folder_ / "mirvo.ini")))
      << answerer.seen()[0].text.toStdString();
  EXPECT_EQ(form.Memo1->toPlainText(), "") << "creation ended at the settings";
  // The memo file was written before the settings were read, so its default text is there even
  // though the memo control is empty.
  EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), "Hello World!\r\n") << "the steps before it ran";
  ExpectState(kStop);
}

// Each control is checked against its expected place, size and text. Button3 is placed inside
// Panel1, so its place is relative to the panel. The tray menu holds its three state entries, a
// separator and Exit.
TEST_F(FormTest, ControlsHaveTheirPlacesTextsAndRanges) {
  TForm1& form = Create();
  struct Place {
    QWidget* widget;
    QRect place;
    QString text;
  };
  // The places are x, y, width and height.
  const Place places[] = {
      {form.Image1, {9, 8, 192, 192}, {}},
      {form.SpinEdit1, {209, 24, 63, 23}, {}},
      {form.SpinEdit2, {297, 24, 63, 23}, {}},
      {form.CheckBox1, {209, 60, 127, 19}, "Show Mouse Pointer"},
      {form.CheckBox2, {209, 84, 69, 19}, "GrayScale"},
      {form.CheckBox3, {392, 60, 73, 19}, "Screen 1/2"},
      {form.CheckBox4, {392, 84, 100, 19}, "Automatic start"},
      {form.ComboBox1, {209, 129, 175, 23}, {}},
      {form.Button1, {392, 129, 75, 25}, "Run"},
      {form.Button6, {473, 129, 75, 25}, "Copy"},
      {form.Edit1, {209, 177, 339, 23}, {}},
      {form.Memo1, {9, 225, 539, 114}, {}},
      {form.Button7, {9, 344, 75, 25}, "Clear"},
      {form.Button5, {90, 344, 75, 25}, "Paste"},
      {form.Button2, {473, 344, 75, 25}, "Save"},
      {form.Panel1, {9, 384, 539, 80}, {}},
      {form.Button3, {8, 8, 170, 63}, "[ Start ] "},
      {form.Button8, {184, 8, 170, 63}, "[ Pause ]"},
      {form.Button4, {360, 8, 170, 63}, "[ Stop ]"},
      {form.Label5, {9, 475, 290, 15}, "Pelvar Screen Sharing 1.1"},
      {form.Label7, {440, 475, 103, 15}, "User guide"},
  };
  for (const auto& p : places) {
    const QRect got = p.widget->geometry();
    EXPECT_EQ(got.topLeft(), p.place.topLeft()) << p.widget->objectName().toStdString();
    EXPECT_EQ(got.height(), p.place.height()) << p.widget->objectName().toStdString();
    // Check boxes may grow to fit their text in a wider font; nothing shrinks.
    if (qobject_cast<QCheckBox*>(p.widget)) {
      EXPECT_GE(got.width(), p.place.width()) << p.widget->objectName().toStdString();
    } else {
      EXPECT_EQ(got.width(), p.place.width()) << p.widget->objectName().toStdString();
    }
    // A null text means the control's text is not checked. An empty but non-null text would still
    // be compared.
    if (!p.text.isNull()) {
      EXPECT_EQ(p.widget->property("text").toString(), p.text) << p.widget->objectName().toStdString();
    }
    // Every listed control has an object name, which the checks' messages rely on.
    EXPECT_FALSE(p.widget->objectName().isEmpty());
  }
  EXPECT_EQ(form.Button3->parentWidget(), form.Panel1);
  EXPECT_TRUE(form.Button3->font().bold());
  EXPECT_TRUE(form.Label7->font().underline());
  struct Label {
    QLabel* label;
    QPoint at;
    const char* text;
  };
  for (const Label& l : {Label{form.Label1, {209, 8}, "Port:"}, Label{form.Label2, {297, 8}, "Speed (ms):"},
                         Label{form.Label3, {209, 112}, "URL:"}, Label{form.Label6, {209, 160}, "Title:"},
                         Label{form.Label4, {9, 208}, "Memo:"}}) {
    EXPECT_EQ(l.label->pos(), l.at) << l.text;
    EXPECT_EQ(l.label->text(), l.text);
  }
  EXPECT_EQ(form.SpinEdit1->minimum(), 1);
  EXPECT_EQ(form.SpinEdit1->maximum(), 65535);
  EXPECT_EQ(form.SpinEdit1->singleStep(), 1);
  // SpinEdit2 has no maximum check, and 250000 is accepted elsewhere.
  EXPECT_EQ(form.SpinEdit2->minimum(), 100);
  EXPECT_EQ(form.SpinEdit2->singleStep(), 100);
  EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(form.ComboBox1->isEditable());

  // The tray menu: entries, pictures and enabled flags.
  const QList<QAction*> entries = form.PopupMenu1->actions();
  ASSERT_EQ(entries.size(), 5);
  EXPECT_EQ(entries[0], form.MenuItem2);
  EXPECT_EQ(entries[1], form.MenuItem3);
  EXPECT_EQ(entries[2], form.MenuItem4);
  EXPECT_TRUE(entries[3]->isSeparator());
  EXPECT_EQ(entries[4], form.MenuItem1);
  EXPECT_EQ(form.MenuItem2->text(), "Start");
  EXPECT_EQ(form.MenuItem3->text(), "Pause");
  EXPECT_EQ(form.MenuItem4->text(), "Stop");
  EXPECT_EQ(form.MenuItem1->text(), "Exit");
  // Each state entry shows the same picture as the tray does in that state. Exit has no picture
  // and is always enabled.
  EXPECT_TRUE(SamePicture(form.MenuItem2->icon(), kStart));
  EXPECT_TRUE(SamePicture(form.MenuItem3->icon(), kPause));
  EXPECT_TRUE(SamePicture(form.MenuItem4->icon(), kStop));
  EXPECT_TRUE(form.MenuItem1->icon().isNull());
  EXPECT_TRUE(form.MenuItem1->isEnabled());
  EXPECT_EQ(form.TrayIcon1->contextMenu(), form.PopupMenu1);
}

// Each of the three state pictures is a 16 by 16 square: a one-pixel grey border around a 14 by 14
// fill, with one fill per state index.
TEST_F(FormTest, StatePicturesAreBorderedSquares) {
  const QColor fills[] = {QColor(237, 28, 36), QColor(34, 177, 76), QColor(255, 242, 0)};
  for (int state = 0; state < 3; ++state) {
    const QImage picture = StatePicture(state).toImage();
    ASSERT_EQ(picture.size(), QSize(16, 16));
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        const bool border = x == 0 || y == 0 || x == 15 || y == 15;
        ASSERT_EQ(picture.pixelColor(x, y), border ? QColor(127, 127, 127) : fills[state])
            << "state " << state << " at " << x << "," << y;
      }
    }
  }
}

// Tab order goes row by row, so CheckBox3, in the first row's right column, comes before
// CheckBox2. The list ends at Button3 on the panel and then wraps to SpinEdit1.
TEST_F(FormTest, TabOrder) {
  TForm1& form = Open();
  Activate(form);
  form.SpinEdit1->setFocus();
  const QWidget* order[] = {form.SpinEdit2, form.CheckBox1, form.CheckBox3, form.CheckBox2, form.CheckBox4,
                            form.ComboBox1, form.Button1,   form.Button6,   form.Edit1,     form.Memo1,
                            form.Button7,   form.Button5,   form.Button2,   form.Button3,   form.SpinEdit1};
  for (const QWidget* next : order) {
    QTest::keyClick(KeyTarget(), Qt::Key_Tab);
    const QWidget* focus = QApplication::focusWidget();
    // Focus may land in a child of the expected control, such as the editor inside a spin box or
    // an editable combo box, which isAncestorOf allows.
    ASSERT_TRUE(focus == next || (focus && next->isAncestorOf(focus)))
        << "expected " << next->objectName().toStdString() << ", got "
        << (focus ? focus->objectName().toStdString() : "nothing");
  }
}

TEST_F(FormTest, SettingsAreLoadedIntoTheControlsWithClamps) {
  struct Case {
    const char* lines;
    int port, speed;
  };
  const Case cases[] = {{"Port=0\r\nSpeed=50\r\n", 1, 100},
                        {"Port=70000\r\nSpeed=250000\r\n", 65535, 250000},
                        {"Port=9000\r\nSpeed=-5\r\n", 9000, 100}};
  for (const auto& c : cases) {
    test::WriteFile(folder_ / "mirvo.ini",
                    std::string("[Configuration]\r\n") + c.lines +
                        "ShowMousePointer=0\r\nGrayScale=1\r\nScreen12=1\r\nAutomaticstart=0\r\nTitle=Lesson 5\r\n");
    TForm1& form = Create();
    EXPECT_EQ(form.SpinEdit1->value(), c.port) << c.lines;
    EXPECT_EQ(form.SpinEdit2->value(), c.speed) << c.lines;
    EXPECT_FALSE(form.CheckBox1->isChecked());
    EXPECT_TRUE(form.CheckBox2->isChecked());
    EXPECT_TRUE(form.CheckBox3->isChecked());
    EXPECT_FALSE(form.CheckBox4->isChecked());
    EXPECT_EQ(form.Edit1->text(), "Lesson 5");
    EXPECT_EQ(form.ComboBox1->itemText(0), QStringLiteral("http://127.0.0.1:%1").arg(c.port));
    // What the controls hold is what the next write stores.
    form.SaveIni();
    const AppSettings saved = ReadAppSettings(IniFile(folder_ / "mirvo.ini"));
    EXPECT_EQ(saved.Port, c.port);
    EXPECT_EQ(saved.Speed, c.speed);
    EXPECT_EQ(saved.Title, "Lesson 5");
  }
}

// A new port rebuilds both addresses, and the network address (index 1) stays selected.
TEST_F(FormTest, PortChangeRebuildsTheAddressList) {
  TForm1& form = Create();
  form.SpinEdit1->setValue(9000);
  ASSERT_EQ(form.ComboBox1->count(), 2);
  EXPECT_EQ(form.ComboBox1->itemText(0), "http://127.0.0.1:9000");
  EXPECT_EQ(form.ComboBox1->currentText(), QString::fromStdString("http://" + GetLocalIP() + ":9000"));
}

// What Image1 shows on the screen, and the text of the QR code in it.
std::string ShownJoinCode(const TForm1& form) {
  // The widget is grabbed as drawn, so the decoded text is what a viewer's camera would read from
  // the screen.
  return test::DecodeQr(form.Image1->grab().toImage().convertToFormat(QImage::Format_RGB32));
}

// The logo has transparent parts, which the screen fills with the window's
// background; so the picture the label holds is compared.
bool ShowsLogo(const TForm1& form) {
  // Comparing the label's pixmap avoids the background that the screen puts into the logo's
  // transparent parts.
  return form.Image1->pixmap().toImage() == Logo(joincode::kJoinCodeSide).toImage();
}

// The QR code always encodes the selected address: the network one at first, then either item when
// chosen, and the newly built one after a port change.
TEST_F(FormTest, JoinCodeImage1HoldsTheSelectedAddressForBothAddressesAndAfterAPortChange) {
  folder_.WriteSettings();
  TForm1& form = Create();
  const std::string port = std::to_string(folder_.port());
  ASSERT_EQ(form.ComboBox1->count(), 2);
  EXPECT_EQ(form.Image1->size(), QSize(192, 192));
  // At start the box shows the network address, and so does the code.
  EXPECT_EQ(ShownJoinCode(form), "http://" + GetLocalIP() + ":" + port);
  for (const int index : {0, 1}) {
    form.ComboBox1->setCurrentIndex(index);
    EXPECT_EQ(ShownJoinCode(form), form.ComboBox1->itemText(index).toStdString()) << "item " << index;
  }

  // A new port rebuilds the list; the code follows the address it selects.
  const int new_port = folder_.port() == 8123 ? 8124 : 8123;
  form.SpinEdit1->setValue(new_port);
  ASSERT_EQ(form.ComboBox1->currentIndex(), 1);
  EXPECT_EQ(ShownJoinCode(form), "http://" + GetLocalIP() + ":" + std::to_string(new_port));
  form.ComboBox1->setCurrentIndex(0);
  EXPECT_EQ(ShownJoinCode(form), "http://127.0.0.1:" + std::to_string(new_port));
}

// Typed text gets its own code, including a trailing slash. Empty text and a 1000-character text
// get no code and show the logo.
TEST_F(FormTest, JoinCodeTypedTextGetsItsCodeAndTextWithoutACodeShowsTheLogo) {
  TForm1& form = Create();
  form.ComboBox1->setEditText(QStringLiteral("http://10.20.30.40:9000"));
  EXPECT_EQ(ShownJoinCode(form), "http://10.20.30.40:9000");

  form.ComboBox1->setEditText(QString());
  EXPECT_TRUE(ShowsLogo(form));
  form.ComboBox1->setEditText(QStringLiteral("http://10.20.30.40:9000/"));
  EXPECT_FALSE(ShowsLogo(form));
  form.ComboBox1->setEditText(QString(1000, QLatin1Char('a')));
  EXPECT_TRUE(ShowsLogo(form));

  // Rebuilding the list brings the code back.
  form.SpinEdit1->setValue(form.SpinEdit1->value() == 9001 ? 9002 : 9001);
  // The port again differs from the current value, so the list is rebuilt. The code follows the
  // rebuilt address, not the long typed text.
  EXPECT_EQ(ShownJoinCode(form), form.ComboBox1->currentText().toStdString());
}

TEST_F(FormTest, TypedSpeedBelowMinimumBecomes100) {
  TForm1& form = Open();
  struct Case {
    const char* typed;
    int value;
  };
  for (const Case& c : {Case{"50", 100}, Case{"500", 500}, Case{"0", 100}, Case{"250000", 250000}}) {
    form.SpinEdit2->selectAll();
    QTest::keyClicks(form.SpinEdit2, c.typed);
    QTest::keyClick(form.SpinEdit2, Qt::Key_Return);
    EXPECT_EQ(form.SpinEdit2->value(), c.value) << c.typed;
  }
  // Typed but not finished: Save takes the text as it stands, raised to 100.
  form.SpinEdit2->selectAll();
  QTest::keyClicks(form.SpinEdit2, "70");
  form.Button2Click();
  EXPECT_EQ(ReadAppSettings(IniFile(folder_ / "mirvo.ini")).Speed, 100);
  EXPECT_EQ(form.SpinEdit2->value(), 100);
}

// Start in a folder with no settings file and no page server: the defaults are written as eight CR
// LF lines, and the state is Start.
TEST_F(FormTest, StartWithDefaultsWritesTheEightLineSettingsFile) {
  test::AppFolder bare({}, /*runtime_files=*/false);  // no page server here: nothing listens on 8080
  form_ = std::make_unique<TForm1>(bare.dir() + "/");
  QTest::mouseClick(form_->Button3, Qt::LeftButton);
  EXPECT_EQ(test::ReadFile(bare / "mirvo.ini"),
            "[Configuration]\r\nPort=8080\r\nSpeed=1000\r\nShowMousePointer=1\r\nGrayScale=0\r\nScreen12=0\r\n"
            "Automaticstart=0\r\nTitle=Class[1]\r\n");
  EXPECT_EQ(form_->Timer1->interval(), 1000);
  ExpectState(kStart);
}

// Three inode changes must be seen, so frames keep being written at the 100 ms interval and not
// only once.
TEST_F(FormTest, StartServesAndCapturesAtTheInterval) {
  folder_.WriteSettings("Speed=100\r\nTitle=Lesson\r\n");
  TForm1& form = Open();
  QTest::mouseClick(form.Button3, Qt::LeftButton);
  EXPECT_NE(test::ReadFile(folder_ / "mirvo.ini").find("Port=" + std::to_string(folder_.port()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(form.Timer1->interval(), 100);
  EXPECT_EQ(form.windowTitle(), "Pelvar Screen Sharing - [ Start ]") << "until the first tick";
  ExpectState(kStart);
  EXPECT_EQ(form.focusWidget(), form.Button8);
  ExpectBalloon("Start");

  ASSERT_TRUE(ServerAnswers());
  EXPECT_TRUE(test::HttpExchange(folder_.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(FramesArrive(3));
  const QImage frame(QString::fromStdString(folder_.web("desktop.jpg")), "JPEG");
  EXPECT_EQ(frame.size(), QGuiApplication::primaryScreen()->size()) << "a frame of the whole display";

  const QRegularExpression elapsed(QStringLiteral("^Pelvar Screen Sharing - \\[ Start \\] - \\d\\d:\\d\\d$"));
  EXPECT_TRUE(QtWaitUntil([&] { return elapsed.match(form.windowTitle()).hasMatch(); }))
      << form.windowTitle().toStdString();
  EXPECT_EQ(form.TrayIcon1->toolTip(), form.windowTitle());
}

// Pause keeps the page server. Start out of Pause takes the Speed changed during the pause.
TEST_F(FormTest, PauseKeepsTheServerAndStartAgainResumes) {
  folder_.WriteSettings("Speed=100\r\n");
  TForm1& form = Open();
  form.Button3->click();
  ASSERT_TRUE(ServerAnswers());
  form.Button8->click();
  EXPECT_EQ(form.windowTitle(), kPauseCaption);
  ExpectState(kPause);
  EXPECT_EQ(form.focusWidget(), form.Button3);
  ExpectBalloon("Pause");
  EXPECT_TRUE(test::PortAnswers(folder_.port())) << "the page server keeps serving";

  form.SpinEdit2->setValue(300);
  form.Button3->click();  // out of Pause
  ExpectState(kStart);
  EXPECT_EQ(form.Timer1->interval(), 300) << "a Speed changed in the pause reaches the timer";
  EXPECT_TRUE(FramesArrive(1));
  EXPECT_TRUE(test::PortAnswers(folder_.port()));

  form.Button8->click();
  form.Button4->click();  // Stop out of Pause
  ExpectState(kStop);
  EXPECT_TRUE(ServerGone());
}

// Waiting for one frame means the frame file holds a capture, not the stop image, before Stop is
// pressed.
TEST_F(FormTest, StopEndsTheServerAndKeepsTheLastFrame) {
  folder_.WriteSettings("Speed=100\r\n");
  TForm1& form = Open();
  form.Button3->click();
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(FramesArrive(1));
  form.Button4->click();
  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
  EXPECT_EQ(form.focusWidget(), form.Button3);
  ExpectBalloon("Stop");
  EXPECT_TRUE(ServerGone());
  EXPECT_NE(test::ReadFile(folder_.web("desktop.jpg")), StopImage()) << "the last frame stays";
}

TEST_F(FormTest, TrayMenuEntriesRunTheButtons) {
  folder_.WriteSettings();
  TForm1& form = Open();
  form.MenuItem2->trigger();
  ExpectState(kStart);
  ASSERT_TRUE(ServerAnswers());
  form.MenuItem3->trigger();
  ExpectState(kPause);
  form.MenuItem4->trigger();
  ExpectState(kStop);
  EXPECT_TRUE(ServerGone());
}

// Pressing F9 three times goes Stop to Start, Start to Pause, and Pause to Start.
TEST_F(FormTest, F9StartsOrPauses) {
  folder_.WriteSettings();
  Open();
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kStart);
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kPause);
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kStart);
  EXPECT_TRUE(ServerAnswers());
}

// Each save key writes both the memo and the settings. S alone types a letter into the focused
// control and saves nothing.
TEST_F(FormTest, SaveKeys) {
  TForm1& form = Open();
  struct Case {
    const char* what;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool saves;
  };
  const Case cases[] = {
      {"Ctrl+S", Qt::Key_S, Qt::ControlModifier, true},
      {"Ctrl+Shift+S", Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier, true},
      {"F5", Qt::Key_F5, Qt::NoModifier, true},
      {"Shift+F5", Qt::Key_F5, Qt::ShiftModifier, true},
      {"S alone", Qt::Key_S, Qt::NoModifier, false},
  };
  // Each round uses a new note, so a save from an earlier round cannot pass a later check.
  int round = 0;
  for (const auto& c : cases) {
    // The memo file before the key is kept for the S-alone case, which must leave it as it was.
    const std::string before = test::ReadFile(folder_.web("memo.txt"));
    const QString note = QStringLiteral("note %1").arg(++round);
    form.Memo1->setPlainText(note);
    form.Edit1->setText(note);
    QTest::keyClick(KeyTarget(), c.key, c.modifiers);
    if (c.saves) {
      // The memo file ends with CR LF even though the text has no newline.
      EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), note.toStdString() + "\r\n") << c.what;
      EXPECT_EQ(ReadAppSettings(IniFile(folder_ / "mirvo.ini")).Title, note.toStdString()) << c.what;
    } else {
      EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), before) << c.what;
    }
  }
}

// Typed letters still reach the focused line edit. F5 then saves, and the saved title is exactly
// what was typed.
TEST_F(FormTest, KeysStillReachTheFocusedControl) {
  TForm1& form = Open();
  Activate(form);
  form.Edit1->setFocus();
  form.Edit1->clear();
  QTest::keyClicks(KeyTarget(), "ab");
  QTest::keyClick(KeyTarget(), Qt::Key_F5);
  EXPECT_EQ(form.Edit1->text(), "ab");
  EXPECT_EQ(ReadAppSettings(IniFile(folder_ / "mirvo.ini")).Title, "ab");
}

// Save turns each newline into CR LF, writes the text as UTF-8 (ü becomes C3 BC) and keeps the
// title's spaces. Clear empties only the control. An empty memo saves as an empty file, not as CR
// LF.
TEST_F(FormTest, SaveWritesMemoThenSettings) {
  TForm1& form = Create();
  form.Memo1->setPlainText(QStringLiteral("first\nzweite Zeile \u00fc\n\nlast"));
  form.CheckBox2->setChecked(true);
  form.Edit1->setText(QStringLiteral(" spaced title "));
  form.Button2->click();
  EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), "first\r\nzweite Zeile \xC3\xBC\r\n\r\nlast\r\n");
  const std::string ini = test::ReadFile(folder_ / "mirvo.ini");
  EXPECT_NE(ini.find("GrayScale=1\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Title= spaced title \r\n"), std::string::npos) << ini;

  form.Button7->click();  // Clear touches the memo only
  EXPECT_EQ(form.Memo1->toPlainText(), "");
  EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), "first\r\nzweite Zeile \xC3\xBC\r\n\r\nlast\r\n");
  form.Button2->click();
  EXPECT_EQ(test::ReadFile(folder_.web("memo.txt")), "");
}

// A directory in place of memo.txt makes the memo write fail. The error is shown as a critical
// box, the settings are not written after it, and the window still reacts to F9.
TEST_F(FormTest, FailedSaveIsReportedAndKeepsTheSettingsUnwritten) {
  TForm1& form = Open();
  fs::remove(folder_.web("memo.txt"));
  fs::create_directory(folder_.web("memo.txt"));  // in the way of the new file
  test::DialogAnswerer answerer;
  QTest::mouseClick(form.Button2, Qt::LeftButton);
  ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); }));
  EXPECT_EQ(answerer.seen()[0].text.toStdString(),
            "Unable to create file \"" + folder_.web("memo.txt") + "\": Is a directory");
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_FALSE(fs::exists(folder_ / "mirvo.ini")) << "SaveIni does not run after a failed memo write";
  // The event loop goes on.
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(kStart);
}

// A directory where the settings file goes makes Start's first write fail. The report names the
// file, and the state stays Stop.
TEST_F(FormTest, FailedStartChangesNothing) {
  TForm1& form = Open();
  fs::create_directory(folder_ / "mirvo.ini");  // the settings file cannot be written
  test::DialogAnswerer answerer;
  QTest::mouseClick(form.Button3, Qt::LeftButton);
  ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); }));
  EXPECT_NE(answerer.seen()[0].text.indexOf(QString::fromStdString(folder_ / "mirvo.ini")), -1)
      << answerer.seen()[0].text.toStdString();
  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
}

// The report's Exit answer runs the end-program action, and here that is the window's Exit
// handler, so Closed is emitted once.
TEST_F(FormTest, ErrorReportCanEndTheProgram) {
  TForm1& form = Open();
  QSignalSpy closed(&form, &TForm1::Closed);
  // The lambda holds a reference to the form, so the action must be cleared before the form is
  // destroyed.
  SetEndProgramAction([&form] { form.MenuItem1Click(); });
  fs::create_directory(folder_ / "mirvo.ini");
  test::DialogAnswerer answerer(QMessageBox::DestructiveRole);  // the report's "Exit"
  form.Button3->click();
  EXPECT_TRUE(QtWaitUntil([&] { return closed.count() == 1; }));
  SetEndProgramAction({});
}

// Paste inserts at the cursor, Copy puts the selected address on the clipboard, Run opens that
// address, the guide label opens GuideUrl for the folder, and Clear empties the memo.
TEST_F(FormTest, ClearPasteCopyRunAndTheLink) {
  TForm1& form = Open();
  OpenedUrls opened;

  form.Memo1->setPlainText(QStringLiteral("abc"));
  // The cursor is moved to the end so that the paste appends: "abc" and "pasted" give "abcpasted".
  form.Memo1->moveCursor(QTextCursor::End);
  QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
  form.Button5->click();
  EXPECT_EQ(form.Memo1->toPlainText(), "abcpasted");

  // Clearing the clipboard first means the text found afterwards can only come from Copy.
  QGuiApplication::clipboard()->clear();
  form.Button6->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), form.ComboBox1->currentText());

  form.Button1->click();
  ASSERT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(opened.urls[0].toString(), form.ComboBox1->currentText());

  QTest::mouseClick(form.Label7, Qt::LeftButton);
  ASSERT_EQ(opened.urls.size(), 2);
  EXPECT_EQ(opened.urls[1], GuideUrl(Dir()));

  form.Button7->click();
  EXPECT_EQ(form.Memo1->toPlainText(), "");
}

// With a tray present, minimizing hides the window. Each Trigger activation toggles the window,
// and a Context activation leaves it hidden.
TEST_F(FormTest, MinimizeHidesToTheTrayAndTheTrayClickToggles) {
  test::FakeSystemTray tray(test::TestDisplay());
  TForm1& form = Open();
  // FakeSystemTray is what makes a tray available on the private X server.
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  form.showMinimized();
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); })) << "hidden: only the tray icon remains";
  // The signal is emitted directly, as a tray click would send it.
  emit form.TrayIcon1->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
  emit form.TrayIcon1->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); }));
  emit form.TrayIcon1->activated(QSystemTrayIcon::Context);  // the menu's click does not toggle
  EXPECT_FALSE(form.isVisible());
}

// The texts of the balloon that the tray icon shows, when one is up.
QStringList BalloonTexts() {
  // Finds the visible top-level window of Qt's balloon class and collects the texts of its labels.
  // It returns an empty list when no balloon is showing.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && QByteArray(window->metaObject()->className()) == "QBalloonTip") {
      QStringList texts;
      for (const QLabel* label : window->findChildren<QLabel*>()) texts << label->text();
      return texts;
    }
  }
  return {};
}

// With a tray present, the state balloon really appears, with its title and the state name, for
// both Start and Pause.
TEST_F(FormTest, BalloonAtTheTrayIcon) {
  test::FakeSystemTray tray(test::TestDisplay());
  folder_.WriteSettings();
  TForm1& form = Open();
  form.Button3->click();
  EXPECT_TRUE(QtWaitUntil([] { return BalloonTexts().contains("Server status") && BalloonTexts().contains("Start"); }))
      << BalloonTexts().join('|').toStdString();
  form.Button8->click();
  EXPECT_TRUE(QtWaitUntil([] { return BalloonTexts().contains("Pause"); })) << BalloonTexts().join('|').toStdString();
}

// Without a tray, minimizing keeps the window minimized and visible, so it stays reachable from
// the task bar.
TEST_F(FormTest, WithoutATrayMinimizeStaysInTheTaskBar) {
  TForm1& form = Open();
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  form.showMinimized();
  QTest::qWait(200);  // give a wrong hide its chance
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(form.isMinimized());
}

// close() on the active window is refused, and the window only hides. Sharing and the page server
// go on.
TEST_F(FormTest, CloseRequestOnTheActiveWindowGoesToTheTray) {
  test::FakeSystemTray tray(test::TestDisplay());
  folder_.WriteSettings();
  TForm1& form = Open();
  form.Button3->click();
  ASSERT_TRUE(ServerAnswers());
  Activate(form);
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); }));
  ExpectState(kStart);  // sharing goes on
  EXPECT_TRUE(test::PortAnswers(folder_.port()));
}

// When another window is active, close() really closes. Sharing ends, the server is gone, the stop
// image replaces the last frame and the timer stops.
TEST_F(FormTest, CloseRequestOnAnInactiveWindowCloses) {
  folder_.WriteSettings("Speed=100\r\n");
  TForm1& form = Open();
  QSignalSpy closed(&form, &TForm1::Closed);
  form.Button3->click();
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(FramesArrive(1));
  // A second window takes the activation, so the form is no longer the active window when close()
  // is called.
  QWidget other;
  other.resize(100, 100);
  other.show();
  Activate(other);
  ASSERT_FALSE(form.isActiveWindow());
  EXPECT_TRUE(form.close());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(ServerGone());
  EXPECT_EQ(test::ReadFile(folder_.web("desktop.jpg")), StopImage());
  EXPECT_FALSE(form.Timer1->isActive());
}

// Exit ends sharing even while the window is active, unlike a close request. It also hides the
// window and the tray icon.
TEST_F(FormTest, ExitEndsSharingEvenFromTheActiveWindow) {
  folder_.WriteSettings("Speed=100\r\n");
  TForm1& form = Open();
  QSignalSpy closed(&form, &TForm1::Closed);
  form.Button3->click();
  ASSERT_TRUE(ServerAnswers());
  ASSERT_TRUE(FramesArrive(1));
  Activate(form);
  form.MenuItem1->trigger();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.Timer1->isActive());
  EXPECT_TRUE(ServerGone());
  EXPECT_EQ(test::ReadFile(folder_.web("desktop.jpg")), StopImage());
  EXPECT_FALSE(form.TrayIcon1->isVisible());
}

// With the web folder removed, the stop image cannot be written at Exit. That failure is reported
// once, naming desktop.jpg, and the window still closes.
TEST_F(FormTest, ExitStillEndsWhenTheStopImageCannotBeWritten) {
  TForm1& form = Open();
  QSignalSpy closed(&form, &TForm1::Closed);
  fs::remove_all(folder_ / "web");
  test::DialogAnswerer answerer;
  form.MenuItem1->trigger();
  EXPECT_EQ(closed.count(), 1);
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_NE(answerer.seen()[0].text.indexOf(QStringLiteral("desktop.jpg")), -1);
}

// Automaticstart=1 starts sharing when the window is first shown and hides it in the tray. A later
// show after Stop does not start again.
TEST_F(FormTest, AutomaticStartGoesToTheTray) {
  test::FakeSystemTray tray(test::TestDisplay());
  folder_.WriteSettings("Automaticstart=1\r\n");
  TForm1& form = Open();
  ExpectState(kStart);
  ExpectBalloon("Start");
  EXPECT_TRUE(ServerAnswers());
  EXPECT_TRUE(QtWaitUntil([&] { return !form.isVisible(); }));
  EXPECT_TRUE(form.CheckBox4->isChecked());
  // Only the first showing starts.
  emit form.TrayIcon1->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(form.isVisible());
  // Stop, then hide and show: a second showing must leave the state at Stop.
  form.Button4->click();
  form.hide();
  form.show();
  ExpectState(kStop);
}

// Without a tray, automatic start minimizes the window instead of hiding it, so it stays visible.
TEST_F(FormTest, AutomaticStartWithoutATrayKeepsTheWindowReachable) {
  folder_.WriteSettings("Automaticstart=1\r\n");
  TForm1& form = Open();
  ExpectState(kStart);
  EXPECT_TRUE(QtWaitUntil([&] { return form.isMinimized(); }));
  EXPECT_TRUE(form.isVisible());
}

// ShowErrorBox shows its title and text in one critical box with a single button.
TEST_F(FormTest, StartUpErrorBox) {
  test::DialogAnswerer answerer;
  ShowErrorBox(QStringLiteral("mirvoapp"), QStringLiteral("ERROR: Cannot find file \"/x/mirvoconsole\"."));
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_EQ(answerer.seen()[0].title, "mirvoapp");
  EXPECT_EQ(answerer.seen()[0].text, "ERROR: Cannot find file \"/x/mirvoconsole\".");
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_EQ(answerer.seen()[0].buttons, 1);
}

}  // namespace
}  // namespace pelvar::app

#include "form_test.moc"
