// The address list: built from the Port value, shown as a join code in
// Image1, copied with Copy and opened with Run; and the guide link.

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "app/app_pictures.h"
#include "app/guide_location.h"
#include "app/joincode/join_code.h"
#include "app/local_ip.h"
#include "tests/app/form_fixture.h"
#include "tests/joincode/qr_decode.h"

namespace pelvar::test {
namespace {

using app::GetLocalIP;

TEST_F(FormTest, PortChangeRebuildsTheAddressList) {
  Create();
  Control<QSpinBox>("SpinEdit1").setValue(9000);
  const auto& addresses = Control<QComboBox>("ComboBox1");
  ASSERT_EQ(addresses.count(), 2);
  EXPECT_EQ(addresses.itemText(0), "http://127.0.0.1:9000");
  EXPECT_EQ(addresses.currentText(), QString::fromStdString("http://" + GetLocalIP() + ":9000"));
}

TEST_F(FormTest, CopyAndRunTakeTheAddressTheLinkOpensTheGuide) {
  Open();
  OpenedUrls opened;
  const QString address = Control<QComboBox>("ComboBox1").currentText();

  QGuiApplication::clipboard()->clear();
  Control<QPushButton>("Button6").click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), address);

  Control<QPushButton>("Button1").click();
  ASSERT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(opened.urls[0].toString(), address);

  QTest::mouseClick(&Control<QLabel>("Label7"), Qt::LeftButton);
  ASSERT_EQ(opened.urls.size(), 2);
  EXPECT_EQ(opened.urls[1], GuideUrl(Dir()));
}

class JoinCodeTest : public FormTest {
 protected:
  QLabel& Image1() const { return Control<QLabel>("Image1"); }
  QComboBox& Addresses() const { return Control<QComboBox>("ComboBox1"); }
  // What Image1 shows on the screen, and the text of the QR code in it.
  std::string ShownJoinCode() const {
    return DecodeQr(Image1().grab().toImage().convertToFormat(QImage::Format_RGB32));
  }
  // The logo has transparent parts, which the screen fills with the window's
  // background; so the picture the label holds is compared.
  bool ShowsLogo() const { return Image1().pixmap().toImage() == app::Logo(joincode::kJoinCodeSide).toImage(); }
};

TEST_F(JoinCodeTest, Image1HoldsTheSelectedAddressForBothAddressesAndAfterAPortChange) {
  folder_.WriteSettings();
  Create();
  const std::string port = std::to_string(folder_.port());
  ASSERT_EQ(Addresses().count(), 2);
  EXPECT_EQ(Image1().size(), QSize(192, 192));
  // At start the box shows the network address, and so does the code.
  EXPECT_EQ(ShownJoinCode(), "http://" + GetLocalIP() + ":" + port);
  for (const int index : {0, 1}) {
    Addresses().setCurrentIndex(index);
    EXPECT_EQ(ShownJoinCode(), Addresses().itemText(index).toStdString()) << "item " << index;
  }

  // A new port rebuilds the list; the code follows the address it selects.
  const int new_port = folder_.port() == 8123 ? 8124 : 8123;
  Control<QSpinBox>("SpinEdit1").setValue(new_port);
  ASSERT_EQ(Addresses().currentIndex(), 1);
  EXPECT_EQ(ShownJoinCode(), "http://" + GetLocalIP() + ":" + std::to_string(new_port));
  Addresses().setCurrentIndex(0);
  EXPECT_EQ(ShownJoinCode(), "http://127.0.0.1:" + std::to_string(new_port));
}

TEST_F(JoinCodeTest, TypedTextGetsItsCodeAndTextWithoutACodeShowsTheLogo) {
  Create();
  Addresses().setEditText(QStringLiteral("http://10.20.30.40:9000"));
  EXPECT_EQ(ShownJoinCode(), "http://10.20.30.40:9000");

  Addresses().setEditText(QString());
  EXPECT_TRUE(ShowsLogo());
  Addresses().setEditText(QStringLiteral("http://10.20.30.40:9000/"));
  EXPECT_FALSE(ShowsLogo());
  Addresses().setEditText(QString(1000, QLatin1Char('a')));
  EXPECT_TRUE(ShowsLogo());

  // Rebuilding the list brings the code back.
  auto& port = Control<QSpinBox>("SpinEdit1");
  port.setValue(port.value() == 9001 ? 9002 : 9001);
  EXPECT_EQ(ShownJoinCode(), Addresses().currentText().toStdString());
}

}  // namespace
}  // namespace pelvar::test
