// The tray balloon's description as the Win32 window hands it to the shell.
#include <gtest/gtest.h>

#include <string>

#include "app/win32/main_window.h"

namespace pelvar::app::win32 {
namespace {

TEST(TrayBalloonTest, CarriesItsTextKindAndTimeOut) {
  // The icon starts with an id and NIF_TIP so the test can check that WithBalloon keeps both and
  // adds NIF_INFO.
  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.uID = 7;
  icon.uFlags = NIF_TIP;
  const NOTIFYICONDATAW start = WithBalloon(icon, "Server status", "Start", BalloonKind::kInformation);
  EXPECT_EQ(start.uTimeout, 3000u) << "the time-out the balloon asks for";
  EXPECT_EQ(start.uFlags, static_cast<UINT>(NIF_TIP | NIF_INFO));
  EXPECT_EQ(start.uID, 7u) << "the same icon";
  EXPECT_EQ(std::wstring(start.szInfoTitle), L"Server status");
  EXPECT_EQ(std::wstring(start.szInfo), L"Start");
  EXPECT_EQ(start.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));

  const NOTIFYICONDATAW warning =
      WithBalloon(icon, "Server status", "Frames cannot be written: caf\xC3\xA9", BalloonKind::kWarning);
  EXPECT_EQ(warning.uTimeout, 3000u);
  EXPECT_EQ(warning.dwInfoFlags, static_cast<DWORD>(NIIF_WARNING));
  // The UTF-8 text must arrive in szInfo as UTF-16, é as U+00E9.
  EXPECT_EQ(std::wstring(warning.szInfo), L"Frames cannot be written: caf\u00E9");
}

}  // namespace
}  // namespace pelvar::app::win32
