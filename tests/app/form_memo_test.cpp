// The memo: loaded from web/memo.txt at creation, edited with Clear and
// Paste, saved with Save, Ctrl+S or F5 (which also write the settings).

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/app/form_fixture.h"
#include "tests/app/qt_screen.h"

namespace pelvar::test {
namespace {

namespace fs = std::filesystem;

// The file's CRLF lines appear in the box joined by "\n", and Create leaves the file byte for byte
// as it was.
TEST_F(FormTest, ExistingMemoIsLoadedAndKept) {
  WriteFile(folder_.web("memo.txt"), "first\r\n\r\nthird\r\n");
  Create();
  EXPECT_EQ(Control<QPlainTextEdit>("Memo1").toPlainText(), "first\n\nthird");
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "first\r\n\r\nthird\r\n");
}

TEST_F(FormTest, SaveWritesMemoThenSettings) {
  Create();
  auto& memo = Control<QPlainTextEdit>("Memo1");
  auto& save = Control<QPushButton>("Button2");
  memo.setPlainText(QStringLiteral("first\nzweite Zeile \u00fc\n\nlast"));
  Control<QCheckBox>("CheckBox2").setChecked(true);
  Control<QLineEdit>("Edit1").setText(QStringLiteral(" spaced title "));
  // Save writes CRLF line ends with a trailing CRLF, and the ü as two UTF-8 bytes. The settings
  // come after the memo.
  save.click();
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "first\r\nzweite Zeile \xC3\xBC\r\n\r\nlast\r\n");
  const std::string ini = ReadFile(folder_ / "mirvo.ini");
  // GrayScale=1 comes from the checked CheckBox2. The title keeps its leading and trailing spaces.
  EXPECT_NE(ini.find("GrayScale=1\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Title= spaced title \r\n"), std::string::npos) << ini;

  Control<QPushButton>("Button7").click();  // Clear touches the memo only
  EXPECT_EQ(memo.toPlainText(), "");
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "first\r\nzweite Zeile \xC3\xBC\r\n\r\nlast\r\n");
  save.click();
  // An empty memo saves as an empty file, not a lone CRLF.
  EXPECT_EQ(ReadFile(folder_.web("memo.txt")), "");
}

TEST_F(FormTest, PasteGoesInAtTheCaret) {
  Open();
  auto& memo = Control<QPlainTextEdit>("Memo1");
  memo.setPlainText(QStringLiteral("abc"));
  // The caret is at the end, so the paste appends.
  memo.moveCursor(QTextCursor::End);
  QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
  Control<QPushButton>("Button5").click();
  EXPECT_EQ(memo.toPlainText(), "abcpasted");
}

TEST_F(FormTest, SaveKeys) {
  Open();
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
  int round = 0;
  for (const auto& c : cases) {
    const std::string before = ReadFile(folder_.web("memo.txt"));
    // Each round puts a new note in both memo and title, so a save shows as that round's text in
    // both files.
    const QString note = QStringLiteral("note %1").arg(++round);
    Control<QPlainTextEdit>("Memo1").setPlainText(note);
    Control<QLineEdit>("Edit1").setText(note);
    // Keys go to the focused widget if there is one. Shift does not stop Ctrl+S or F5 from saving.
    QTest::keyClick(KeyTarget(), c.key, c.modifiers);
    if (c.saves) {
      EXPECT_EQ(ReadFile(folder_.web("memo.txt")), note.toStdString() + "\r\n") << c.what;
      EXPECT_EQ(ReadAppSettings(IniFile(folder_ / "mirvo.ini")).Title, note.toStdString()) << c.what;
    } else {
      EXPECT_EQ(ReadFile(folder_.web("memo.txt")), before) << c.what;
    }
  }
}

TEST_F(FormTest, KeysStillReachTheFocusedControl) {
  app::TForm1& form = Open();
  Activate(form);
  auto& title = Control<QLineEdit>("Edit1");
  title.setFocus();
  title.clear();
  // Typed letters still reach the focused title edit, and F5 then saves what was typed.
  QTest::keyClicks(KeyTarget(), "ab");
  QTest::keyClick(KeyTarget(), Qt::Key_F5);
  EXPECT_EQ(title.text(), "ab");
  EXPECT_EQ(ReadAppSettings(IniFile(folder_ / "mirvo.ini")).Title, "ab");
}

TEST_F(FormTest, FailedSaveIsReportedAndKeepsTheSettingsUnwritten) {
  Open();
  fs::remove(folder_.web("memo.txt"));
  // A directory named memo.txt makes the write fail. The answerer records the message box it
  // meets.
  fs::create_directory(folder_.web("memo.txt"));  // in the way of the new file
  DialogAnswerer answerer;
  QTest::mouseClick(&Control<QPushButton>("Button2"), Qt::LeftButton);
  // Waits until the answerer has seen the box the failed save raises.
  ASSERT_TRUE(QtWaitUntil([&] { return !answerer.seen().empty(); }));
  EXPECT_EQ(answerer.seen()[0].text.toStdString(),
            "Unable to create file \"" + folder_.web("memo.txt") + "\": Is a directory");
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_FALSE(fs::exists(folder_ / "mirvo.ini")) << "SaveIni does not run after a failed memo write";
  // The event loop goes on.
  QTest::keyClick(KeyTarget(), Qt::Key_F9);
  ExpectState(app::kStart);
}

}  // namespace
}  // namespace pelvar::test
