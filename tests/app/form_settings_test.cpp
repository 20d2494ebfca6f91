// The settings in the window: loaded into the controls at creation, and
// written from them by Start and Save.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "common/settings.h"
#include "common/settings_keys.h"
#include "tests/app/form_fixture.h"

namespace pelvar::test {
namespace {

// Each case writes a settings file whose Port or Speed lies outside the controls' ranges, then
// makes a new window. The controls must hold the clamped values: Port 0 becomes 1 and 70000
// becomes 65535, Speed 50 and -5 become 100, and 250000 is kept. The other keys are the same in
// every case, so the check boxes and the title are checked each round.
TEST_F(FormTest, SettingsAreLoadedIntoTheControlsWithClamps) {
  struct Case {
    const char* lines;
    int port, speed;
  };
  const Case cases[] = {{"Port=0\r\nSpeed=50\r\n", 1, 100},
                        {"Port=70000\r\nSpeed=250000\r\n", 65535, 250000},
                        {"Port=9000\r\nSpeed=-5\r\n", 9000, 100}};
  for (const auto& c : cases) {
    // The file is written before each Create, so each new window loads the lines of the current
    // case.
    WriteFile(folder_ / "mirvo.ini",
              std::string("[Configuration]\r\n") + c.lines +
                  "ShowMousePointer=0\r\nGrayScale=1\r\nScreen12=1\r\nAutomaticstart=0\r\nTitle=Lesson 5\r\n");
    app::TForm1& form = Create();
    EXPECT_EQ(Control<QSpinBox>("SpinEdit1").value(), c.port) << c.lines;
    EXPECT_EQ(Control<QSpinBox>("SpinEdit2").value(), c.speed) << c.lines;
    EXPECT_FALSE(Control<QCheckBox>("CheckBox1").isChecked());
    EXPECT_TRUE(Control<QCheckBox>("CheckBox2").isChecked());
    EXPECT_TRUE(Control<QCheckBox>("CheckBox3").isChecked());
    EXPECT_FALSE(Control<QCheckBox>("CheckBox4").isChecked());
    EXPECT_EQ(Control<QLineEdit>("Edit1").text(), "Lesson 5");
    EXPECT_EQ(Control<QComboBox>("ComboBox1").itemText(0), QStringLiteral("http://127.0.0.1:%1").arg(c.port));
    // What the controls hold is what the next write stores.
    form.SaveIni();
    // Reading the file back shows that the clamp is stored. After Port=0, the saved Port is 1.
    const AppSettings saved = ReadAppSettings(IniFile(folder_ / "mirvo.ini"));
    EXPECT_EQ(saved.Port, c.port);
    EXPECT_EQ(saved.Speed, c.speed);
    EXPECT_EQ(saved.Title, "Lesson 5");
  }
}

// Return ends the edit, so the spin box applies its minimum: "50" and "0" end as 100, while "500"
// and "250000" stand.
TEST_F(FormTest, TypedSpeedBelowMinimumBecomes100) {
  app::TForm1& form = Open();
  auto& speed = Control<QSpinBox>("SpinEdit2");
  struct Case {
    const char* typed;
    int value;
  };
  for (const Case& c : {Case{"50", 100}, Case{"500", 500}, Case{"0", 100}, Case{"250000", 250000}}) {
    speed.selectAll();
    QTest::keyClicks(&speed, c.typed);
    QTest::keyClick(&speed, Qt::Key_Return);
    EXPECT_EQ(speed.value(), c.value) << c.typed;
  }
  // Typed but not finished: Save takes the text as it stands, raised to 100.
  speed.selectAll();
  QTest::keyClicks(&speed, "70");
  // "70" is still unfinished text when Button2Click saves. Both the stored Speed and the box end
  // at the minimum of 100.
  form.Button2Click();
  EXPECT_EQ(ReadAppSettings(IniFile(folder_ / "mirvo.ini")).Speed, 100);
  EXPECT_EQ(speed.value(), 100);
}

TEST_F(FormTest, StartWithDefaultsWritesTheEightLineSettingsFile) {
  // No page server is copied into this folder. Start still writes the settings file before
  // anything else is checked.
  AppFolder bare({}, /*runtime_files=*/false);  // no page server here: nothing listens on 8080
  form_ = std::make_unique<app::TForm1>(bare.dir() + "/");
  QTest::mouseClick(&Control<QPushButton>("Button3"), Qt::LeftButton);
  // With no settings file to read, the eight lines hold the defaults in a fixed key order, each
  // ended by CR LF.
  EXPECT_EQ(ReadFile(bare / "mirvo.ini"),
            "[Configuration]\r\nPort=8080\r\nSpeed=1000\r\nShowMousePointer=1\r\nGrayScale=0\r\nScreen12=0\r\n"
            "Automaticstart=0\r\nTitle=Class[1]\r\n");
  // The timer interval takes the default Speed of 1000 ms.
  EXPECT_EQ(Control<QTimer>("Timer1").interval(), 1000);
  ExpectState(app::kStart);
}

}  // namespace
}  // namespace pelvar::test
