// The window as it opens: what its creation prepares, what the user sees
// (controls, texts, ranges, the tab order), and creation that meets a broken
// app folder.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTest>
#include <filesystem>

#include "app/local_ip.h"
#include "app/main_window_layout.h"
#include "tests/app/form_fixture.h"
#include "tests/app/qt_screen.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

TEST_F(FormTest, CreationPreparesTheWebFolder) {
  app::TForm1& form = Open();
  EXPECT_EQ(ReadFile(folder_.web("desktop.jpg")), StopImage());
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "Hello World!\r\n");
  EXPECT_EQ(Control<QPlainTextEdit>("Memo1").toPlainText(), "Hello World!");
  EXPECT_FALSE(fs::exists(folder_ / "mirvo.ini")) << "reading never creates the settings file";

  // Defaults when no settings file exists: port 8080, speed 1000 ms, only the mouse pointer box
  // checked, and the title "Class[1]".
  EXPECT_EQ(Control<QSpinBox>("SpinEdit1").value(), 8080);
  EXPECT_EQ(Control<QSpinBox>("SpinEdit2").value(), 1000);
  EXPECT_TRUE(Control<QCheckBox>("CheckBox1").isChecked());
  EXPECT_FALSE(Control<QCheckBox>("CheckBox2").isChecked());
  EXPECT_FALSE(Control<QCheckBox>("CheckBox3").isChecked());
  EXPECT_FALSE(Control<QCheckBox>("CheckBox4").isChecked());
  EXPECT_EQ(Control<QLineEdit>("Edit1").text(), "Class[1]");
  const auto& addresses = Control<QComboBox>("ComboBox1");
  ASSERT_EQ(addresses.count(), 2);
  // The list holds two addresses, the loopback address and the local IP, each followed by the port
  // 8080. The second one, the local IP, is the one selected.
  EXPECT_EQ(addresses.itemText(0), "http://127.0.0.1:8080");
  EXPECT_EQ(addresses.itemText(1), QString::fromStdString("http://" + app::GetLocalIP() + ":8080"));
  EXPECT_EQ(addresses.currentIndex(), 1);

  EXPECT_EQ(form.windowTitle(), kStopCaption);
  ExpectState(kStop);
  // Focus starts on Button3, the Start button.
  EXPECT_EQ(form.focusWidget(), &Control<QPushButton>("Button3"));
  EXPECT_TRUE(Control<app::BalloonTrayIcon>("TrayIcon1").isVisible());
  // The fixed size and the place are promised: the right edge 150 pixels
  // from the screen's, the top at 50.
  EXPECT_EQ(form.size(), QSize(560, 500));
  // For example, on a screen 1920 pixels wide the left edge is at 1920 - 560 - 150 = 1210.
  EXPECT_EQ(form.pos(), QPoint(QGuiApplication::primaryScreen()->geometry().width() - 560 - 150, 50));
  // The window has no maximize button but keeps its minimize button, which the tray behaviour
  // relies on.
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
}

TEST_F(FormTest, MissingWebFolderStillOpensTheWindow) {
  fs::remove_all(folder_ / "web");
  DialogAnswerer answerer;
  Open();
  EXPECT_TRUE(answerer.seen().empty()) << "stop image and memo file are written under a guard";
  // The memo stays empty because memo.txt could be neither written nor read without the web
  // folder.
  EXPECT_EQ(Control<QPlainTextEdit>("Memo1").toPlainText(), "");
  // The address list is filled even so, so the steps after the memo still ran.
  EXPECT_EQ(Control<QComboBox>("ComboBox1").count(), 2);
}

TEST_F(FormTest, UnreadableSettingsAreReportedAndTheWindowStillOpens) {
  fs::create_directory(folder_ / "mirvo.ini");  // exists, but cannot be read as a file
  DialogAnswerer answerer;
  Open();
  // Exactly one dialog is shown, and its text must begin with the settings path in quotes.
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_TRUE(
      answerer.seen()[0].text.startsWith("Unable to open file \"" + QString::fromStdString(folder_ / "mirvo.ini")))
      << answerer.seen()[0].text.toStdString();
  EXPECT_EQ(Control<QPlainTextEdit>("Memo1").toPlainText(), "") << "creation ended at the settings";
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "Hello World!\r\n") << "the steps before it ran";
  // A failed creation still leaves the window in the stopped state.
  ExpectState(kStop);
}

