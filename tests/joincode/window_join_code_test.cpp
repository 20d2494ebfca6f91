// The join code as the real window draws it into Image1, read back with zbarimg.

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app_pictures.h"
#include "app/joincode/join_code.h"
#include "app/kill_task.h"
#include "app/local_ip.h"
#include "app/mirvoappmain.h"
#include "tests/app/qt_screen.h"
#include "tests/joincode/qr_decode.h"
#include "tests/support/test_support.h"

namespace pelvar::app {
namespace {

// What Image1 shows on the screen.
QImage Shown(const TForm1& form) { return form.Image1->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// The logo has transparent parts, which the screen fills with the window's
// background; so the picture the label holds is compared.
bool ShowsLogo(const TForm1& form) {
  return form.Image1->pixmap().toImage() == Logo(joincode::kJoinCodeSide).toImage();
}

std::string ShownCode(const TForm1& form) { return test::DecodeQr(Shown(form)); }

class WindowJoinCode : public ::testing::Test {
 protected:
  void SetUp() override { test::TestDisplay(); }
  void TearDown() override {
    form_.reset();
    KillTask(folder_ / "mirvoconsole");  // this folder's page server only
  }
  TForm1& Create() {
    form_ = std::make_unique<TForm1>(folder_.dir() + "/");
    return *form_;
  }

  test::AppFolder folder_{{"mirvoconsole"}, /*runtime_files=*/false};
  std::unique_ptr<TForm1> form_;
};

TEST_F(WindowJoinCode, Image1HoldsTheSelectedAddressForBothAddressesAndAfterAPortChange) {
  folder_.WriteSettings();
  TForm1& form = Create();
  const std::string port = std::to_string(folder_.port());
  ASSERT_EQ(form.ComboBox1->count(), 2);
  EXPECT_EQ(form.Image1->size(), QSize(192, 192));
  // At start the box shows the network address, and so does the code.
  EXPECT_EQ(ShownCode(form), "http://" + GetLocalIP() + ":" + port);
  for (const int index : {0, 1}) {
    form.ComboBox1->setCurrentIndex(index);
    EXPECT_EQ(ShownCode(form), form.ComboBox1->itemText(index).toStdString()) << "item " << index;
  }

  // A new port rebuilds the list; the code follows the address it selects.
  const int new_port = folder_.port() == 8123 ? 8124 : 8123;
  form.SpinEdit1->setValue(new_port);
  ASSERT_EQ(form.ComboBox1->currentIndex(), 1);
  EXPECT_EQ(ShownCode(form), "http://" + GetLocalIP() + ":" + std::to_string(new_port));
  form.ComboBox1->setCurrentIndex(0);
  EXPECT_EQ(ShownCode(form), "http://127.0.0.1:" + std::to_string(new_port));
}

TEST_F(WindowJoinCode, TypedTextGetsItsCodeAndTextWithoutACodeShowsTheLogo) {
  TForm1& form = Create();
  form.ComboBox1->setEditText(QStringLiteral("http://10.20.30.40:9000"));
  EXPECT_EQ(ShownCode(form), "http://10.20.30.40:9000");

  form.ComboBox1->setEditText(QString());
  EXPECT_TRUE(ShowsLogo(form));
  form.ComboBox1->setEditText(QStringLiteral("http://10.20.30.40:9000/"));
  EXPECT_FALSE(ShowsLogo(form));
  form.ComboBox1->setEditText(QString(1000, QLatin1Char('a')));
  EXPECT_TRUE(ShowsLogo(form));

  // Rebuilding the list brings the code back.
  form.SpinEdit1->setValue(form.SpinEdit1->value() == 9001 ? 9002 : 9001);
  EXPECT_EQ(ShownCode(form), form.ComboBox1->currentText().toStdString());
}

}  // namespace
}  // namespace pelvar::app
