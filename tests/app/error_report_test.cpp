// The error boxes: the start-up checks' box.
#include "app/error_report.h"

#include <gtest/gtest.h>

#include "tests/app/qt_screen.h"

namespace pelvar::app {
namespace {

TEST(ShowErrorBox, CriticalBoxWithOneButton) {
  test::TestDisplay();
  test::DialogAnswerer answerer;
  ShowErrorBox(QStringLiteral("mirvoapp"), QStringLiteral("ERROR: Cannot find file \"/x/mirvoconsole\"."));
  // Only one box may appear. Its title and text are the two arguments, unchanged, quotes included.
  ASSERT_EQ(answerer.seen().size(), 1u);
  EXPECT_EQ(answerer.seen()[0].title, "mirvoapp");
  EXPECT_EQ(answerer.seen()[0].text, "ERROR: Cannot find file \"/x/mirvoconsole\".");
  EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
  // A single button, so the report can only be dismissed.
  EXPECT_EQ(answerer.seen()[0].buttons, 1);
}

}  // namespace
}  // namespace pelvar::app