// The width the control needs to show `text` whole. Push buttons are asked
// for the width of their text only: styles give a text button a minimum width
// larger than some of ours, which cuts nothing.
int NeededWidth(const QWidget& widget, const QString& text) {
  // A button needs its text's advance plus a margin on each side. For example, a text 20 pixels
  // wide with a 6-pixel margin needs 20 + 2 * 6 = 32.
  if (qobject_cast<const QPushButton*>(&widget) != nullptr) {
    return widget.fontMetrics().horizontalAdvance(text) + 2 * widget.style()->pixelMetric(QStyle::PM_ButtonMargin);
  }
  // Other controls are asked for their whole size hint, which already includes their frame and
  // text.
  return widget.sizeHint().width();
}

// Every control the user works with or reads: its text where it has one.
struct Shown {
  const char* name;
  const char* text;  // null: no text of its own
};
// Texts are compared exactly, so the trailing space in Button3's text is part of what is promised.
// The order of the list is the order in which the controls are checked for overlaps.
const Shown kShown[] = {
    {"Image1", nullptr},        {"Label1", "Port:"},         {"SpinEdit1", nullptr},
    {"Label2", "Speed (ms):"},  {"SpinEdit2", nullptr},      {"CheckBox1", "Show Mouse Pointer"},
    {"CheckBox2", "GrayScale"}, {"CheckBox3", "Screen 1/2"}, {"CheckBox4", "Automatic start"},
    {"Label3", "URL:"},         {"ComboBox1", nullptr},      {"Button1", "Run"},
    {"Button6", "Copy"},        {"Label6", "Title:"},        {"Edit1", nullptr},
    {"Label4", "Memo:"},        {"Memo1", nullptr},          {"Button7", "Clear"},
    {"Button5", "Paste"},       {"Button2", "Save"},         {"Button3", "[ Start ] "},
    {"Button8", "[ Pause ]"},   {"Button4", "[ Stop ]"},     {"Label5", "Pelvar Screen Sharing 1.1"},
    {"Label7", "User guide"},
};

TEST_F(FormTest, EveryControlIsShownWholeWithItsTextAndNothingCoversAnother) {
  app::TForm1& form = Open();
  // Each control is compared with all the ones before it, so every pair is checked once.
  std::vector<std::pair<const char*, QRect>> places;
  for (const Shown& shown : kShown) {
    SCOPED_TRACE(shown.name);
    const QWidget& widget = Control<QWidget>(shown.name);
    ASSERT_TRUE(widget.isVisible());
    // Mapping to the form's coordinates lets controls inside panels be compared with the ones
    // placed directly on the form.
    const QRect place(widget.mapTo(&form, QPoint(0, 0)), widget.size());
    EXPECT_TRUE(form.rect().contains(place)) << "inside the window";
    if (shown.text != nullptr) {
      // The text is read through the generic "text" property, so labels, buttons and check boxes
      // are handled alike.
      EXPECT_EQ(widget.property("text").toString(), shown.text);
      EXPECT_GE(widget.width(), NeededWidth(widget, shown.text)) << "the text is not cut";
    }
    // What a click in the middle reaches is the control itself.
    const QWidget* hit = form.childAt(place.center());
    // The hit may be an inner child, such as the editor inside a spin box or combo box, which
    // still counts as the control.
    EXPECT_TRUE(hit == &widget || widget.isAncestorOf(hit)) << (hit ? hit->objectName().toStdString() : "nothing");
    for (const auto& [other, other_place] : places) {
      EXPECT_FALSE(place.intersects(other_place)) << "overlaps " << other;
    }
    places.emplace_back(shown.name, place);
  }
  // The three sharing buttons stand in a row in their panel: Start, Pause, Stop.
  const auto& panel = Control<QFrame>("Panel1");
  const QPushButton* row[] = {&Control<QPushButton>("Button3"), &Control<QPushButton>("Button8"),
                              &Control<QPushButton>("Button4")};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(row[i]->parentWidget(), &panel);
    EXPECT_TRUE(row[i]->font().bold());
    if (i > 0) {
      // Touching edges are allowed, and only an overlap or a reversed order fails.
      EXPECT_GE(row[i]->x(), row[i - 1]->x() + row[i - 1]->width()) << "right of the one before";
    }
  }
  EXPECT_TRUE(Control<QLabel>("Label7").font().underline());
  EXPECT_EQ(Control<QLabel>("Image1").size(), QSize(192, 192));
}

TEST_F(FormTest, RangesOfTheBoxes) {
  // Create is enough here, since ranges and policies do not depend on the window being shown.
  Create();
  const auto& port = Control<QSpinBox>("SpinEdit1");
  EXPECT_EQ(port.minimum(), 1);
  EXPECT_EQ(port.maximum(), 65535);
  EXPECT_EQ(port.singleStep(), 1);
  const auto& speed = Control<QSpinBox>("SpinEdit2");
  EXPECT_EQ(speed.minimum(), 100);
  EXPECT_EQ(speed.singleStep(), 100);
  const auto& memo = Control<QPlainTextEdit>("Memo1");
  EXPECT_EQ(memo.lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_EQ(memo.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_TRUE(Control<QComboBox>("ComboBox1").isEditable());
}

TEST_F(FormTest, TrayMenuEntriesWithTheirPictures) {
  Create();
  const auto& menu = Control<QMenu>("PopupMenu1");
  const QList<QAction*> entries = menu.actions();
  ASSERT_EQ(entries.size(), 5);
  struct Entry {
    const char* name;
    const char* text;
    int picture;  // -1: none
    bool enabled;
  };
  const Entry expected[] = {{"MenuItem2", "Start", kStart, true},
                            {"MenuItem3", "Pause", kPause, false},
                            {"MenuItem4", "Stop", kStop, false},
                            {"Separator1", "", -1, true},
                            {"MenuItem1", "Exit", -1, true}};
  for (int i = 0; i < 5; ++i) {
    const Entry& e = expected[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(entries[i]->objectName(), e.name);
    EXPECT_EQ(entries[i]->text(), e.text);
    // Only the fourth entry, at index 3, is a separator. Its empty text and -1 picture just fill
    // the table.
    EXPECT_EQ(entries[i]->isSeparator(), i == 3);
    EXPECT_EQ(entries[i]->isEnabled(), e.enabled);
    // A picture of -1 means the entry must have no icon at all. Otherwise the icon must match the
    // picture for that state.
    if (e.picture >= 0) {
      EXPECT_TRUE(SamePicture(entries[i]->icon(), e.picture));
    } else {
      EXPECT_TRUE(entries[i]->icon().isNull());
    }
  }
  // The same menu object must be the tray icon's context menu.
  EXPECT_EQ(Control<app::BalloonTrayIcon>("TrayIcon1").contextMenu(), &menu);
}

TEST_F(FormTest, TabOrder) {
  app::TForm1& form = Open();
  Activate(form);
  // The order starts from SpinEdit1 and ends back on it, so the Tab chain is checked as a closed
  // cycle. Note that CheckBox3 comes before CheckBox2.
  Control<QSpinBox>("SpinEdit1").setFocus();
  const char* order[] = {"SpinEdit2", "CheckBox1", "CheckBox3", "CheckBox2", "CheckBox4",
                         "ComboBox1", "Button1",   "Button6",   "Edit1",     "Memo1",
                         "Button7",   "Button5",   "Button2",   "Button3",   "SpinEdit1"};
  for (const char* name : order) {
    const QWidget& next = Control<QWidget>(name);
    QTest::keyClick(KeyTarget(), Qt::Key_Tab);
    const QWidget* focus = QApplication::focusWidget();
    // Focus may land on an inner child of a composite control, such as the line edit of a spin
    // box.
    ASSERT_TRUE(focus == &next || (focus && next.isAncestorOf(focus)))
        << "expected " << name << ", got " << (focus ? focus->objectName().toStdString() : "nothing");
  }
}

}  // namespace
}  // namespace pelvar::test
